// The variational EM of ETM (inference "em"). Topic k is a vector alpha_k in the space of the
// caller's word embeddings rho, with word distribution beta_k = softmax_v(rho_v . alpha_k)
// (embedding_map.hpp). A document's proportions are logistic-normal, theta = softmax([eta, 0])
// with eta ~ N(mu, Sigma) over K-1 free coordinates.
//
// Each iteration: the per-document Laplace E-step of the logistic-normal engine (models/ctm)
// over the corpus in chunks, merged in document order; the bound {"ll": b} reported; the
// relative-change stop; then mu and Sigma in closed form over the documents that have words,
// and the topic embeddings by L-BFGS on the expected word log-likelihood with a Gaussian
// penalty. The fit runs on the calling thread; the E-step and the products go to the team,
// and every sum over documents runs in order, so results are identical for every team size.
// A stop (the reporter's, or Ctrl-C through Progress::poll) throws out and returns nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"

namespace merova {

struct EtmEmOptions {
  std::size_t num_topics = 0;     // K >= 2, at most the vocabulary size
  std::uint64_t iters = 100;      // EM iterations at most
  double convergence_tol = 1e-4;  // relative change of the bound; <= 0 disables the stop
  double sigma_shrink = 0.0;      // off-diagonal shrink of Sigma, applied only when > 0
  double prior_variance = 1e6;    // variance of the Gaussian penalty on the topic embeddings
  std::uint64_t max_inner = 25;   // L-BFGS iterations of each topic-embedding update
  int num_threads = 0;            // team of the parallel loops (0: the default)
};

// K topics, V words, E embedding columns, D documents; K and V are topic_word's shape.
struct EtmEmFit {
  Matrix topic_word;                // K x V, beta of topic_embeddings
  Matrix topic_embeddings;          // K x E
  std::vector<double> mu;           // K-1
  std::vector<double> sigma;        // (K-1)^2 row-major
  Matrix eta_mean;                  // D x (K-1); zero rows for documents without words
  std::vector<double> fit_history;  // the bound of every E-step, in order
  double bound = std::numeric_limits<double>::quiet_NaN();  // last history value
  std::uint64_t iterations_run = 0;
  bool converged = false;  // the relative-change test ended the fit
  bool operator==(const EtmEmFit& o) const;  // bitwise on the bound, so NaN equals NaN
};

// The starting topic embeddings: K distinct anchor words by a partial Fisher-Yates shuffle of
// 0..V-1 (min(K, V) draws), then topic k = the embedding of its anchor plus uniform jitter in
// [-0.005, 0.005) per coordinate (K x E draws, topic by topic).
Matrix etm_anchor_embeddings(const Matrix& word_embeddings, std::size_t num_topics, ChaCha8& rng);

// Sigma^-1 and half ln det Sigma for one E-step. The inverse is that of Sigma, else of a
// diagonally dominant copy; the log-determinant is that of Sigma's own factor (0 when it has
// none). RuntimeError `failure` (ETM's message by default) when the repaired copy has no
// factor either.
struct EtmPriorPrecision {
  std::vector<double> precision;  // (K-1)^2
  double half_log_det = 0.0;
};
EtmPriorPrecision etm_prior_precision(std::span<const double> sigma, std::size_t k1,
                                      const char* failure = nullptr);

// The topic-embedding objective of one M-step: the negated expected log-likelihood of the
// expected counts n (K x V) under beta(alpha), plus (precision / 2) |alpha|^2.
struct EtmAlphaProblem {
  const Matrix* word_embeddings = nullptr;  // V x E
  const Matrix* counts = nullptr;           // K x V
  std::vector<double> totals;               // N_k = sum_v n[k][v]
  double precision = 0.0;                   // 1 / prior_variance
  int num_threads = 0;
};
// Buffers the objective reuses across evaluations.
struct EtmAlphaScratch {
  Matrix logits;  // K x V
  Matrix weights; // K x V: n - N_k beta
  std::vector<double> row_sums;
};
// f(x) with its gradient written to `gradient`; x holds alpha row by row (K x E values).
double etm_alpha_objective(std::span<const double> x, std::span<double> gradient, const EtmAlphaProblem& problem,
                           EtmAlphaScratch& scratch);

// Fits on documents of word ids below V = word_embeddings.rows (at least one word in all,
// V >= K >= 2). Draws only during initialisation. Reports (t, iters, {"ll": bound}) after every
// E-step and, on convergence, (t, t, {"ll": bound}) once more; polls before every E-step chunk.
EtmEmFit fit_etm_em(std::span<const std::vector<std::uint32_t>> documents, const Matrix& word_embeddings,
                    const EtmEmOptions& options, ChaCha8& rng, Progress& progress);

}  // namespace merova
