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
#include "python/frame/registry.hpp"

namespace merova::py {

namespace inspect_binding {
namespace {

using merova::py::rows_to_lists;  // the Matrix form, beside the one for ragged rows
nb::list rows_to_lists(const Rows& rows) {
  nb::list out;
  for (const auto& r : rows) {
    nb::list row;
    for (double v : r) row.append(nb::float_(v));
    out.append(row);
  }
  return out;
}


nb::object frex_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"inspect_frex_scores", {"beta", "word_counts", "w"}, 2};
  auto a = bind_args(params, args, kwargs);
  const Rows beta = to_f64_rows("beta", a["beta"]);
  const auto counts = to_u32_list("word_counts", a["word_counts"]);
  const double w = a.given("w") ? to_f64("w", a["w"]) : 0.5;
  return rows_to_lists(without_gil([&] { return frex_scores(beta, counts, w); }));
}

nb::object lift_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"inspect_lift_scores", {"beta", "word_counts"}, 2};
  auto a = bind_args(params, args, kwargs);
  const Rows beta = to_f64_rows("beta", a["beta"]);
  const auto counts = to_u32_list("word_counts", a["word_counts"]);
  return rows_to_lists(without_gil([&] { return lift_scores(beta, counts); }));
}

nb::object score_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"inspect_score_scores", {"beta"}, 1};
  auto a = bind_args(params, args, kwargs);
  const Rows beta = to_f64_rows("beta", a["beta"]);
  return rows_to_lists(without_gil([&] { return score_scores(beta); }));
}

nb::object exclusivity_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"inspect_exclusivity", {"beta", "m", "frexw"}, 2};
  auto a = bind_args(params, args, kwargs);
  const Rows beta = to_f64_rows("beta", a["beta"]);
  const std::uint64_t m = to_u64("m", a["m"]);
  const double frexw = a.given("frexw") ? to_f64("frexw", a["frexw"]) : 0.7;
  return floats_to_list(without_gil([&] { return exclusivity(beta, m, frexw); }));
}

nb::object semantic_coherence_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"inspect_semantic_coherence", {"beta", "docs", "m"}, 3};
  auto a = bind_args(params, args, kwargs);
  const Rows beta = to_f64_rows("beta", a["beta"]);
  const auto docs = to_u32_lists("docs", a["docs"]);
  const std::uint64_t m = to_u64("m", a["m"]);
  return floats_to_list(without_gil([&] { return semantic_coherence(beta, docs, m); }));
}

nb::object residual_dispersion_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"inspect_residual_dispersion", {"beta", "theta", "docs", "tol"}, 3};
  auto a = bind_args(params, args, kwargs);
  const Rows beta = to_f64_rows("beta", a["beta"]);
  const Rows theta = to_f64_rows("theta", a["theta"]);
  const auto docs = to_u32_lists("docs", a["docs"]);
  const double tol = a.given("tol") ? to_f64("tol", a["tol"]) : 0.01;
  const ResidualDispersion r = without_gil([&] { return residual_dispersion(beta, theta, docs, tol); });
  return nb::make_tuple(r.dispersion, r.df, r.num_params, r.statistic, r.nhat);
}

nb::object window_cooccurrence_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{"window_cooccurrence", {"docs", "num_relevant", "pairs", "window"}, 4};
  auto a = bind_args(params, args, kwargs);
  const auto docs = to_u32_lists("docs", a["docs"]);
  const std::uint64_t num_relevant = to_u64("num_relevant", a["num_relevant"]);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for_each_item("pairs", a["pairs"], [&](nb::handle item) {
    const auto [first, second] = tuple2_items("pairs", item);
    pairs.emplace_back(to_u32("pairs", first), to_u32("pairs", second));
  });
  const std::uint32_t window = to_u32("window", a["window"]);
  const WindowCounts c = without_gil([&] { return window_cooccurrence(docs, num_relevant, pairs, window); });
  return nb::make_tuple(floats_to_list(c.occ), floats_to_list(c.co), c.n_windows);
}

}  // namespace

