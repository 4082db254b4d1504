// TensorLDA: latent Dirichlet allocation by the method of moments. The documents' centred
// count vectors are whitened against their second moment (a randomised truncated eigen-
// decomposition), the whitened third moment is decomposed into K rank-one factors by
// stochastic gradient steps on a factor matrix (the tensor itself is never formed), and the
// factors are mapped back to word space as the topics and the Dirichlet weights.
//
// Counts stay sparse: the centred data X = (C - m) sqrt(1 + alpha_0) and X0 = C - m are made
// one row or column at a time inside the products, in the summation order of the dense
// zero-skipping `matmul`, so memory grows with the non-zero counts and not with D x V.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/sparse_doc.hpp"

namespace merova {

struct TensorSettings {
  std::uint64_t num_topics = 2;
  double alpha_0 = 1.0;
  std::uint64_t n_iter_train = 100;
  std::uint64_t n_iter_test = 30;
  double learning_rate = 0.01;
  std::uint64_t batch_size = 10;
  double smoothing = 0.01;
  double theta = 1.0;
  std::optional<std::uint64_t> n_eigenvec;  // whitening rank; K when unset
  std::uint64_t pca_batch_size = 128;
  std::uint64_t seed = 13;

  std::uint64_t whiten_rank() const { return n_eigenvec ? *n_eigenvec : num_topics; }
};

// What a fit (or the end of a stream) yields.
struct TensorFitResult {
  Matrix topic_word;                  // K x V, rows sum to 1
  Matrix doc_topic;                   // D x K; no rows after a stream
  std::vector<double> weights;        // K, summing to alpha_0
  std::vector<std::pair<std::uint64_t, double>> fit_history;  // (epoch or sgd steps, largest factor change)
  std::vector<double> unwhitened_raw;  // V x K, word-major, >= 0
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  double alpha_0 = 1.0;
  bool converged = false;
};

// The constructor's checks of the settings, ValueErrors in this order: num_topics below 2, a
// non-finite or non-positive alpha_0, n_iter_train 0, n_iter_test 0, a non-finite or
// non-positive learning_rate, batch_size 0, smoothing outside [0, 1), a non-finite or
// non-positive theta, n_eigenvec below num_topics, pca_batch_size 0. On the settings a file
// held, num_topics 0 ("num_topics is 0") and batch_size 0 ("batch_size is 0") first.
TensorSettings checked_tensor_settings(TensorSettings s, SettingsFrom from = SettingsFrom::Keywords);

// The checks a fit makes before any work, ValueErrors in this order: fewer documents than
// topics, fewer words than topics, a whitening rank above min(D, V).
void check_tensor_fit_input(std::uint64_t num_docs, std::uint64_t vocab_size, const TensorSettings& settings);

// A corpus that passed check_tensor_fit_input against the settings: made by tensor_fit_input
// only, so a batch fit checks its corpus once. It borrows the corpus, which the caller keeps
// alive and unchanged for the fit.
class TensorFitInput {
 public:
  const Corpus& corpus() const { return *corpus_; }

 private:
  friend TensorFitInput tensor_fit_input(const Corpus& corpus, const TensorSettings& settings);
  explicit TensorFitInput(const Corpus& corpus) : corpus_(&corpus) {}
  const Corpus* corpus_;
};
TensorFitInput tensor_fit_input(const Corpus& corpus, const TensorSettings& settings);

// The batch fit over `epochs` epochs (the caller's `iters`, or n_iter_train). Polls `progress`
// once per epoch and reports (epoch, epochs, {}) after it, or (epoch, epoch, {}) when the
// factors stopped moving. RuntimeError "SVD failed in whitening" when the whitening eigen-
// decomposition does not converge. Loops over documents and words run on `num_threads`
// (0: the default team); results do not depend on it.
TensorFitResult fit_tensor_lda(TensorFitInput input, const TensorSettings& settings, std::uint64_t epochs,
                               Progress& progress, std::int64_t num_threads = 0);

// The gradient of (1 + theta)/2 sum_ij (a_i . a_j)^3 - (alpha_0 + 1)(alpha_0 + 2)/(2b) sum_di (y_d . a_i)^3
// over the columns a_i of A (k x K) for the whitened rows y_d of Xb (b x k).
std::vector<double> cp_gradient(std::span<const double> a, std::span<const double> xb, std::size_t k, std::size_t K,
                                std::size_t b, double alpha_0, double theta);

// A -= learning_rate * cp_gradient(...), then every column divided by its norm (floored at 1e-12).
void cp_sgd_step(std::vector<double>& a, std::span<const double> xb, std::size_t k, std::size_t K, std::size_t b,
                 double alpha_0, double theta, double learning_rate);

// The initial factors of a fit and of a stream: k x K uniforms in [-1, 1) from a generator
// keyed by `seed`, orthonormalised by QR.
std::vector<double> initial_factors(std::uint64_t seed, std::size_t k, std::size_t K);

// (counts of `doc` - mean) * scale over the whole vocabulary (out.size() words): the entry of a
// zero count is (0 - mean[w]) * scale, as a dense count row would give.
void centred_row(const SparseDoc& doc, std::span<const double> mean, double scale, std::span<double> out);

// The largest |after - before| over the entries (NaN differences ignored).
double largest_change(std::span<const double> before, std::span<const double> after);

struct Unwhitened {
  Matrix topic_word;                   // K x V
  std::vector<double> unwhitened_raw;  // V x K
  std::vector<double> weights;         // K
};
// Maps the factors back to word space: raw = max(0, P A + mean), topics from the smoothed
// columns of raw, weights proportional to the columns' squared norms, summing to alpha_0.
Unwhitened unwhiten_factors(std::span<const double> p, std::span<const double> a, std::span<const double> mean,
                            std::size_t V, std::size_t k, std::size_t K, double smoothing, double alpha_0);

// Document-topic proportions with the factors held fixed: the variational fixed point with
// Phi = unwhitened_raw (V x K) and the prior `weights`, from a random start drawn from `seed`,
// at most `n_iter` passes over all documents, stopping when the worst document's mean gamma
// change is at most 0.005. Only a document's non-zero counts are visited. Documents' ids must
// be below `vocab_size`. Polls `progress` between and within the passes.
Matrix infer_tensor_doc_topic(const std::vector<SparseDoc>& docs, std::span<const double> unwhitened_raw,
                              std::span<const double> weights, std::size_t K, std::size_t vocab_size,
                              std::uint64_t n_iter, std::uint64_t seed, Progress& progress,
                              std::int64_t num_threads = 0);

// exp(digamma(max(g, 1e-15)) - digamma(max(sum of the row, 1e-15))) for every entry of one row.
void exp_dirichlet_expectation(std::span<const double> gamma, std::span<double> out);

}  // namespace merova
