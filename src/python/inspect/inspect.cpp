// The diagnostic module functions: window_cooccurrence and the six inspect_* functions.
// Each converts its arguments, computes with the interpreter lock released on the calling
// thread, and returns plain Python lists and floats.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "core/inspect/residual_dispersion.hpp"
#include "core/inspect/semantic_coherence.hpp"
#include "core/inspect/topic_metrics.hpp"
#include "core/inspect/window_cooccurrence.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"

namespace merova::py {

namespace inspect_binding {
namespace {

using merova::py::rows_to_lists;  // the Matrix form, beside the one for ragged rows
// Offers topic-quality measures and window counts as free Python functions that keep nothing
// between calls. Each one is a pair: a keyword table that fills InspectArgs or WindowArgs, and a
// body that computes from that struct and builds the Python result once the lock is held again.
// The inspect tables share one struct and a few common entries, so a body may read only the fields
// its own table fills. The two add_ functions register table and body together.
nb::list rows_to_lists(const Rows& rows) {
  PyProgress interrupts;
  PollBudget polls(interrupts);
  nb::list out;
  // Each row is walked by its own length, so ragged rows come out as ragged lists.
  for (const auto& r : rows) {
    // The charge grows with the row length, and the + 1 makes empty rows count too, so a long run
    // of them still uses up the budget.
    polls.spend(kPyObjectPollUnits * r.size() + 1);
    nb::list row;
    for (double v : r) row.append(nb::float_(v));
    out.append(row);
  }
  return out;
}


// The arguments of the inspect_* functions as converted, in each function's order. A ragged
// `beta` is refused after every argument has converted, where a function needs a matrix.
struct InspectArgs {
  // beta stays ragged because lift and semantic_coherence_of pass it on as it is; the other bodies
  // send it through rectangular_matrix first.
  Rows beta, theta;
  std::vector<std::uint32_t> word_counts;
  std::vector<std::vector<std::uint32_t>> docs;
  std::uint64_t m;
  // One weight or tolerance per function: w for frex, frexw for exclusivity_of, tol for
  // residual_dispersion_of. No table fills more than one of them.
  double w, frexw, tol;
};
using InspectKeys = KeywordTable<InspectArgs, InspectArgs>;
// This and the three entries below have no default text, so they are required wherever a table
// lists them.
constexpr InspectKeys::Entry kBeta = {"beta", nullptr, InspectKeys::set<&InspectArgs::beta, to_f64_rows>, nullptr};
constexpr InspectKeys::Entry kWordCounts = {"word_counts", nullptr,
                                            InspectKeys::set<&InspectArgs::word_counts, to_u32_list>, nullptr};
constexpr InspectKeys::Entry kDocs = {"docs", nullptr, InspectKeys::set<&InspectArgs::docs, to_u32_lists>, nullptr};
constexpr InspectKeys::Entry kM = {"m", nullptr, InspectKeys::set<&InspectArgs::m, to_u64>, nullptr};

const InspectKeys kFrex{
    {"inspect_frex_scores", 3,
     "Topic diagnostic: the FREX score of every word of every topic of `beta` (K rows of word "
     "probabilities, e.g. a model's `topic_word`), which shows the words that are both frequent "
     "in a topic and exclusive to it: the weighted harmonic mean (weight `w` on frequency) of "
     "the word's frequency and exclusivity ranks within its topic. `word_counts` (corpus "
     "counts) shrink exclusivity towards uniform; an empty `word_counts` ([]) skips the "
     "shrinkage. Returns K lists of V floats."},
    {kBeta, kWordCounts, {"w", "0.5", InspectKeys::set<&InspectArgs::w, to_f64>, nullptr}}};
// rectangular_matrix is called inside the lambda, so a ragged beta raises a C++ exception that
// leaves without_gil before any list is built.
nb::object frex(InspectArgs& a) {
  PyProgress interrupts;
  return rows_to_lists(
      without_gil([&] { return frex_scores(rectangular_matrix("beta", a.beta), a.word_counts, a.w, &interrupts); }));
}

const InspectKeys kLift{{"inspect_lift_scores", 2,
     "Topic diagnostic: the lift of every word of every topic of `beta`, which favours words "
     "that are much more likely in the topic than in the corpus: the log of the word's topic "
     "probability over its corpus frequency from `word_counts`. Returns K lists of floats."},
                        {kBeta, kWordCounts}};
// Passes beta on without a shape check; the doc text likewise promises K lists of floats and names
// no common length.
nb::object lift(InspectArgs& a) {
  PyProgress interrupts;
  return rows_to_lists(without_gil([&] { return lift_scores(a.beta, a.word_counts, &interrupts); }));
}

const InspectKeys kScore{{"inspect_score_scores", 1,
     "Topic diagnostic: the score of every word of every topic of `beta`, which ranks a "
     "topic's words by how much more probable they are there than in the other topics: the "
     "probability times the log-ratio of that probability to the word's mean log-probability "
     "over topics. Returns K lists of V floats."},
                         {kBeta}};
// The mean over topics compares one word across all rows, so every row needs the same columns and
// beta has to be rectangular.
nb::object score(InspectArgs& a) {
  PyProgress interrupts;
  return rows_to_lists(without_gil([&] { return score_scores(rectangular_matrix("beta", a.beta), &interrupts); }));
}

// frexw weights exclusivity, whereas `w` of inspect_frex_scores weights frequency, so the default
// of 0.7 corresponds to w = 0.3 there.
const InspectKeys kExclusivity{
    {"inspect_exclusivity", 3,
     "Topic diagnostic: the exclusivity of each topic of `beta`, which shows how far its "
     "`m` most probable words belong to it alone (higher is more exclusive): the sum of "
     "their FREX values, with weight `frexw` on exclusivity. Returns K floats."},
    {kBeta, kM, {"frexw", "0.7", InspectKeys::set<&InspectArgs::frexw, to_f64>, nullptr}}};
nb::object exclusivity_of(InspectArgs& a) {
  PyProgress interrupts;
  return floats_to_list(
      without_gil([&] { return exclusivity(rectangular_matrix("beta", a.beta), a.m, a.frexw, &interrupts); }));
}

// For a pair found together in 3 documents, with a document count of 5, the term is log(3.01 /
// 5.01), about -0.51. With no shared document it is log(0.01 / 5.01), about -6.2: the 0.01 keeps
// the logarithm finite.
const InspectKeys kSemanticCoherence{
    {"inspect_semantic_coherence", 3,
     "Topic diagnostic: the semantic coherence of each topic of `beta`, which shows how often its `m` most "
      "probable words occur in the same documents of `docs` (lists of word ids; higher, closer to 0, is more "
      "coherent): the sum over word pairs of log((co-document count + 0.01) / (document count + 0.01)). Returns "
      "K floats."},
    {kBeta, kDocs, kM}};
nb::object semantic_coherence_of(InspectArgs& a) {
  PyProgress interrupts;
  return floats_to_list(without_gil([&] { return semantic_coherence(a.beta, a.docs, a.m, &interrupts); }));
}

const InspectKeys kResidualDispersion{
    {"inspect_residual_dispersion", 4,
     "Model diagnostic: the dispersion of the multinomial residuals of a topic model (`beta` topic-word rows, "
      "`theta` document-topic rows) over `docs` (lists of word ids), which shows whether the number of topics is "
      "too small (a dispersion well above 1). Returns (dispersion, df, num_params, statistic, nhat); the "
      "chi-squared p-value is not computed here: form it from `statistic` and `df`."},
    {kBeta,
     {"theta", nullptr, InspectKeys::set<&InspectArgs::theta, to_f64_rows>, nullptr},
     kDocs,
     {"tol", "0.01", InspectKeys::set<&InspectArgs::tol, to_f64>, nullptr}}};
// Only beta is made rectangular here; theta reaches residual_dispersion as ragged rows.
nb::object residual_dispersion_of(InspectArgs& a) {
  PyProgress interrupts;
  const ResidualDispersion r = without_gil(
      [&] { return residual_dispersion(rectangular_matrix("beta", a.beta), a.theta, a.docs, a.tol, &interrupts); });
  // Callers unpack this by position, so the order has to match the one named in the doc text of
  // kResidualDispersion.
  return nb::make_tuple(r.dispersion, r.df, r.num_params, r.statistic, r.nhat);
}

// (a, b) word-id pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> to_id_pairs(std::string_view name, nb::handle h) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for_each_item(name, h, [&](nb::handle item) {
    const auto [first, second] = tuple2_items(name, item);
    // The pair is kept in the order given; the a < b rule from kWindow's text is not applied at
    // this point.
    pairs.emplace_back(to_u32(name, first), to_u32(name, second));
  });
  // Order and repeats are preserved, because the counts come back by position: co[i] belongs to
  // pairs[i].
  return pairs;
}