void add_window_cooccurrence(nb::module_& m) {
  add_function<window_cooccurrence_impl>(
      m, "window_cooccurrence", "window_cooccurrence(docs, num_relevant, pairs, window)",
      "Count text windows for coherence measures. `docs` holds each document as relevant word ids below "
      "`num_relevant`, with 4294967295 marking any other token; `pairs` are (a, b) id tuples with a < b. With "
      "`window` 0 each document is one window (document-level counts); a positive width slides one token at a "
      "time. Returns (occ, co, n_windows): occ[num_relevant] windows containing each id, co[len(pairs)] windows "
      "containing both ids of each pair, and the number of windows.");
}

void add_inspect_functions(nb::module_& m) {
  add_function<frex_impl>(m, "inspect_frex_scores", "inspect_frex_scores(beta, word_counts, w=0.5)",
                          "Topic diagnostic: the FREX score of every word of every topic of `beta` (K rows of word "
                          "probabilities, e.g. a model's `topic_word`), which shows the words that are both frequent "
                          "in a topic and exclusive to it: the weighted harmonic mean (weight `w` on frequency) of "
                          "the word's frequency and exclusivity ranks within its topic. `word_counts` (corpus "
                          "counts) shrink exclusivity towards uniform; an empty `word_counts` ([]) skips the "
                          "shrinkage. Returns K lists of V floats.");
  add_function<lift_impl>(m, "inspect_lift_scores", "inspect_lift_scores(beta, word_counts)",
                          "Topic diagnostic: the lift of every word of every topic of `beta`, which favours words "
                          "that are much more likely in the topic than in the corpus: the log of the word's topic "
                          "probability over its corpus frequency from `word_counts`. Returns K lists of floats.");
  add_function<score_impl>(m, "inspect_score_scores", "inspect_score_scores(beta)",
                           "Topic diagnostic: the score of every word of every topic of `beta`, which ranks a "
                           "topic's words by how much more probable they are there than in the other topics: the "
                           "probability times the log-ratio of that probability to the word's mean log-probability "
                           "over topics. Returns K lists of V floats.");
  add_function<exclusivity_impl>(m, "inspect_exclusivity", "inspect_exclusivity(beta, m, frexw=0.7)",
                                 "Topic diagnostic: the exclusivity of each topic of `beta`, which shows how far its "
                                 "`m` most probable words belong to it alone (higher is more exclusive): the sum of "
                                 "their FREX values, with weight `frexw` on exclusivity. Returns K floats.");
  add_function<semantic_coherence_impl>(
      m, "inspect_semantic_coherence", "inspect_semantic_coherence(beta, docs, m)",
      "Topic diagnostic: the semantic coherence of each topic of `beta`, which shows how often its `m` most "
      "probable words occur in the same documents of `docs` (lists of word ids; higher, closer to 0, is more "
      "coherent): the sum over word pairs of log((co-document count + 0.01) / (document count + 0.01)). Returns "
      "K floats.");
  add_function<residual_dispersion_impl>(
      m, "inspect_residual_dispersion", "inspect_residual_dispersion(beta, theta, docs, tol=0.01)",
      "Model diagnostic: the dispersion of the multinomial residuals of a topic model (`beta` topic-word rows, "
      "`theta` document-topic rows) over `docs` (lists of word ids), which shows whether the number of topics is "
      "too small (a dispersion well above 1). Returns (dispersion, df, num_params, statistic, nhat); the "
      "chi-squared p-value is not computed here: form it from `statistic` and `df`.");
}

}  // namespace inspect_binding

void add_window_cooccurrence(nb::module_& m) { inspect_binding::add_window_cooccurrence(m); }
void add_inspect_functions(nb::module_& m) { inspect_binding::add_inspect_functions(m); }

}  // namespace merova::py
