/*
 * Guards the settings and the saved form of a DMR model. Constructor keywords and file settings
 * run through the same checks in checked_dmr_settings, where `from` picks the wording of a fault
 * and the order of two checks. validate_record repeats those checks on a decoded state, then holds
 * a fitted state's arrays to sizes taken from its settings, corpus and weight matrix.
 */
#include "models/dmr/dmr_state.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/gibbs/blocks.hpp"

namespace merova {

std::optional<DmrSampler> dmr_sampler_from_name(std::string_view name) {
  if (name == "sparse") return DmrSampler::Sparse;
  if (name == "warp" || name == "warplda") return DmrSampler::Warp;
  if (name == "cvb0" || name == "cvb") return DmrSampler::Cvb0;
  return std::nullopt;
}

// Gives one spelling per sampler, so the alias "warplda" comes back as "warp". Each name returned
// must stay acceptable to dmr_sampler_from_name, because validate_record feeds it back through
// checked_dmr_settings.
const char* dmr_sampler_name(DmrSampler s) {
  switch (s) {
    case DmrSampler::Warp: return "warp";
    case DmrSampler::Cvb0: return "cvb0";
    default: return "sparse";
  }
}

DmrSettings checked_dmr_settings(DmrSettings s, std::string_view sampler, SettingsFrom from) {
  // A file words each fault as "{name} {value} is out of range".
  auto refuse = [from](const char* name, double value, const char* message) {
    refuse_setting(from, message, fmt("{} {} is out of range", name, value));
  };
  if (s.num_topics < 1) refuse_setting(from, at_least_one_message("num_topics", 0), "num_topics is 0");
  if (!positive_finite(s.beta)) refuse("beta", s.beta, "beta must be > 0");
  // A file has always been checked for prior_variance before alpha, a constructor after.
  const bool variance_first = from == SettingsFrom::File;
  if (variance_first && !positive_finite(s.prior_variance))
    refuse("prior_variance", s.prior_variance, "prior_variance must be > 0");
  if (!positive_finite(s.alpha)) refuse("alpha", s.alpha, "alpha must be > 0");
  // File settings already passed this test above, so here it can only refuse a constructor's. With
  // alpha and prior_variance both 0, a file is faulted for prior_variance and a constructor for
  // alpha.
  if (!positive_finite(s.prior_variance)) refuse("prior_variance", s.prior_variance, "prior_variance must be > 0");
  if (!(std::isfinite(s.alpha_epsilon) && s.alpha_epsilon >= 0.0))
    refuse("alpha_epsilon", s.alpha_epsilon, "alpha_epsilon must be finite and >= 0");
  const auto kind = dmr_sampler_from_name(sampler);
  if (!kind)
    throw_value_error(fmt("unknown sampler {}; expected \"sparse\", \"warp\", or \"cvb0\"", quote_escaped(sampler)));
  // The name decides: whatever s.sampler held on entry is overwritten.
  s.sampler = *kind;
  s.num_threads = sampler_threads(s.num_threads);
  return s;
}

void validate_record(const DmrState& s) {
  const DmrSettings& o = s.settings;
  const std::uint64_t k = o.num_topics;
  stored_settings_check([&] { checked_dmr_settings(o, dmr_sampler_name(o.sampler), SettingsFrom::File); });
  // Runs before the unfitted return, so 3 names for 4 topics are refused even without a fit.
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (!s.fitted) return;

  // Presence comes first because the shape checks below dereference these optionals.
  if (!s.corpus) invalid_model_file("a fitted model has no training corpus");
  if (!s.topic_word) invalid_model_file("a fitted model has no topic_word");
  if (!s.doc_topic) invalid_model_file("a fitted model has no doc_topic");
  if (!s.feature_effects) invalid_model_file("a fitted model has no feature_effects");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  expect_saved_shape("topic_word", *s.topic_word, k, v);
  expect_saved_shape("doc_topic", *s.doc_topic, d, k);
  // No setting records P, so the weight matrix's own column count defines it, and the names and
  // standard errors must agree with it.
  const std::uint64_t p = s.feature_effects->cols;
  if (p < 1) invalid_model_file("feature_effects has no columns");
  expect_saved_shape("feature_effects", *s.feature_effects, k, p);
  for (double x : s.feature_effects->data)
    if (!std::isfinite(x)) invalid_model_file("feature_effects holds a non-finite value");
  // The negated form also refuses NaN, which fails x >= 0.
  for (double x : s.topic_word->data)
    if (!(x >= 0.0 && std::isfinite(x))) invalid_model_file("topic_word holds a negative or non-finite value");
  expect_length("feature_names", s.feature_names.size(), p);
  if (s.feature_effect_se) {
    expect_saved_shape("feature_effect_se", *s.feature_effect_se, k, p);
    // A fit keeps the errors only when every variance came out positive and finite.
    for (double x : s.feature_effect_se->data)
      if (!positive_finite(x)) invalid_model_file("feature_effect_se holds a value that is not positive and finite");
  }
  if (s.theta_draws) expect_theta_draws_shape(*s.theta_draws, d, k);
  // The document priors exponentiate clamped covariate effects: the proportions stay finite.
  expect_finite_estimates(std::nullopt, s.doc_topic, s.theta_draws);
}

DmrState dmr_state_with_settings(const DmrSettings& st) {
  DmrState s;
  s.settings = st;
  s.settings.sampler = DmrSampler::Sparse;
  s.settings.num_threads = 1;
  return s;
}

}  // namespace merova
