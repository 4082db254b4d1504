/*
 * Checks a loaded sentence ideal-point record, turns the checked record into the state an object
 * keeps, and derives standard errors of author positions from a fit. Control passes from
 * validate_record, which reads the `held` flags to see what the file carried, to
 * sentence_ideal_fit_of, which consumes the record and then marks everything as held.
 * sentence_position_se indexes rows directly with the stored authors and topics, so it depends on
 * the shapes and index ranges established before it.
 */
#include "models/ideal_point/sentence_ideal_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/linalg.hpp"

namespace merova {

SentenceIdealSettings checked_sentence_ideal_settings(SentenceIdealSettings s) {
  if (s.num_topics < 2) throw_value_error("num_topics must be >= 2");
  if (s.num_dims == 0) throw_value_error("num_dims must be >= 1");
  if (!(std::isfinite(s.x_prior_variance) && s.x_prior_variance > 0.0))
    throw_value_error("x_prior_variance must be > 0");
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  return s;
}

void validate_record(const SentenceIdealState& s) {
  stored_settings_check([&] { checked_sentence_ideal_settings(s.settings); });
  const HeldFields& h = s.held;
  // A record without centroids is accepted on its settings alone, even with `fitted` set; nothing
  // below is then compared.
  if (!(s.fitted && h(s.topic_centroids))) return;
  const std::uint64_t K = s.settings.num_topics, L = s.settings.num_dims;
  const std::size_t A = s.author_names.size(), D = s.topic_centroids.cols;
  expect_matrix_shape("topic_centroids", s.topic_centroids, true, K, D);
  expect_length("topic_names", s.topic_names.size(), K);
  if (h(s.embedding_dim)) expect_count("embedding_dim", s.embedding_dim, D);
  if (h(s.num_authors)) expect_count("num_authors", s.num_authors, A);
  if (!h(s.loadings)) invalid_model_file("a fitted state has no loadings");
  expect_blocks("loadings", s.loadings_shape, K, L, D);
  expect_matrix_shape("author_positions", s.author_positions, h(s.author_positions), A, L);
  if (h(s.mixture_weights)) expect_length("mixture_weights", s.mixture_weights.size(), K);
  if (!h(s.observation_authors)) invalid_model_file("a fitted state has no observation_authors");
  // sentence_position_se uses each of these indices as a row of its author-by-topic tally, so none
  // may reach A.
  for (std::uint64_t a : s.observation_authors) expect_below("observation author", a, A);
  expect_matrix_shape("doc_topic", s.doc_topic, h(s.doc_topic), s.observation_authors.size(), K);
  if (h(s.position_scale)) expect_length("position_scale", s.position_scale.size(), L);
  if (h(s.fit_history) && h(s.iters_run)) expect_history("fit_history", s.fit_history, s.iters_run, 0);
  // A fit keeps its centroids, positions and proportions only when they are finite.
  expect_finite("topic_centroids", s.topic_centroids);
  expect_finite("author_positions", s.author_positions);
  expect_finite("doc_topic", s.doc_topic);
}

SentenceIdealState sentence_ideal_fit_of(SentenceIdealState&& s) {
  s.with_fit = s.fitted && s.held(s.topic_centroids);
  if (!s.with_fit) return settings_and_topic_names(std::move(s));
  // Must come before set_all, which erases the knowledge of which fields were absent; afterwards a
  // missing likelihood would pass for a genuine 0.
  if (!s.held(s.log_likelihood)) s.log_likelihood = std::numeric_limits<double>::quiet_NaN();
  s.held.set_all(true);  // the fields it lacked now hold their defaults
  // The file stores these two counts only among the settings, yet the archive's loadings field is
  // built from the fit's own num_topics.
  s.num_topics = s.settings.num_topics;
  s.num_dims = s.settings.num_dims;
  return std::move(s);
}

Matrix sentence_position_se(const SentenceIdealFit& f, double x_prior_variance) {
  const std::size_t K = f.topic_centroids.rows, L = f.author_positions.cols, A = f.author_positions.rows;
  const std::size_t D = f.topic_centroids.cols;
  std::vector<double> prior(L);
  for (std::size_t j = 0; j < L; ++j) {
    const double s = j < f.position_scale.size() ? f.position_scale[j] : 1.0;
    // Dividing a position by s turns its prior variance v into v / s^2, hence this precision: s =
    // 2 and v = 1 give 4.
    prior[j] = s * s / x_prior_variance;
  }
  std::vector<double> gram(K * L * L, 0.0);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t j = 0; j < L; ++j)
      for (std::size_t l = j; l < L; ++l) {
        const auto a = f.loadings.row(k * L + j), b = f.loadings.row(k * L + l);
        double s = 0.0;
        for (std::size_t d = 0; d < D; ++d) s += a[d] * b[d];
        // V_k V_k' does not depend on the author, so it is computed once per topic; it is
        // symmetric, so the upper half is mirrored.
        gram[(k * L + j) * L + l] = s;
        gram[(k * L + l) * L + j] = s;
      }
  Matrix r(A, K, 0.0);
  for (std::size_t i = 0; i < f.doc_topic.rows; ++i) {
    const auto row = r.row(f.observation_authors[i]);
    const auto t = f.doc_topic.row(i);
    for (std::size_t k = 0; k < K; ++k) row[k] += t[k];
  }
  const double w = 1.0 / std::max(f.sigma2, 1e-300);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix se(A, L, nan);
  std::vector<double> h(L * L);
  for (std::size_t a = 0; a < A; ++a) {
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t k = 0; k < K; ++k) {
      if (!(r(a, k) > 0.0)) continue;
      const double c = r(a, k) * w;
      for (std::size_t p = 0; p < L * L; ++p) h[p] += c * gram[k * L * L + p];
    }
    // The prior keeps an author without observations finite: H is the prior alone. With R = 3, V
    // V' = 2, sigma2 = 0.5 and a prior of 1 at L = 1, H = 3 / 0.5 * 2 + 1 = 13 and the error is
    // about 0.277.
    for (std::size_t j = 0; j < L; ++j) h[j * L + j] += prior[j];
    const auto out = se.row(a);
    if (L == 1) {
      if (h[0] > 0.0) out[0] = 1.0 / std::sqrt(h[0]);
      continue;
    }
    const std::optional<std::vector<double>> inv = spd_inverse(h, L);
    // The row was filled with NaN beforehand, so an author whose matrix has no inverse keeps NaN
    // and the others are unaffected.
    if (!inv) continue;
    for (std::size_t j = 0; j < L; ++j)
      if ((*inv)[j * L + j] > 0.0) out[j] = std::sqrt((*inv)[j * L + j]);
  }
  return se;
}

}  // namespace merova
