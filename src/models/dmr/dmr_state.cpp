#include "models/dmr/dmr_state.hpp"

#include <cmath>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

std::optional<DmrSampler> dmr_sampler_from_name(std::string_view name) {
  if (name == "sparse") return DmrSampler::Sparse;
  if (name == "warp" || name == "warplda") return DmrSampler::Warp;
  if (name == "cvb0" || name == "cvb") return DmrSampler::Cvb0;
  return std::nullopt;
}

const char* dmr_sampler_name(DmrSampler s) {
  switch (s) {
    case DmrSampler::Warp: return "warp";
    case DmrSampler::Cvb0: return "cvb0";
    default: return "sparse";
  }
}

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

void check_setting(bool ok, const char* name, double value) {
  if (!ok) invalid_model_file(fmt("{} {} is out of range", name, value));
}

}  // namespace

void validate_record(const DmrState& s) {
  const DmrSettings& o = s.settings;
  const std::uint64_t k = o.num_topics;
  if (k < 1) invalid_model_file("num_topics is 0");
  check_setting(positive_finite(o.beta), "beta", o.beta);
  check_setting(positive_finite(o.prior_variance), "prior_variance", o.prior_variance);
  check_setting(positive_finite(o.alpha), "alpha", o.alpha);
  check_setting(std::isfinite(o.alpha_epsilon) && o.alpha_epsilon >= 0.0, "alpha_epsilon", o.alpha_epsilon);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (!s.fitted) return;

  if (!s.corpus) invalid_model_file("a fitted model has no training corpus");
  if (!s.topic_word) invalid_model_file("a fitted model has no topic_word");
  if (!s.doc_topic) invalid_model_file("a fitted model has no doc_topic");
  if (!s.feature_effects) invalid_model_file("a fitted model has no feature_effects");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  expect_saved_shape("topic_word", *s.topic_word, k, v);
  expect_saved_shape("doc_topic", *s.doc_topic, d, k);
  const std::uint64_t p = s.feature_effects->cols;
  if (p < 1) invalid_model_file("feature_effects has no columns");
  expect_saved_shape("feature_effects", *s.feature_effects, k, p);
  for (double x : s.feature_effects->data)
    if (!std::isfinite(x)) invalid_model_file("feature_effects holds a non-finite value");
  for (double x : s.topic_word->data)
    if (!(x >= 0.0 && std::isfinite(x))) invalid_model_file("topic_word holds a negative or non-finite value");
  expect_length("feature_names", s.feature_names.size(), p);
  if (s.feature_effect_se) expect_saved_shape("feature_effect_se", *s.feature_effect_se, k, p);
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
