// CorEx: binary latent topics that explain the total correlation of binarised word
// indicators, optionally tied to anchor words; transform gives p(y_k = 1 | document).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/random/seed.hpp"
#include "models/corex_s3/corex.hpp"
#include "python/bindings.hpp"
#include "python/factorisation/factorisation_common.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/documents.hpp"
#include "python/frame/fit_docs.hpp"
#include "python/frame/members.hpp"
#include "python/frame/model.hpp"
#include "python/frame/params.hpp"
#include "python/frame/progress.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/results.hpp"
#include "python/frame/seeds.hpp"
#include "python/frame/topics.hpp"

namespace merova::py {

namespace corex_binding {
namespace {

// Exposes the CorEx topic model to Python as one class with a constructor, fit, transform,
// read-only results and save/load. Constructor keywords become a checked CorExSettings, which
// fit_corex combines with a corpus to build a CorExProblem, runs the solver, and returns a
// CorExState holding the fit together with the training corpus. The results read that state
// through self.fitted(), and transform and the topic view also need the stored corpus for its
// vocabulary, which corpus_of supplies or refuses. A loaded record passes through corex_fit_of
// before it becomes the fitted state.
struct PyCorEx : ModelObject<CorExSettings, CorExState> {};

// The constructor's keywords as converted, before the checks.
struct CorExGiven : CorExSettings {
  // A nanobind handle owns no reference, so it is usable only while the constructor call keeps the
  // argument alive; corex_settings must copy out what it needs.
  nb::handle anchors;  // None or a dict, parsed once the scalar settings are checked
};
using CorExKeys = KeywordTable<CorExGiven, CorExSettings>;
// Each row names a keyword, its default as text, its setter and its reporter. Setters write to
// CorExGiven, reporters read CorExSettings; anchor_words has a null reporter because its raw
// handle exists only in CorExGiven.
const CorExKeys kInit{
    "CorEx",
    1,
    {
        {"num_topics", "2", CorExKeys::set_count<&CorExGiven::num_topics>,
         CorExKeys::report<&CorExSettings::num_topics>},
        {"anchor_words", "None", [](CorExGiven& g, std::string_view, nb::handle h) {
           // Tests only the outer type, and dict subclasses pass too. Keys and values are examined
           // later by parse_seed_dict.
           if (!h.is_none() && !PyDict_Check(h.ptr()))
             throw_type_error("argument 'anchor_words': " + cannot_convert(h, "PyDict"));
           g.anchors = h;
         },
         nullptr},
        {"anchor_strength", "1.0", CorExKeys::set<&CorExGiven::anchor_strength, to_f64>,
         CorExKeys::report<&CorExSettings::anchor_strength>},
        {"count", "\"binarize\"", CorExKeys::set<&CorExGiven::count, to_string>,
         CorExKeys::report<&CorExSettings::count>},
        {"convergence_tol", "1e-5", CorExKeys::set<&CorExGiven::convergence_tol, to_f64>,
         CorExKeys::report<&CorExSettings::convergence_tol>},
        {"seed_match", "\"fixed\"", CorExKeys::set<&CorExGiven::seed_match, to_string>,
         CorExKeys::report<&CorExSettings::seed_match>},
        {"case_insensitive", "False", CorExKeys::set<&CorExGiven::case_insensitive, to_bool>,
         CorExKeys::report<&CorExSettings::case_insensitive>},
        {"seed", "13", CorExKeys::set<&CorExGiven::seed, to_u64>, CorExKeys::report<&CorExSettings::seed>},
    }};
// The default of 200 is stated in this text but applied by value_or in fit_corex, so the two must
// change together.
const SolverFitKeys kFit{  // iters None: 200
    {"CorEx.fit", 1,
     "Fit on a Corpus or a list of token lists; returns self. `iters` is the iteration budget (default 200), "
     "`convergence_tol` overrides the constructor value for this run, and `num_threads` sizes the team of the "
     "sparse products and leaves the output the same." MEROVA_DOC_RUNS_SILENTLY},
    {kSolverData, kSolverOptions}};
struct TransformArgs {
  // Filled from the `data` argument by transform_ids, one list of ids per document.
  std::vector<std::vector<std::uint32_t>> ids;  // matched against the training vocabulary once the fit is checked
};
using TransformKeys = KeywordTable<TransformArgs, TransformArgs, PyCorEx>;
// Declared early because kTransform names it as a template argument, while its body needs
// corpus_of, defined further down.
std::vector<std::vector<std::uint32_t>> transform_ids(const PyCorEx& self, const CallSite&, nb::handle data);
const TransformKeys kTransform{
    {"CorEx.transform", 1,
     "p(y_k = 1 | document) for new documents (a Corpus or token lists; tokens matched exactly).", kNdF64},
    {TransformKeys::at<&TransformArgs::ids, transform_ids>("data", nullptr)}};

// Turns converted keywords into the settings the model keeps. The order decides which error a
// caller sees: with both a bad scalar and a malformed anchor dict, the scalar is reported.
CorExSettings corex_settings(CorExGiven& g) {
  // Copies only the base part, so the borrowed handle does not travel into the stored settings.
  CorExSettings s = g;
  nb::handle anchors = g.anchors;
  const bool has_anchors = !anchors.is_none();

  check_corex_scalar_settings(s);
  // Runs after the check has seen the caller's value, so the settings keep this one spelling.
  s.count = "binarize";
  if (has_anchors) {
    SeedDict groups = parse_seed_dict(anchors);
    // Names and patterns stay parallel: index g in both is the same group, and fit_corex later
    // uses g as the topic index.
    s.anchor_names = std::move(groups.names);
    s.anchor_groups = std::move(groups.patterns);
  }
  // Needs the groups in place, so it follows the parsing; it also runs when no anchors were given,
  // on empty lists.
  check_corex_anchor_settings(s);
  return s;
}

// Checks the vocabulary, anchors and memory before the solver starts, so those errors come before
// any iteration. The settings are only read here; the corpus is consumed, moved into the returned
// state at the end.
CorExState fit_corex(PyCorEx& self, SolverFitArgs& a) {
  const std::uint64_t iters = a.iters.value_or(200);
  const CorExSettings& s = self.settings;  // checked by the constructor or the load
  Corpus& corpus = a.corpus;
  const std::size_t d = corpus.num_docs(), v = corpus.num_words();
  const std::uint64_t k = s.num_topics;
  // Two topics over a one-word vocabulary stop here, as does an empty vocabulary with any positive
  // topic count.
  if (v < k) throw_value_error("vocabulary must have at least num_topics words");
  const SeedMatch mode = parse_seed_match(s.seed_match);
  CorExProblem p;
  // One anchor list per topic, empty meaning unanchored. Group g goes to topic g: with 4 topics
  // and 2 groups, topics 0 and 1 get anchors while 2 and 3 stay empty. The loop below indexes by
  // group, so there must be no more groups than topics.
  p.anchors.assign(static_cast<std::size_t>(k), {});
  const std::size_t groups = s.anchor_names.size();
  if (groups > 0) {
    auto matched = match_seed_patterns(s.anchor_groups, corpus.vocabulary, groups, mode, s.case_insensitive);
    for (std::size_t g = 0; g < groups; ++g) {
      // A single group without a match aborts the whole fit instead of leaving its topic
      // unanchored.
      if (matched[g].empty())
        throw_value_error(fmt("anchor group {} matched no vocabulary words", quote_escaped(s.anchor_names[g])));
      p.anchors[g] = std::move(matched[g]);
    }
  }
  // alpha, mis, topic_word, four marginal tables, signs and the two correction tables are
  // K x V; P, log_z, the two sparse products and the stored doc_topic are N x K.
  MemoryPlan plan;
  // Twelve doubles per topic-word cell: 10 topics and 5,000 words give 50,000 cells, or 4,800,000
  // bytes. The next line charges seven per document-topic cell, so 1,000 documents add 560,000
  // bytes.
  plan.add("num_topics", {k, v}, 12 * sizeof(double));
  plan.add("num_topics", {d, k}, 7 * sizeof(double));
  plan.check();

  p.vocab_size = v;
  p.num_topics = k;
  p.anchor_strength = s.anchor_strength;
  p.iters = iters;
  // The per-run value wins without being written back, so a later fit without one uses the
  // constructor's tolerance again.
  p.convergence_tol = a.convergence_tol.value_or(s.convergence_tol);
  p.threads = pool_size(a.num_threads);
  // Seeded afresh in each call, so a refit does not continue the random stream of the previous
  // one.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  PyProgress interrupts;
  // Runs with the interpreter lock released, so the lambda must touch only C++ data. It reads
  // corpus.docs by reference, which is why the corpus may be moved only after it returns.
  CorExFit fit = without_gil([&] { return fit_cor_ex(corpus.docs, p, rng, interrupts); });
  return CorExState{std::move(fit), s, true, default_topic_names(static_cast<std::size_t>(k)), std::move(corpus)};
}

// The training corpus of a fit (a damaged record may lack it).
const Corpus& corpus_of(const PyCorEx& self) {
  // Asks for the fitted state first, so the message below concerns only a model that has a fit but
  // no corpus. The returned reference points into the model and must not outlive that state.
  const CorExState& f = self.fitted();
  if (!f.corpus) throw_value_error("the model holds no training corpus (no training vocabulary); refit it");
  return *f.corpus;
}

// Lookup is exact whatever seed_match and case_insensitive say; those two govern only anchor
// matching in fit_corex.
std::vector<std::vector<std::uint32_t>> transform_ids(const PyCorEx& self, const CallSite&, nb::handle data) {
  return docs_to_vocab_ids(data, corpus_of(self).vocabulary, TokenLookup::Exact);
}

nb::object transform_corex(const PyCorEx& self, const TransformArgs& a) {
  const CorExFit& f = self.fitted();
  const auto& ids = a.ids;
  // An empty batch gives a 0 x 0 array, not 0 x K, and skips the computation.
  if (ids.empty()) return new_numpy_array<double>(nullptr, {0, 0});
  PyProgress interrupts;  // the lock stays held; the polls still see Ctrl-C
  return to_numpy(corex_doc_topic(ids, f, interrupts));
}

// The fit a fitted record holds: K from the settings.
std::optional<CorExState> corex_fit_of(CorExState&& s) {
  // An unfitted record yields no state, so only its settings carry over.
  if (!s.fitted) return std::nullopt;
  // Must be set before the move on the next line, which hands over the whole state.
  s.num_topics = s.settings.num_topics;
  return std::move(s);
}

// The view holds pointers into the model, so it is valid only while the fitted state stays in
// place. Without a stored corpus it throws through corpus_of.
TopicView corex_view(const PyCorEx& self) {
  const Corpus& corpus = corpus_of(self);
  return TopicView{&self.fitted().topic_word, &corpus.vocabulary, static_cast<std::size_t>(self.settings.num_topics),
                   &corpus};
}

// Flattens rows into one row-major int64 buffer. The first row sets the width; shorter rows are
// padded with zeros and longer ones cut. Rows {1, 0} and {1} become 1, 0, 1, 0 with shape 2 x 2,
// and no rows give 0 x 0.
template <class T>
nb::object byte_rows_array(const std::vector<std::vector<T>>& rows) {
  const std::size_t r = rows.size(), c = r ? rows[0].size() : 0;
  std::vector<std::int64_t> data(r * c, 0);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c && j < rows[i].size(); ++j) data[i * c + j] = rows[i][j];
  return numpy_from_vector(std::move(data), {r, c});
}

}  // namespace

void add_class_corex(nb::module_& m) {
  auto cls = model_class<PyCorEx>(
      m, "CorEx",
      kInit.signature(),
      "Correlation explanation: K binary latent topics that explain as much total correlation as possible among "
      "binarised word indicators, optionally tied to anchor words. Not generative: doc_topic holds independent "
      "per-topic probabilities p(y_k = 1 | document), and topic_word is alpha * mis."
      " `fit` takes a Corpus or token lists and yields `topic_word` (topics x words), `doc_topic` (documents x "
      "topics) and the total correlation each topic explains (`topic_tc`).");
  def_init<PyCorEx>(cls, kInit, corex_settings);
  def_fit<PyCorEx>(cls, kFit, fit_corex);
  def_reader<PyCorEx>(cls, kTransform, transform_corex);
  def_common_members<PyCorEx>(
      cls, kInit, corex_view,
      {{"num_topics", [](const PyCorEx& s) { return repr_value(s.settings.num_topics); }},
       {"anchors", [](const PyCorEx& s) { return repr_value(s.settings.anchor_names.size()); }}});
  // Documented in bits, whereas the total correlations below are in nats; one bit is ln 2, about
  // 0.693 nats, so convert before comparing.
  def_property<PyCorEx>(cls, "mis", kNdF64,
                        "The mutual information (bits) between every topic and every word, topics x words. "
                        "Available after fit.",
                        [](const PyCorEx& s) { return to_numpy(s.fitted().mis); });
  def_property<PyCorEx>(cls, "alpha", kNdF64,
                        "The soft assignment of every word to every topic, topics x words. Available after fit.",
                        [](const PyCorEx& s) { return to_numpy(s.fitted().alpha); });
  def_property<PyCorEx>(cls, "topic_word", kNdF64,
                        "The weight of every word in every topic, alpha * mis, topics x words (weights, not "
                        "probabilities). Available after fit.",
                        [](const PyCorEx& s) { return to_numpy(s.fitted().topic_word); });
  def_property<PyCorEx>(cls, "doc_topic", kNdF64,
                        "The probability that every topic is on in every training document, p(y_k = 1 | document), "
                        "documents x topics; independent per topic, so rows need not sum to 1. Available after fit.",
                        [](const PyCorEx& s) { return to_numpy(s.fitted().doc_topic); });
  // Goes through byte_rows_array so that the element type is int64, as the declared kNdI64
  // promises.
  def_property<PyCorEx>(cls, "labels", kNdI64,
                        "The binary topic labels of every training document, documents x topics (0 or 1). Available "
                        "after fit.",
                        [](const PyCorEx& s) { return byte_rows_array(s.fitted().labels); });
  def_property<PyCorEx>(cls, "clusters", "list[int]",
                        "The topic every word is assigned to, one index per word. Available after fit.",
                        [](const PyCorEx& s) { return s.fitted().clusters; });
  def_property<PyCorEx>(cls, "topic_tc", "list[float]",
                        "The total correlation (nats) of every topic, in topic order. Available after fit.",
                        [](const PyCorEx& s) { return s.fitted().topic_tc; });
  def_property<PyCorEx>(cls, "total_correlation", "float",
                        "The total correlation (nats) explained by all topics: the sum of topic_tc. Available after "
                        "fit.",
                        [](const PyCorEx& s) { return s.fitted().total_correlation; });
  def_property<PyCorEx>(cls, "tc_history", "list[float]",
                        "The total correlation (nats) after every iteration, in order. Available after fit.",
                        [](const PyCorEx& s) { return s.fitted().tc_history; });
  // Built from the same values as tc_history, so the two cannot disagree.
  def_property<PyCorEx>(cls, props::fit_history,
                        [](const PyCorEx& s) { return numbered_history(s.fitted().tc_history); });
  def_converged<PyCorEx>(cls, [](const PyCorEx& s) { return s.fitted().converged; });
  def_property<PyCorEx>(cls, props::iters_run, [](const PyCorEx& s) { return s.fitted().iters_run; });
  // Read through corpus_of, so this and doc_names raise when the corpus is absent, while the
  // properties above read the fit alone and still work.
  def_property<PyCorEx>(cls, props::vocabulary,
                        [](const PyCorEx& s) { return str_list(corpus_of(s).vocabulary); });
  def_property<PyCorEx>(cls, props::doc_names,
                        [](const PyCorEx& s) { return str_list(corpus_of(s).doc_names); });
  def_save<PyCorEx>(cls, ModelKind::CorEx);
  // Uses the same ModelKind as def_save, and the two must stay equal for saved models to load.
  def_load_split<PyCorEx, CorExState>(cls, ModelKind::CorEx, corex_fit_of);
  register_class(m, cls, "CorEx");
}

}  // namespace corex_binding

// The entry point that bindings.hpp declares in this namespace. The qualified call matters:
// without corex_binding:: the function would call itself.
void add_class_corex(nb::module_& m) { corex_binding::add_class_corex(m); }

}  // namespace merova::py
