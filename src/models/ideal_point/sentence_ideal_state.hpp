// The IdealPointSentenceTM model file (kind 34): the five settings, the `fitted` flag, the
// name lists, then the fit's fields as optional values, all present for an object with a fit
// and all absent for one without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "models/ideal_point/sentence_ideal.hpp"

namespace merova {

struct SentenceIdealSettings {
  std::uint64_t num_topics = 0;
  std::uint64_t num_dims = 1;
  double convergence_tol = 1e-4;
  double x_prior_variance = 1.0;
  std::uint64_t seed = 13;
};

// ValueError for the first setting out of range, in the constructor's order: "num_topics must
// be >= 2", "num_dims must be >= 1", "x_prior_variance must be > 0", then
// check_finite_nonnegative on convergence_tol.
SentenceIdealSettings checked_sentence_ideal_settings(SentenceIdealSettings s);

struct SentenceIdealState {
  SentenceIdealSettings settings;                                // 1-5
  bool fitted = false;                                           // 6
  std::vector<std::string> topic_names, author_names;            // 7, 8
  std::optional<std::uint64_t> embedding_dim, num_authors;       // 9, 10
  std::optional<Matrix> topic_centroids;                         // 11: K x D
  std::optional<Array3> loadings;                                // 12: K x L x D
  std::optional<Matrix> author_positions;                        // 13: A x L
  std::optional<std::vector<double>> mixture_weights;            // 14: K
  std::optional<double> sigma2;                                  // 15
  std::optional<Matrix> doc_topic;                               // 16: N x K
  std::optional<std::vector<std::uint64_t>> observation_authors;  // 17: N
  std::optional<double> log_likelihood;                          // 18
  std::optional<std::vector<double>> fit_history;                // 19
  std::optional<bool> converged;                                 // 20
  std::optional<std::uint64_t> iters_run;                        // 21
  std::optional<std::vector<double>> position_scale;             // 22: L
};

template <class Archive>
void fields(Archive& a, SentenceIdealState& s) {
  SentenceIdealSettings& c = s.settings;
  a(c.num_topics, c.num_dims, c.convergence_tol, c.x_prior_variance, c.seed, s.fitted, s.topic_names,
    s.author_names, s.embedding_dim, s.num_authors, s.topic_centroids, s.loadings, s.author_positions,
    s.mixture_weights, s.sigma2, s.doc_topic, s.observation_authors, s.log_likelihood, s.fit_history, s.converged,
    s.iters_run, s.position_scale);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `topic_centroids` present): centroids K x D, loadings K x L x D, positions A x L (A the
// author names), K topic names and weights, doc_topic N x K with N observation authors below A,
// the counts, L position scales and a history as long as iters_run. Faults are DecodeErrors.
void validate_record(const SentenceIdealState& s);

SentenceIdealState sentence_ideal_state_of(const SentenceIdealSettings& settings, bool fitted,
                                           const std::vector<std::string>& topic_names,
                                           const std::vector<std::string>& author_names, const SentenceIdealFit* fit);
// The fit of a validated record, or nullopt when it holds none (absent values: empty weights,
// history and scales, sigma2 1, NaN log-likelihood, not converged, no iterations).
std::optional<SentenceIdealFit> sentence_ideal_fit_of(SentenceIdealState&& s);

// The standard errors sqrt(diag H_a^-1) of every author's position (A x L) from the
// responsibilities: H_a = sum over topics with R[a][k] > 0 of (R[a][k] / sigma2) V_k V_k' plus
// position_scale_j^2 / x_prior_variance on the diagonal (a scale of 1 where none is stored);
// 1 / sqrt(H) at L = 1; NaN where H or its inverse gives no positive entry.
Matrix sentence_position_se(const SentenceIdealFit& f, double x_prior_variance);

}  // namespace merova
