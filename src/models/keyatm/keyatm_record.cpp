/*
 * Turns constructor arguments into complete settings and checks a decoded model file before an
 * object is built from it. Both uses share checked_keyatm_settings, whose `from` argument picks
 * the wording and a few tests that apply to one source only. validate_record works from stored
 * value counts through settings and the extension to the fitted results, and the first fault ends
 * it by an exception. Later checks lean on earlier ones, so their order matters.
 */
#include "models/keyatm/keyatm_record.hpp"

#include <cmath>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/gibbs/blocks.hpp"

namespace merova {

// Works on its own copy of the settings and returns it filled in. Without `num_topics` K becomes
// the number of keyword topics, so fewer than two keyword topics and no explicit K is refused.
KeyAtmSettings checked_keyatm_settings(KeyAtmSettings s, std::optional<std::uint64_t> num_topics,
                                       std::optional<double> alpha, std::string_view sampler,
                                       const std::function<void()>& alpha_ignored, SettingsFrom from) {
  const std::uint64_t l = s.keyword_names.size();
  s.num_topics = num_topics ? *num_topics : l;
  // Skipped for a file, whose keyword topics validate_extension compares with K.
  if (from == SettingsFrom::Keywords && s.num_topics < l)
    throw_value_error("num_topics must be >= the number of keyword topics");
  if (s.num_topics < 2)
    refuse_setting(from, "need at least 2 topics", fmt("num_topics is {}, expected at least 2", s.num_topics));
  // An empty function tests false, which lets callers pass {} for no notice. The call comes before
  // alpha is checked, so it also happens for an alpha that is then refused.
  if (s.estimate_alpha && alpha && alpha_ignored) alpha_ignored();
  // K is at least 2 here, so the default is defined and at most 0.5; K = 4 gives 0.25.
  s.alpha = alpha ? *alpha : 1.0 / static_cast<double>(s.num_topics);
  const std::pair<const char*, double> priors[] = {
      {"alpha", s.alpha}, {"beta", s.beta}, {"beta_keyword", s.beta_keyword}, {"gamma1", s.gamma1}, {"gamma2", s.gamma2}};
  for (const auto& [name, value] : priors)
    if (!positive_finite(value))
      refuse_setting(from, "alpha, beta, beta_keyword, gamma1, gamma2 must be > 0",
                     fmt("{} {} is not finite and > 0", name, value));
  if (sampler == "sparse") {
    s.sampler = KeyAtmSamplerKind::Sparse;
  } else if (sampler == "cvb0" || sampler == "cvb") {
    s.sampler = KeyAtmSamplerKind::Cvb0;
  } else {
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\" or \"cvb0\"", quote_escaped(sampler)));
  }
  // Must come before the next step, which turns 0 into 1 and would hide the file's fault.
  if (from == SettingsFrom::File && s.num_threads == 0) invalid_model_file("num_threads is 0");
  s.num_threads = sampler_threads(s.num_threads);
  return s;
}

// Gives back names that checked_keyatm_settings accepts, which validate_record relies on; the
// alias "cvb" comes back as "cvb0".
const char* keyatm_sampler_name(KeyAtmSamplerKind s) { return s == KeyAtmSamplerKind::Cvb0 ? "cvb0" : "sparse"; }

// Leaves the remaining settings at their defaults and the keyword lists empty, so only the values
// passed in are checked.
KeyAtmSettings weighted_lda_settings(std::uint64_t num_topics, double alpha, double beta, std::uint64_t seed) {
  KeyAtmSettings s;
  s.num_topics = num_topics;
  s.alpha = alpha;
  s.beta = beta;
  s.seed = seed;
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  if (!positive_finite(s.alpha) || !positive_finite(s.beta)) throw_value_error("alpha and beta must be > 0");
  return s;
}

