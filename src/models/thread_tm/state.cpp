/*
 * Guards the model's state at its two entrances: settings are checked against the constructor's
 * rules, and a decoded record is checked for consistent shapes and indices. Between them,
 * store_thread_tm_fit moves a finished fit into the state and turns log-ratio rows into
 * proportions. validate_record reuses the settings check first, because the shape checks after it
 * rely on K being at least 2. The sizes it compares against come from the record itself: the
 * vocabulary, the reply forest and the group labels.
 */
#include "models/thread_tm/state.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/softmax.hpp"
#include "models/thread_tm/forest.hpp"

namespace merova {

// The first broken rule decides the message, so reordering the tests changes what a caller with
// several bad settings sees.
void check_thread_tm_settings(std::uint64_t num_topics, std::uint64_t em_iters, const std::string& coupling,
                              std::optional<double> blend_alpha, std::optional<double> blend_beta) {
  if (num_topics < 2) throw_value_error("num_topics must be >= 2");
  if (em_iters == 0) throw_value_error("em_iters must be >= 1");
  const bool blend = coupling == "blend";
  if (!blend && coupling != "root" && coupling != "parent")
    throw_value_error(fmt("coupling must be \"parent\" (immediate parent), \"root\" (thread root), or \"blend\" "
                          "(both); got {}",
                          quote_escaped(coupling)));
  if (!blend && (blend_alpha || blend_beta))
    throw_value_error("blend_alpha/blend_beta are only valid with coupling=\"blend\"");
  // An absent pin passes, while NaN fails both comparisons and is rejected.
  const auto in_unit = [](std::optional<double> v) { return !v || (*v >= 0.0 && *v <= 1.0); };
  if (!in_unit(blend_alpha)) throw_value_error("blend_alpha must be in [0, 1]");
  if (!in_unit(blend_beta)) throw_value_error("blend_beta must be in [0, 1]");
  // Pins of 0.5 and 0.5 pass and leave the anchor nothing; 0.7 and 0.4 are refused. A single pin
  // needs no such test, as the free weight is later limited to the rest.
  if (blend_alpha && blend_beta && *blend_alpha + *blend_beta > 1.0)
    throw_value_error("blend_alpha + blend_beta must be <= 1 (the anchor takes the remaining weight)");
}

namespace {

void expect_shape(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  expect_rows(what, m, rows);
  expect_cols(what, m, cols);
}

// Empty, or exactly (K-1)^2 values.
void expect_square_or_empty(std::string_view what, std::size_t got, std::uint64_t k1) {
  if (got != 0) expect_length(what, got, k1 * k1);
}

// Every row x of `eta` (K-1 values) as softmax([x, 0]) (K values).
Matrix softmax_rows(const Matrix& eta, std::size_t k) {
  // The implicit last entry 0 makes the final topic the reference: for K = 2, a row [ln 3] becomes
  // [0.75, 0.25].
  Matrix out(eta.rows, k);
  for (std::size_t r = 0; r < eta.rows; ++r) {
    const std::vector<double> p = softmax_with_reference(eta.row(r));
    std::copy(p.begin(), p.end(), out.row(r).begin());
  }
  return out;
}

}  // namespace

void store_thread_tm_fit(ThreadTmState& s, ThreadTmFit&& fit) {
  const std::size_t k = s.settings.num_topics;
  s.topic_word = std::move(fit.topic_word);
  // Must come before the next line, which moves doc_eta away.
  s.doc_topic = softmax_rows(fit.doc_eta, k);
  s.doc_eta = std::move(fit.doc_eta);
  s.doc_topic_var = std::move(fit.doc_topic_var);
  s.doc_topic_var_full = std::move(fit.doc_topic_var_full);
  // The anchors are stored only as proportions; anchor j is the log of entry j over the row's last
  // entry.
  s.group_prevalence = softmax_rows(fit.group_anchor, k);
  s.prevalence_se = std::move(fit.prevalence_se);
  s.kappa = fit.kappa;
  s.reserved_pair = fit.reserved_pair;
  s.sigma2 = fit.sigma2;
  s.p0 = fit.p0;
  s.sigma_root = std::move(fit.sigma_root);
  s.sigma_edge = std::move(fit.sigma_edge);
  s.bound_history = std::move(fit.bound_history);
  s.converged = fit.converged;
  // Assigning an empty array when the fit had no content drops whatever an earlier fit left in the
  // state.
  s.topic_word_by_group = fit.topic_word_by_group ? std::move(*fit.topic_word_by_group) : Array3();
  if (fit.content_kappa) {
    s.m = std::move(fit.content_kappa->m);
    s.kappa_topic = std::move(fit.content_kappa->kappa_topic);
    s.kappa_cov = std::move(fit.content_kappa->kappa_cov);
    s.kappa_interaction = std::move(fit.content_kappa->kappa_interaction);
  } else {
    // Cleared for the same reason: validate_record rejects deviations that stand without
    // topic_word_by_group.
    s.m.clear();
    s.kappa_topic = Matrix();
    s.kappa_cov = Matrix();
    s.kappa_interaction = Matrix();
  }
  s.num_content_levels = fit.num_content_levels;
  s.blend_alpha = fit.blend_alpha;
  s.blend_beta = fit.blend_beta;
  s.blend_alpha_se = fit.blend_alpha_se;
  s.blend_beta_se = fit.blend_beta_se;
  s.blend_anchor_se = fit.blend_anchor_se;
  // Set last, once the results are in place; validate_record checks the arrays only when this flag
  // is true.
  s.fitted = true;
}

void validate_record(const ThreadTmState& s) {
  stored_settings_check([&] {
    const ThreadTmSettings& o = s.settings;
    check_thread_tm_settings(o.num_topics, o.em_iters, o.coupling, o.blend_alpha, o.blend_beta);
  }, kBareSettingsFault);
  // An unfitted record is held to the settings rules alone; its arrays are not examined.
  if (!s.fitted) return;
  const std::uint64_t k = s.settings.num_topics, v = s.vocabulary.size(), d = s.parents.size(), g = s.group_labels.size();
  const std::uint64_t gc = s.num_content_levels;
  // K is bounded by the rows actually read before any product of it is formed.
  expect_shape("topic_word", s.topic_word, k, v);
  if (v == 0) invalid_model_file("a fitted record with an empty vocabulary");
  // The settings check has ensured K >= 2, so this unsigned subtraction cannot wrap and k1 is at
  // least 1.
  const std::uint64_t k1 = k - 1;
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (!s.seed_matches.empty()) expect_length("seed_matches", s.seed_matches.size(), k);
  expect_shape("doc_topic", s.doc_topic, d, k);
  expect_shape("doc_eta", s.doc_eta, d, k1);
  expect_shape("doc_topic_var", s.doc_topic_var, d, k1);
  expect_length("doc_topic_var_full", s.doc_topic_var_full.size(), d);
  // An empty covariance is accepted for a document, but a partly filled one is not.
  for (const std::vector<double>& c : s.doc_topic_var_full) expect_square_or_empty("doc_topic_var_full", c.size(), k1);
  if (g == 0) invalid_model_file("a fitted record without group labels");
  expect_shape("group_prevalence", s.group_prevalence, g, k);
  expect_shape("prevalence_se", s.prevalence_se, g, k1);
  expect_square_or_empty("sigma_root", s.sigma_root.size(), k1);
  expect_square_or_empty("sigma_edge", s.sigma_edge.size(), k1);
  if (gc == 0) invalid_model_file("num_content_levels is 0, expected at least 1");
  // Content is all or nothing. Without the per-group array, the deviations, labels and depth bins
  // must be empty too, and the level count must be exactly 1.
  if (s.topic_word_by_group.data.empty() && s.topic_word_by_group.d0 == 0) {
    if (!s.m.empty() || s.kappa_topic.rows != 0 || s.kappa_cov.rows != 0 || s.kappa_interaction.rows != 0 ||
        !s.content_labels.empty() || gc != 1)
      invalid_model_file("content deviations without topic_word_by_group");
    if (!s.depth_bins.empty()) invalid_model_file("depth_bins without a content covariate");
  } else {
    const Array3& t = s.topic_word_by_group;
    if (t.d0 != gc || t.d1 != k || t.d2 != v)
      invalid_model_file(fmt("topic_word_by_group is {} x {} x {}, expected {} x {} x {}", t.d0, t.d1, t.d2, gc, k, v));
    expect_length("m", s.m.size(), v);
    expect_shape("kappa_topic", s.kappa_topic, k, v);
    expect_shape("kappa_cov", s.kappa_cov, gc, v);
    // One row per topic and level pair: 3 topics with 2 levels need 6 rows.
    expect_shape("kappa_interaction", s.kappa_interaction, k * gc, v);
    expect_length("content_labels", s.content_labels.size(), gc);
    // Edges 0, 1, 3 pass; 1, 3 fails on its first edge and 0, 2, 2 on the repeat. There must also
    // be one edge per content level.
    for (std::size_t b = 0; b < s.depth_bins.size(); ++b)
      if (b == 0 ? s.depth_bins[0] != 0 : s.depth_bins[b] <= s.depth_bins[b - 1])
        invalid_model_file("depth_bins are not strictly ascending edges from 0");
    if (!s.depth_bins.empty()) expect_length("depth_bins", s.depth_bins.size(), gc);
  }
  // Any negative parent counts as a root here, not just -1.
  stored_check("", [&] { validate_reply_forest(s.parents, d, RootMarker::AnyNegative); });
  expect_length("covariates", s.covariates.size(), d);
  // Covariates index the rows of the group arrays, so an index equal to G is already out of range.
  for (const std::uint64_t c : s.covariates) expect_below("covariate group", c, g);
  // Word ids in the corpus refer to positions in its vocabulary, so both lists must agree in order
  // as well as content.
  if (s.corpus) {
    // The corpus record was validated on its own (ids below its vocabulary).
    if (s.corpus->vocabulary != s.vocabulary) invalid_model_file("the corpus vocabulary differs from vocabulary");
    expect_length("corpus documents", s.corpus->docs.size(), d);
  }
}

}  // namespace merova