struct WindowArgs {
  // The marker 4294967295 is the largest 32-bit value, so it fits the id type and lies above every
  // relevant id.
  std::vector<std::vector<std::uint32_t>> docs;
  // Sets the length of `occ`; relevant ids run from 0 to num_relevant - 1.
  std::uint64_t num_relevant;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::uint32_t window;
};
using WindowKeys = KeywordTable<WindowArgs, WindowArgs>;
// Windows are counted, not occurrences: with window 0 the document [0, 1, 0] is one window and
// adds 1 to occ[0], although id 0 appears twice.
const WindowKeys kWindow{
    {"window_cooccurrence", 4,
     "Count text windows for coherence measures. `docs` holds each document as relevant word ids below "
      "`num_relevant`, with 4294967295 marking any other token; `pairs` are (a, b) id tuples with a < b. With "
      "`window` 0 each document is one window (document-level counts); a positive width slides one token at a "
      "time. Returns (occ, co, n_windows): occ[num_relevant] windows containing each id, co[len(pairs)] windows "
      "containing both ids of each pair, and the number of windows."},
    {{"docs", nullptr, WindowKeys::set<&WindowArgs::docs, to_u32_lists>, nullptr},
     {"num_relevant", nullptr, WindowKeys::set<&WindowArgs::num_relevant, to_u64>, nullptr},
     {"pairs", nullptr, WindowKeys::set<&WindowArgs::pairs, to_id_pairs>, nullptr},
     {"window", nullptr, WindowKeys::set<&WindowArgs::window, to_u32>, nullptr}}};