namespace {

// Only the length of each entry is tested; an empty history passes.
void check_histories(const char* what, const std::vector<KeyAtmHistoryPoint>& h, std::uint64_t k) {
  for (const KeyAtmHistoryPoint& p : h) expect_length(what, p.values.size(), k);
}

void validate_extension(const KeyAtmState& s, std::uint64_t k) {
  const KeyAtmSettings& o = s.settings;
  if (o.keyword_names.size() > k)
    invalid_model_file(fmt("{} keyword topics exceed num_topics {}", o.keyword_names.size(), k));
  expect_length("keyword_lists", o.keyword_lists.size(), o.keyword_names.size());

  if (s.feature_effects) {
    // P is read from the matrix itself, so the shape check below really tests the rows against K.
    // The names and standard errors are then held to the same P.
    const std::uint64_t p = s.feature_effects->cols;
    if (p < 1) invalid_model_file("feature_effects has no columns");
    expect_saved_dims("feature_effects", *s.feature_effects, k, p);
    expect_length("feature_names", s.feature_names.size(), p);
    if (s.feature_effect_se) expect_saved_dims("feature_effect_se", *s.feature_effect_se, k, p);
  } else if (!s.feature_names.empty() || s.feature_effect_se) {
    invalid_model_file("covariate outputs without feature_effects");
  }

  // The labels define T. Without labels time_state must be empty too, and a stored prevalence must
  // have 0 rows.
  const std::uint64_t t = s.time_labels.size();
  expect_length("time_state", s.time_state.size(), t);
  if (s.time_prevalence) expect_saved_dims("time_prevalence", *s.time_prevalence, t, k);
  if (s.transition_matrix) {
    // S is the row count, so the next check demands a square matrix. With S = 3 the states 0, 1
    // and 2 pass.
    const std::uint64_t states = s.transition_matrix->rows;
    expect_saved_dims("transition_matrix", *s.transition_matrix, states, states);
    for (std::uint64_t x : s.time_state) expect_below("time_state entry", x, states);
  } else if (!s.time_state.empty()) {
    invalid_model_file("time_state without transition_matrix");
  }
}

}  // namespace

void validate_record(const KeyAtmState& s) {
  const KeyAtmSettings& o = s.settings;
  // Stored shapes are compared with the number of values first, so that the dimension checks
  // further down can rely on them.
  check_held_matrix(s.topic_word, s.held(s.topic_word));
  check_held_matrix(s.doc_topic, s.held(s.doc_topic));
  if (s.theta_draws)
    check_saved_values("3-D", {s.theta_draws->d0, s.theta_draws->d1, s.theta_draws->d2}, s.theta_draws->data.size());
  for (const auto* m : {&s.feature_effects, &s.feature_effect_se, &s.time_prevalence, &s.transition_matrix})
    check_held_matrix(*m);

  const std::uint64_t k = o.num_topics;
  stored_settings_check([&] {
    // Run only for its refusals; the returned settings are dropped. K and alpha are passed
    // explicitly, so neither default applies.
    checked_keyatm_settings(o, k, o.alpha, keyatm_sampler_name(o.sampler), {}, SettingsFrom::File);
  });
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (o.keywords_known) validate_extension(s, k);
  // An unfitted record is held only to the checks above; what follows needs a corpus and
  // estimates.
  if (!s.fitted) return;

  if (!s.corpus) invalid_model_file("a fitted model has no training corpus");
  if (!s.held(s.topic_word)) invalid_model_file("a fitted model has no topic_word");
  if (!s.held(s.doc_topic)) invalid_model_file("a fitted model has no doc_topic");
  // V and D come from the stored corpus, which ties both estimate matrices to it.
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  expect_saved_dims("topic_word", s.topic_word, k, v);
  for (double x : s.topic_word.data)
    if (!(x >= 0.0 && std::isfinite(x))) invalid_model_file("topic_word holds a negative or non-finite value");
  expect_saved_dims("doc_topic", s.doc_topic, d, k);
  expect_length("keyword_rate", s.keyword_rate.size(), k);
  check_histories("alpha_history entry", s.alpha_history, k);
  check_histories("pi_history entry", s.pi_history, k);
  // Absence is accepted, but a stored vector needs K entries, each usable as a prior.
  if (s.alpha_vector) {
    expect_length("alpha_vector", s.alpha_vector->size(), k);
    for (double a : *s.alpha_vector)
      if (!positive_finite(a)) invalid_model_file("alpha_vector holds a value that is not finite and > 0");
  }
  if (s.theta_draws) expect_theta_draws_shape(*s.theta_draws, d, k);
  // Stricter than validate_extension, which lets labels stand without a prevalence; a fitted model
  // may not.
  if (!s.time_labels.empty() && !s.time_prevalence) invalid_model_file("time segments without time_prevalence");
  // Count ratios under finite priors; with covariates the priors exponentiate the user's values,
  // which may overflow, so only a model without them is held to finite proportions.
  expect_finite("keyword_rate", s.keyword_rate);
  if (!s.feature_effects) expect_finite_estimates(std::nullopt, s.doc_topic, s.theta_draws);
}

}  // namespace merova
