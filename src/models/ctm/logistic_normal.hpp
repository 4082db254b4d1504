// The one-document piece of the logistic-normal topic models (CTM, STM, ETM's EM path, the
// ideal-point models, ThreadTM). A document's topic proportions are theta = softmax([eta, 0]):
// eta holds K-1 free components, the K-th is fixed at 0, and eta ~ N(mu, Sigma).
//
// Per document the models minimise the negative log joint
//     f(eta) = 0.5 (eta - mu)' P (eta - mu) - sum_i c_i ln(sum_k w_k beta_k,v_i) + N ln(sum_k w_k)
// with w = (e^eta_1, ..., e^eta_(K-1), 1) and P = Sigma^-1, then take the Laplace step at the
// optimum: the covariance nu, the expected word counts phi and the bound contribution.
//
// Every operation is pure and reads K from eta (or mu): K = its length + 1. Shapes that
// disagree (a word id past a row, fewer than K rows, short mu or P) are InternalErrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/numeric/sparse_doc.hpp"

namespace merova {

// K (or more) topic-word rows of V probabilities, contiguous and row-major: a Matrix, or the
// rows of one content group of a G x K x V array. Does not own the values.
struct TopicRows {
  const double* data = nullptr;
  std::size_t num_topics = 0;
  std::size_t num_words = 0;

  TopicRows() = default;
  TopicRows(const Matrix& m) : data(m.data.data()), num_topics(m.rows), num_words(m.cols) {}  // NOLINT
  TopicRows(const double* d, std::size_t k, std::size_t v) : data(d), num_topics(k), num_words(v) {}
  const double* row(std::size_t k) const { return data + k * num_words; }
};

// The K rows of group g of a (group, topic, word) array.
TopicRows group_topic_rows(const Array3& by_group, std::size_t g);

struct LaplacePosterior {
  std::vector<double> nu;  // (K-1)^2 row-major; only the diagonal is non-zero in diagonal form
  Matrix phi;              // K x n: expected count of distinct word i from topic k (columns sum to c_i)
  double doc_bound = 0.0;  // the document's contribution to the variational bound
};

struct EtaValueGradient {
  double value = 0.0;
  std::vector<double> gradient;  // K-1
};

// f(eta) and its gradient in one pass.
EtaValueGradient eta_objective_gradient(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                                        std::span<const double> mu, std::span<const double> precision);
double eta_objective(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                     std::span<const double> mu, std::span<const double> precision);
std::vector<double> eta_gradient(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                                 std::span<const double> mu, std::span<const double> precision);

// mu_d[i] = sum over j < min(|x|, rows of gamma) of x_j gamma[j][i], i < K-1 = gamma.cols.
std::vector<double> prior_mean_from_covariates(std::span<const double> x, const Matrix& gamma);

// Laplace step at `eta` (the caller's optimum). `log_det_term` is subtracted from the bound:
// the engines pass half of ln det Sigma. The full form inverts the Hessian (repaired when it is
// not positive definite); the diagonal form keeps 1 / max(H_aa, 1e-12) on the diagonal.
LaplacePosterior compute_laplace_posterior(std::span<const double> eta, TopicRows rows, const SparseDoc& doc,
                                           std::span<const double> mu, std::span<const double> precision,
                                           double log_det_term, bool diagonal);

// Topic proportions (K = |mu| + 1) of a new document: L-BFGS from eta = 0 (40 iterations,
// tolerances 1e-5), softmax of (eta, 0) with the maximum subtracted. A document without words
// gets softmax([mu, 0]) at once.
std::vector<double> lbfgs_minimize_ctm_eta(TopicRows rows, std::span<const double> mu,
                                           std::span<const double> precision, const SparseDoc& doc);

// Reusable scratch for one document at a time: its topic-word values gathered once for its
// distinct words, so the many evaluations of a minimisation read contiguous memory. One per
// thread; the operations above use a fresh one per call, the engines keep one per worker.
class EtaWorkspace {
 public:
  // With `on`, the prior's quadratic form is taken as (eta - mu)' (P (eta - mu)) from the
  // product the gradient needs (K-1 terms after it) instead of term by term over P's (K-1)^2
  // entries in one running sum: the same value up to rounding, without a sum whose every term
  // waits for the one before. Off by default, which keeps the stored CTM/STM results' bits.
  void set_quadratic_from_product(bool on) { quadratic_from_product_ = on; }
  // Gathers `doc` under the first k rows; valid until the next prepare.
  void prepare(TopicRows rows, const SparseDoc& doc, std::size_t k);
  std::size_t num_distinct() const { return n_; }

  // f(eta); the gradient too when `gradient` is not empty.
  double value_gradient(std::span<const double> eta, std::span<const double> mu,
                        std::span<const double> precision, std::span<double> gradient);
  LaplacePosterior laplace(std::span<const double> eta, std::span<const double> mu,
                           std::span<const double> precision, double log_det_term, bool diagonal);
  // Minimises f from `start` with the E-step's L-BFGS settings (40 iterations, 1e-5).
  std::vector<double> minimize(std::vector<double> start, std::span<const double> mu,
                               std::span<const double> precision);

 private:
  void weights(std::span<const double> eta);                  // w_, z_
  void mixtures(const std::vector<double>& weight);           // s_[i] = sum_k weight_k beta_k,v_i
  double prior_term(std::span<const double> eta, std::span<const double> mu,
                    std::span<const double> precision, bool with_gradient);  // Q; pd_ = P (eta - mu)

  std::size_t n_ = 0, k_ = 0;
  std::vector<double> by_word_;   // n x K
  std::vector<double> by_topic_;  // K x n
  std::vector<double> counts_, sqrt_counts_;
  double total_ = 0.0;
  std::vector<double> w_, s_, acc_, diff_, pd_, theta_, phi_, hessian_, padded_, factor_, inverse_scratch_;
  LbfgsScratch lbfgs_;
  double z_ = 0.0;
  bool quadratic_from_product_ = false;
};

}  // namespace merova
