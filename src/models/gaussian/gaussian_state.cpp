/*
 * Checks the settings and the stored record of a Gaussian LDA model and hands out the fit of a
 * fitted one. validate_record runs check_gaussian_settings first, then measures the fit's arrays
 * against K from the settings, V and D from the corpus and E from the fit itself. gaussian_fit_of
 * looks only at the fitted flag, so validation has to come before it.
 */
#include "models/gaussian/gaussian_state.hpp"

#include <cmath>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void check_gaussian_settings(const GaussianSettings& s, SettingsFrom from) {
  // A constructor's num_topics is refused as it converts.
  if (from == SettingsFrom::File && s.num_topics < 1) invalid_model_file("num_topics is 0");
  // Infinity passes v > 0, so finiteness is tested too; NaN fails both.
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (s.init != "kmeans" && s.init != "random") throw_value_error("init must be \"kmeans\" or \"random\"");
  if (s.alpha && !positive(*s.alpha)) throw_value_error("alpha must be finite and > 0");
  if (!positive(s.kappa)) throw_value_error("kappa must be finite and > 0");
  if (s.nu && !positive(*s.nu)) throw_value_error("nu must be finite and > 0");
  if (!positive(s.psi_scale)) throw_value_error("psi_scale must be finite and > 0");
}

void validate_record(const GaussianLdaState& s) {
  stored_settings_check([&] { check_gaussian_settings(s.settings, SettingsFrom::File); }, kBareSettingsFault);
  // An unfitted record ends here, with its corpus and fit fields unchecked.
  if (!s.fitted) return;
  if (!s.held(s.corpus)) invalid_model_file("a fitted model holds no training corpus");
  const std::uint64_t k = s.settings.num_topics, v = s.corpus.num_words(), d = s.corpus.num_docs();
  expect_length("topic_names", s.topic_names.size(), k);
  if (!s.held(s.fit)) invalid_model_file("a fitted model lacks part of its fit");
  const GaussianLdaFit& f = s.fit;
  const std::uint64_t e = f.embedding_dim;
  const auto shape = [](const char* what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
    expect_rows(what, m, rows);
    expect_cols(what, m, cols);
  };
  shape("topic_word", f.topic_word, k, v);
  shape("word_log_density", f.word_log_density, k, v);
  shape("doc_topic", f.doc_topic, d, k);
  shape("topic_means", f.topic_means, k, e);
  // With e at most 2^32 - 1, e * e below stays under 2^64, so it cannot wrap to a small column
  // count that a mismatched matrix would satisfy.
  if (e > 0 && e > UINT32_MAX) invalid_model_file("embedding_dim is too large");
  shape("topic_scale_cholesky", f.topic_scale_cholesky, k, e * e);
  expect_length("topic_counts", f.topic_counts.size(), k);
  // A fit keeps its estimates only when they are finite.
  expect_finite("topic_word", f.topic_word);
  expect_finite("doc_topic", f.doc_topic);
  // Every word's density under a topic reads its mean and scale factor, so a non-finite one
  // makes the topic's row of topic_word non-finite, and the fit refuses it.
  expect_finite("topic_means", f.topic_means);
  expect_finite("topic_scale_cholesky", f.topic_scale_cholesky);
  if (!(std::isfinite(f.kappa) && f.kappa > 0.0)) invalid_model_file("the fit's kappa is not a positive finite number");
  if (!(std::isfinite(f.effective_nu) && f.effective_nu >= static_cast<double>(e)))
    invalid_model_file("effective_nu is below the embedding dimension");
}

std::optional<GaussianLdaState> gaussian_fit_of(GaussianLdaState&& s) {
  if (!s.fitted) return std::nullopt;
  // The record's field list leaves out the fit's own topic count, so it is filled from the
  // settings.
  s.fit.num_topics = s.settings.num_topics;
  return std::move(s);
}

}  // namespace merova
