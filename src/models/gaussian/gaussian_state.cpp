#include "models/gaussian/gaussian_state.hpp"

#include <cmath>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void check_gaussian_settings(const GaussianSettings& s) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (s.init != "kmeans" && s.init != "random") throw_value_error("init must be \"kmeans\" or \"random\"");
  if (s.alpha && !positive(*s.alpha)) throw_value_error("alpha must be finite and > 0");
  if (!positive(s.kappa)) throw_value_error("kappa must be finite and > 0");
  if (s.nu && !positive(*s.nu)) throw_value_error("nu must be finite and > 0");
  if (!positive(s.psi_scale)) throw_value_error("psi_scale must be finite and > 0");
}

void validate_record(const GaussianLdaState& s) {
  if (s.settings.num_topics < 1) invalid_model_file("num_topics is 0");
  try {
    check_gaussian_settings(s.settings);
  } catch (const Error& e) {
    invalid_model_file(e.what());
  }
  if (!s.fitted) return;
  if (!s.corpus) invalid_model_file("a fitted model holds no training corpus");
  const std::uint64_t k = s.settings.num_topics, v = s.corpus->num_words(), d = s.corpus->num_docs();
  expect_length("topic_names", s.topic_names.size(), k);
  if (!s.embedding_dim || !s.topic_word || !s.word_log_density || !s.doc_topic || !s.topic_means ||
      !s.topic_scale_cholesky || !s.topic_counts || !s.fit_kappa || !s.effective_nu)
    invalid_model_file("a fitted model lacks part of its fit");
  const std::uint64_t e = *s.embedding_dim;
  const auto shape = [](const char* what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
    expect_rows(what, m, rows);
    expect_cols(what, m, cols);
  };
  shape("topic_word", *s.topic_word, k, v);
  shape("word_log_density", *s.word_log_density, k, v);
  shape("doc_topic", *s.doc_topic, d, k);
  shape("topic_means", *s.topic_means, k, e);
  if (e > 0 && e > UINT32_MAX) invalid_model_file("embedding_dim is too large");
  shape("topic_scale_cholesky", *s.topic_scale_cholesky, k, e * e);
  expect_length("topic_counts", s.topic_counts->size(), k);
  if (!(std::isfinite(*s.fit_kappa) && *s.fit_kappa > 0.0)) invalid_model_file("the fit's kappa is not a positive finite number");
  if (!(std::isfinite(*s.effective_nu) && *s.effective_nu >= static_cast<double>(e)))
    invalid_model_file("effective_nu is below the embedding dimension");
}

GaussianLdaState gaussian_state_of(const GaussianSettings& st, const GaussianFitted& fitted) {
  GaussianLdaState s;
  s.settings = st;
  s.fitted = true;
  s.topic_names = fitted.topic_names;
  s.corpus = fitted.corpus;
  const GaussianLdaFit& f = fitted.fit;
  s.embedding_dim = f.embedding_dim;
  s.topic_word = f.topic_word;
  s.word_log_density = f.word_log_density;
  s.doc_topic = f.doc_topic;
  s.topic_means = f.topic_means;
  s.topic_scale_cholesky = f.topic_scale_cholesky;
  s.topic_counts = f.topic_counts;
  s.fit_kappa = f.kappa;
  s.effective_nu = f.effective_nu;
  s.fit_history = f.fit_history;
  s.converged = f.converged;
  return s;
}

std::optional<GaussianFitted> gaussian_fitted_of(GaussianLdaState&& s) {
  if (!s.fitted) return std::nullopt;
  GaussianFitted out;
  GaussianLdaFit& f = out.fit;
  f.topic_word = std::move(*s.topic_word);
  f.word_log_density = std::move(*s.word_log_density);
  f.doc_topic = std::move(*s.doc_topic);
  f.topic_means = std::move(*s.topic_means);
  f.topic_scale_cholesky = std::move(*s.topic_scale_cholesky);
  f.topic_counts = std::move(*s.topic_counts);
  f.fit_history = std::move(s.fit_history).value_or(std::vector<std::pair<std::uint64_t, double>>{});
  f.num_topics = s.settings.num_topics;
  f.embedding_dim = *s.embedding_dim;
  f.kappa = *s.fit_kappa;
  f.effective_nu = *s.effective_nu;
  f.converged = s.converged.value_or(false);
  out.corpus = std::move(*s.corpus);
  out.topic_names = std::move(s.topic_names);
  return out;
}

}  // namespace merova