nb::object window_counts(WindowArgs& a) {
  PyProgress interrupts;
  const WindowCounts c =
      without_gil([&] { return window_cooccurrence(a.docs, a.num_relevant, a.pairs, a.window, &interrupts); });
  return nb::make_tuple(floats_to_list(c.occ), floats_to_list(c.co), c.n_windows);
}

}  // namespace

// Table and body are template arguments, so their pairing is fixed at compile time and the table
// has to be an object with static storage.
void add_window_cooccurrence(nb::module_& m) { add_function<kWindow, window_counts>(m); }

// A further diagnostic needs its table, its body and a line here.
void add_inspect_functions(nb::module_& m) {
  add_function<kFrex, frex>(m);
  add_function<kLift, lift>(m);
  add_function<kScore, score>(m);
  add_function<kExclusivity, exclusivity_of>(m);
  add_function<kSemanticCoherence, semantic_coherence_of>(m);
  add_function<kResidualDispersion, residual_dispersion_of>(m);
}

}  // namespace inspect_binding

// The namespace prefix keeps this from calling itself, since the inner function has the same name.
// The next function depends on it in the same way.
void add_window_cooccurrence(nb::module_& m) { inspect_binding::add_window_cooccurrence(m); }
void add_inspect_functions(nb::module_& m) { inspect_binding::add_inspect_functions(m); }

}  // namespace merova::py
