/*
 * Converts inference names to and from the enum, holds settings to their ranges, checks a saved
 * model's record and derives standard errors for the coefficients. Fresh settings and stored ones
 * go through the same range check, with `from` choosing the wording of a refusal. The record check
 * takes K from the settings and V and D from the corpus, then measures the fitted arrays against
 * them, so those sources are checked first.
 */
#include "models/supervised/slda_state.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/linalg.hpp"

namespace merova {

// The match is exact and case-sensitive; any other name gives nullopt, leaving the refusal to the
// caller.
std::optional<SldaInference> slda_inference_from_name(std::string_view name) {
  if (name == "variational") return SldaInference::Variational;
  if (name == "gibbs") return SldaInference::Gibbs;
  return std::nullopt;
}

const char* slda_inference_name(SldaInference inference) {
  return inference == SldaInference::Gibbs ? "gibbs" : "variational";
}

SldaSettings checked_slda_settings(SldaSettings s, std::string_view inference, SettingsFrom from) {
  if (s.num_topics < 2)
    refuse_setting(from, "num_topics must be >= 2", fmt("num_topics is {}, expected at least 2", s.num_topics));
  // Infinity would pass the > 0 test alone, hence isfinite.
  if (!(std::isfinite(s.alpha) && s.alpha > 0.0))
    refuse_setting(from, "alpha must be > 0", not_positive_finite("alpha", s.alpha));
  const auto kind = slda_inference_from_name(inference);
  if (!kind)
    refuse_setting(from, "inference must be \"variational\" or \"gibbs\"",
                   fmt("inference {} is neither \"variational\" nor \"gibbs\"", quote_escaped(inference)));
  s.inference = *kind;
  return s;
}

namespace {

void expect_array(const char* what, const std::optional<Matrix>& a, std::uint64_t rows, std::uint64_t cols) {
  if (!a) invalid_model_file(fmt("a fitted model has no {}", what));
  expect_saved_dims(what, *a, rows, cols);
  check_held_matrix(a);
}

}  // namespace

void validate_record(const SldaState& s) {
  const std::uint64_t k = s.settings.num_topics;
  stored_settings_check([&] {
    // An unknown_inference, when present, replaces the enum's own name here, so the check refuses
    // it with that text quoted.
    checked_slda_settings(s.settings, s.unknown_inference.value_or(slda_inference_name(s.settings.inference)),
                          SettingsFrom::File);
  });
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  // An unfitted record ends here, its fitted fields unread.
  if (!s.fitted) return;

  if (!positive_finite(s.sigma2)) invalid_model_file(fmt("sigma2 {} is not a positive finite number", s.sigma2));
  if (!s.corpus) invalid_model_file("a fitted model has no training corpus");
  const std::uint64_t v = s.corpus->vocabulary.size(), d = s.corpus->docs.size();
  if (!s.eta) invalid_model_file("a fitted model has no eta");
  expect_length("eta", s.eta->size(), k);
  // A ridge solve of the Gram matrix of topic frequencies (in [0, 1]) against responses whose
  // squares sum to a finite value (sigma2 is finite): finite.
  expect_finite("eta", *s.eta);
  expect_array("topic_word", s.topic_word, k, v);
  // Written as a negated >= so that NaN, which fails every comparison, is refused too.
  for (double x : s.topic_word->data)
    if (!(x >= 0.0 && std::isfinite(x))) invalid_model_file("topic_word holds a negative or non-finite value");
  expect_array("doc_topic", s.doc_topic, d, k);
  expect_finite("doc_topic", *s.doc_topic);
  if (!s.log_beta) invalid_model_file("a fitted model has no log_beta");
  expect_length("log_beta", s.log_beta->size(), k);
  for (const auto& row : *s.log_beta) expect_length("a log_beta row", row.size(), v);
  // Saturating, because a wrapped product could match a short array: K = 2^32 would wrap to 0.
  if (s.coef_gram) expect_length("coef_gram", s.coef_gram->size(), saturating_mul(k, k));
}

// Absent without a Gram matrix; all NaN when the matrix cannot be inverted.
std::optional<std::vector<double>> slda_coefficient_se(const SldaState& s) {
  if (!s.coef_gram) return std::nullopt;
  const std::size_t k = s.settings.num_topics;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> se(k, nan);
  const auto inverse = spd_inverse(*s.coef_gram, k);
  if (!inverse) return se;
  for (std::size_t t = 0; t < k; ++t) {
    // Topic t's variance is its diagonal entry times sigma2: 0.04 with sigma2 2.25 gives 0.09, a
    // standard error of 0.3. A variance that is not positive leaves NaN.
    const double v = (*inverse)[t * k + t] * s.sigma2;
    if (v > 0.0) se[t] = std::sqrt(v);
  }
  return se;
}

}  // namespace merova
