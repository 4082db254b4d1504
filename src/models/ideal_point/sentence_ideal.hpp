// The sentence ideal-point model (IdealPointSentenceTM): a mixture of K spherical Gaussians
// over caller-given embeddings e_i (N x D) whose centroids move with the position x_a of the
// observation's author: c_k(x) = mu_k + sum_j x_j V_kj, one shared variance sigma2, weights pi
// and a N(0, x_prior_variance) prior on every position coordinate. Fitted by MAP-EM: the
// E-step's responsibilities by log-sum-exp, then the weights, each topic's centroid and
// loadings by a ridged weighted least-squares regression, each author's position by its
// linear-Gaussian MAP solve and the variance. Positions are standardised at the start and at
// the end (the centroids compensated) and axis 0 is oriented by the anchors.
//
// The E-step, the topic regressions and the variance residuals run on the team, each task
// writing its own slots, and every sum over observations is taken in observation order, so the
// result is the same for every number of threads. The fit polls for a stop once per iteration;
// a stop throws out of the call and nothing is returned.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

struct SentenceIdealOptions {
  std::size_t num_topics = 2;  // K >= 2
  std::size_t num_dims = 1;    // L >= 1
  std::vector<std::pair<std::uint64_t, double>> anchors;  // (author, value); authors >= A are ignored
  std::uint64_t iters = 100;
  double convergence_tol = 1e-4;  // <= 0 or NaN: no early stop
  double x_prior_variance = 1.0;
  std::uint64_t seed = 13;
  int num_threads = 0;
};

struct SentenceIdealFit {
  Matrix topic_centroids;    // mu: K x D
  Matrix loadings;           // V: K*L x D, row k*L + j = V_kj
  Matrix author_positions;   // A x L
  std::vector<double> mixture_weights;  // K
  Matrix doc_topic;          // N x K responsibilities of the last E-step (zeros without one)
  std::vector<std::uint64_t> observation_authors;  // N
  std::vector<double> fit_history;     // the penalised objective of every iteration's E-step
  std::vector<double> position_scale;  // L deviations divided out by the final standardisation
  std::uint64_t num_topics = 0, embedding_dim = 0, num_dims = 0, num_authors = 0;
  double sigma2 = 1.0;
  double log_likelihood = 0.0;  // of the returned parameters; NaN when sigma2 is not finite and > 0
  bool converged = false;
  std::uint64_t iters_run = 0;
};

// mu_k + sum_j x_j V_kj into `out` (D values), dimensions added in order.
void displaced_centroid(const Matrix& mu, const Matrix& loadings, std::size_t k, std::span<const double> x,
                        std::span<double> out);

// `embeddings` N x D (N >= 1), `authors` one index below num_authors per row (num_authors >= 2).
SentenceIdealFit fit_sentence_ideal(const Matrix& embeddings, std::vector<std::uint64_t> authors,
                                    std::size_t num_authors, const SentenceIdealOptions& options, Progress& progress);

}  // namespace merova
