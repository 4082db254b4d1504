// The one-document pieces of the structural topic and sentiment-discourse model (STS).
//
// A document carries eta of L = 2K-1 components: K-1 prevalence components (theta =
// softmax([eta_0..eta_(K-2), 0])) then one sentiment component a_k per topic, which shifts
// that topic's words for this document only: beta_k(d) = softmax(m + kappa_t[k] + a_k kappa_s[k]).
// The log joint of one document is
//     l(x) = sum_w n_w ln(sum_k s_k beta_kw(d)) - N ln(sum_k s_k) - 1/2 (x - mu)' P (x - mu)
// with s = (e^x_0, ..., e^x_(K-2), 1) and P = Sigma^-1. Every evaluation rebuilds the K shifted
// rows over the whole vocabulary (O(K V)); the sums over words run over the distinct words only.
//
// All operations are pure; shapes that disagree (fewer than K rows, rows shorter than V, x
// shorter than L, a word id at or past V) are InternalErrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"

namespace merova {

// The word deviations and background every document piece reads; does not own them.
struct StsContent {
  const Matrix* kappa_topic = nullptr;      // K x V
  const Matrix* kappa_sentiment = nullptr;  // K x V
  std::span<const double> background;       // V
  std::size_t num_topics = 0;               // K
  std::size_t latent_size() const { return 2 * num_topics - 1; }
  std::size_t num_words() const { return background.size(); }
};

// softmax over v of (m_v + kt_v) + level ks_v, the maximum subtracted first.
std::vector<double> sts_topic_word_row(std::span<const double> background, std::span<const double> kappa_topic_row,
                                       std::span<const double> kappa_sentiment_row, double level);
// The K x V rows of sts_topic_word_row at one level for every topic.
Matrix sts_topic_word_at(const StsContent& content, double level);

struct StsDocDistributions {
  Matrix rows;                  // K x V: beta_k(d)
  std::vector<double> weights;  // K: s
  std::vector<double> theta;    // K: s / sum s
};
StsDocDistributions sts_doc_distributions(std::span<const double> x, const StsContent& content);

// One document's evaluations with reusable scratch (one per thread). The value and gradient
// share one rebuild of the shifted rows.
class StsDocWorkspace {
 public:
  // l(x), and its gradient into `gradient` when that is not empty (length L).
  double log_joint(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                   std::span<const double> mu, std::span<const double> precision, std::span<double> gradient);
  // H(x) = -(Hessian of the likelihood part of l) + P, L x L row-major.
  std::vector<double> laplace_precision(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                                        std::span<const double> precision);
  // Expected counts n_w phi_wk of every distinct word at x: K values per word, in doc order.
  std::vector<double> expected_counts(std::span<const double> x, const StsContent& content, const SparseDoc& doc);

 private:
  void distributions(std::span<const double> x, const StsContent& content);
  void responsibilities(const StsContent& content, const SparseDoc& doc);
  std::size_t k_ = 0, v_ = 0;
  std::vector<double> rows_, s_, theta_, phi_, means_, centred_at_;
  double s_sum_ = 0.0;
};

double sts_doc_objective(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                         std::span<const double> mu, std::span<const double> precision);
std::vector<double> sts_doc_gradient(std::span<const double> x, const StsContent& content, const SparseDoc& doc,
                                     std::span<const double> mu, std::span<const double> precision);
std::vector<double> sts_doc_laplace_precision(std::span<const double> x, const StsContent& content,
                                              const SparseDoc& doc, std::span<const double> precision);

// The minimiser of both the E-step and the transform: L-BFGS on -l from `start` (history 7,
// 100 iterations, tolerance 1e-5, no cap on the first step).
std::vector<double> sts_minimize_eta(StsDocWorkspace& ws, std::vector<double> start, const StsContent& content,
                                     const SparseDoc& doc, std::span<const double> mu,
                                     std::span<const double> precision);

// The Laplace covariance at x: H factored by Cholesky, else made diagonally dominant and
// factored with growing jitter; returns nu = H^-1 and the sum of ln of the factor's diagonal.
struct StsLaplaceCovariance {
  std::vector<double> nu;  // L x L
  double half_log_det = 0.0;
};
StsLaplaceCovariance sts_laplace_covariance(std::vector<double> hessian, std::size_t l);

// One non-empty document's E-step record.
struct StsDocPosterior {
  std::uint64_t document = 0;
  std::vector<double> eta_mean;  // L
  std::vector<double> eta_cov;   // L x L
  double bound = 0.0;            // l(mode) - 1/2 ln det H - 1/2 ln det Sigma
  std::vector<double> word_phi;  // n x K expected counts, words in doc order
};
StsDocPosterior sts_estep_doc(StsDocWorkspace& ws, std::uint64_t document, const SparseDoc& doc,
                              const StsContent& content, std::vector<double> start, std::span<const double> mu,
                              std::span<const double> precision, double half_log_det_sigma);

// Topic proportions of a new document: the mode from eta = 0 under a zero prior mean, then
// exp_with_reference of its first K-1 components, normalised. A document without words gets
// 1/K everywhere.
std::vector<double> sts_transform_doc(StsDocWorkspace& ws, const SparseDoc& doc, const StsContent& content,
                                      std::span<const double> precision);

}  // namespace merova
