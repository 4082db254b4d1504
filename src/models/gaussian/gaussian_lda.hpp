// Gaussian LDA: every topic is a multivariate Gaussian over the caller's word embeddings under a
// Normal-Inverse-Wishart prior. Tokens are resampled by collapsed Gibbs sampling with each
// topic's Student-t posterior predictive; a topic's scale is carried as a Cholesky factor that
// moves by one rank-1 update or (guarded) downdate per token, O(E^2). Single-threaded.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"

namespace merova {

struct NiwPrior {
  std::vector<double> mean;            // mu_0: column means of the embedding rows
  std::vector<double> scale_cholesky;  // L_0 = sqrt(psi_scale E) I, row-major E x E
  double kappa0 = 0.1;
  double nu0 = 0.0;                    // max(nu, E)
  std::size_t dim = 0;                 // E
};
NiwPrior make_niw_prior(const Rows& rows, double kappa0, double nu, double psi_scale);

struct GaussianTopic {
  std::vector<double> mean;
  std::vector<double> scale_cholesky;  // lower triangular, row-major
  std::uint64_t count = 0;
  double log_det_half = 0.0;           // half the log-determinant of the Student-t scale
};
GaussianTopic fresh_topic(const NiwPrior& prior);
void update_log_det_half(GaussianTopic& t, const NiwPrior& prior);

// Lower Cholesky factor of the lower triangle of A with pivots floored at 1e-12; never fails.
std::vector<double> cholesky_floored(std::span<const double> a, std::size_t n);
// y = L^-1 b.
void forward_substitute(std::span<const double> l, std::span<const double> b, std::span<double> y, std::size_t n);
// Rank-1 update L L^T + v v^T in place (v is consumed).
void cholesky_rank1_update(std::span<double> l, std::span<double> v, std::size_t n);
// Rank-1 downdate L L^T - v v^T in place when every pivot stays above 1e-12 (checked on a copy
// first); false, leaving L untouched, otherwise.
bool cholesky_rank1_downdate(std::span<double> l, std::span<double> v, std::size_t n);

// Scratch of E values for the per-token work.
struct GaussianScratch {
  std::vector<double> a, b;
  explicit GaussianScratch(std::size_t e) : a(e), b(e) {}
};

double student_t_log_density(const GaussianTopic& t, std::span<const double> x, const NiwPrior& prior,
                             GaussianScratch& scratch);
void add_token_to_topic(GaussianTopic& t, std::span<const double> x, const NiwPrior& prior, GaussianScratch& scratch);

// The tokens of a fit, in flat order.
struct GaussianTokens {
  std::vector<std::uint64_t> word, doc, topic;
};
// Removes token `index` (word row x) from topic `k`; a refused downdate rebuilds the scale from
// the topic's other tokens.
void remove_token_from_topic(GaussianTopic& t, std::uint64_t k, std::span<const double> x, const NiwPrior& prior,
                             const GaussianTokens& tokens, std::size_t index, const Rows& rows,
                             GaussianScratch& scratch);

// One sweep of the fit: every token in flat order removed from its topic and redrawn from
// (n_dk + alpha) times topic k's Student-t predictive at its word's row, then added to the new
// topic (`ndk` D x K row-major, the topics' K states; `score` is scratch). With `polls`, each
// token's work is spent on it (a sweep of a large corpus takes seconds).
void gaussian_lda_sweep(std::vector<GaussianTopic>& topics, GaussianTokens& tokens, std::vector<std::uint32_t>& ndk,
                        const Rows& rows, const NiwPrior& prior, double alpha, GaussianScratch& scratch,
                        std::vector<double>& score, ChaCha8& rng, PollBudget* polls = nullptr);

// Mean per-token log density of N(x | mu_z, Psi_z / (n_z + nu0 - E)).
double avg_token_log_density(const std::vector<GaussianTopic>& topics, const GaussianTokens& tokens, const Rows& rows,
                             const NiwPrior& prior);

// k-means++ seeding and at most 50 Lloyd iterations with empty-cluster repair over the rows
// (one per word); the cluster of every row. Needs 1 <= k <= rows.
std::vector<std::uint64_t> kmeans_vocabulary_init(const Rows& rows, std::size_t k, std::size_t dim, ChaCha8& rng);

struct GaussianLdaFit {
  Matrix topic_word;         // K x V
  Matrix word_log_density;   // K x V
  Matrix doc_topic;          // D x K
  Matrix topic_means;        // K x E
  Matrix topic_scale_cholesky;  // K x E*E
  std::vector<std::uint64_t> topic_counts;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  std::uint64_t num_topics = 0;
  std::uint64_t embedding_dim = 0;
  double kappa = 0.1;
  double effective_nu = 0.0;
  bool converged = false;
};

struct GaussianFitRequest {
  std::vector<std::vector<std::uint32_t>> docs;
  Rows rows;  // V rows of E
  std::uint64_t num_topics = 1;
  double alpha = 1.0, kappa0 = 0.1, nu = 0.0, psi_scale = 3.0;
  std::uint64_t iters = 100;
  bool kmeans = true;
};

// The fit; polls for interrupts before every sweep and reports (s, iters, {"ll": avgLL}) after
// sweep s (from 1).
GaussianLdaFit fit_gaussian_lda(const GaussianFitRequest& req, ChaCha8& rng, Progress& progress);

// One sweep of the transform's chain: every token j in flat order (of document doc[j], topic
// z[j]) removed and redrawn from (n_dk + alpha) exp(table[j K + k]), the topics held fixed
// (`table` holds each token's K log densities, token-major); `ndk` holds the documents' topic
// counts (D x K) of `z`, and `score` has K entries. With `polls`, each token's work is spent on it.
void gaussian_fold_in_sweep(std::span<const double> table, std::span<const std::uint64_t> doc, double alpha,
                            std::span<std::uint32_t> ndk, std::span<std::uint64_t> z, std::vector<double>& score,
                            ChaCha8& rng, PollBudget* polls = nullptr);

// Topic proportions of new documents (word ids below V) with the topics held fixed: `iters`
// collapsed Gibbs sweeps over the document-topic counts with the per-word scores of
// `word_log_density`. No documents give a 0 x 0 matrix.
Matrix gaussian_lda_transform(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& word_log_density,
                              double alpha, std::uint64_t iters, ChaCha8& rng, Progress& progress);

}  // namespace merova
