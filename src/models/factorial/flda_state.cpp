/*
 * Guards the boundary between a stored factorial topic model and the rest of the program.
 * check_flda_settings validates the settings and returns the product of the factor sizes;
 * validate_record runs the same function on a decoded record, so a file has to meet the
 * constructor's rules before its arrays are measured against that product. flda_fit_of then turns
 * the record into a fit or into nothing. It checks no shapes itself, so validate_record has to
 * come first.
 */
#include "models/factorial/flda_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/factorial/flda_fit.hpp"

namespace merova {

std::uint64_t check_flda_settings(const FldaSettings& s) {
  if (s.factor_sizes.empty()) throw_value_error("factor_sizes must list at least one factor");
  for (std::uint64_t z : s.factor_sizes)
    if (z == 0) throw_value_error("every factor must have at least one component");
  // Zero sizes are refused above, so the product is at least 1; sizes {2, 3} give 6 tuples.
  const std::uint64_t t = factor_sizes_product(s.factor_sizes);
  if (s.block_freq == 0)
    throw_value_error(
        "block_freq must be >= 1 (block-sample every k-th iteration; a large value approximates "
        "always-independent sampling)");
  const std::pair<const char*, double> sigmas[] = {{"sigma_alpha", s.sigma_alpha},
                                                   {"sigma_alpha_bias", s.sigma_alpha_bias},
                                                   {"sigma_omega", s.sigma_omega},
                                                   {"sigma_omega_bias", s.sigma_omega_bias}};
  for (const auto& [name, v] : sigmas)
    if (!(std::isfinite(v) && v > 0.0)) throw_value_error(fmt("{} must be finite and > 0", name));
  // Written as a negated comparison so that NaN is refused here too; positive infinity gets past
  // this line and is left to the two calls below.
  if (!(s.delta0 > 0.0 && s.delta1 > 0.0)) throw_value_error("delta0 and delta1 must be > 0");
  check_finite_positive("delta0", s.delta0);  // an infinite Beta parameter makes every gradient NaN
  check_finite_positive("delta1", s.delta1);
  // Negative, infinite or NaN steps and starts would turn every weight into NaN.
  check_finite("alpha_bias_init", s.alpha_bias_init);
  check_finite("omega_bias_init", s.omega_bias_init);
  check_finite_nonnegative("step_alpha_doc", s.step_alpha_doc);
  if (s.step_alpha_corpus) check_finite_nonnegative("step_alpha_corpus", *s.step_alpha_corpus);
  if (s.step_alpha_bias) check_finite_nonnegative("step_alpha_bias", *s.step_alpha_bias);
  check_finite_nonnegative("step_omega", s.step_omega);
  if (s.step_omega_bias) check_finite_nonnegative("step_omega_bias", *s.step_omega_bias);
  check_finite_nonnegative("step_beta", s.step_beta);
  return t;
}

void validate_record(const FldaState& s) {
  const std::uint64_t t = stored_settings_check_bare([&] { return check_flda_settings(s.settings); });
  if (s.settings.num_tuples != t) invalid_model_file(fmt("num_tuples is {}, expected {}", s.settings.num_tuples, t));
  // A record without topic_word does not count as fitted and passes with its other arrays
  // unmeasured; flda_fit_of applies the same test and returns nullopt for it.
  if (!s.fitted || !s.held(s.fit.topic_word)) return;
  // V and D are read from the corpus, so it has to be present before a shape can be checked.
  if (!s.held(s.corpus)) invalid_model_file("a fitted model holds no training corpus");
  const FldaFit& f = s.fit;
  const std::size_t kf = s.settings.factor_sizes.size(), v = s.corpus.num_words(), d = s.corpus.num_docs();
  expect_rows("topic_word", f.topic_word, t);
  expect_cols("topic_word", f.topic_word, v);
  if (s.held(f.tuples)) {
    expect_length("tuples", f.tuples.size(), t);
    // Stored tuples have to match the table rebuilt from the settings, in which the last factor
    // varies fastest: with sizes {2, 3}, tuple 4 must read (1, 1).
    const TupleLayout layout = make_tuple_layout(s.settings.factor_sizes);
    for (std::uint64_t x = 0; x < t; ++x) {
      const auto& row = f.tuples[x];
      expect_length("tuple", row.size(), kf);
      for (std::size_t k = 0; k < kf; ++k)
        if (row[k] != layout.component(x, k))
          invalid_model_file(fmt("tuple {} component {} is {}, expected {}", x, k, row[k], layout.component(x, k)));
    }
  }
  if (s.held(f.doc_topic)) {
    expect_rows("doc_topic", f.doc_topic, d);
    expect_cols("doc_topic", f.doc_topic, t);
  }
  if (s.held(f.omega_word)) expect_length("omega_word", f.omega_word.size(), v);
  if (s.held(f.omega_components)) {
    expect_length("omega_components", f.omega_components.size(), kf);
    for (std::size_t k = 0; k < kf; ++k) {
      const auto& rows = f.omega_components[k];
      expect_length("omega_components factor", rows.size(), s.settings.factor_sizes[k]);
      for (const auto& row : rows) expect_length("omega_components row", row.size(), v);
    }
  }
  if (s.held(f.tuple_activity)) expect_length("tuple_activity", f.tuple_activity.size(), t);
}

std::optional<FldaState> flda_fit_of(FldaState&& s) {
  if (!s.fitted || !s.held(s.fit.topic_word)) return std::nullopt;
  // The archive's field list writes these two from the settings only, so the fit's own copies are
  // filled in here, before the whole record is moved out.
  s.fit.factor_sizes = s.settings.factor_sizes;
  s.fit.num_tuples = s.settings.num_tuples;
  return std::move(s);
}

}  // namespace merova
