// Online variational Bayes for LDA: the fitted state, the per-document E-step, the minibatch
// update of the topic-word parameters lambda with its decaying step size, and the two terms
// of the evidence lower bound.
//
//   ExpectedLogTopicWord e = expected_log_topic_word(fit.lambda);
//   std::vector<double> gamma = estep_online_lda(doc, fit.alpha, e.exp_elog, fit.inner_iters,
//                                                fit.mean_change_tol, nullptr, nullptr);
//   OnlineMinibatch r = update_online_lambda(fit, docs);   // lambda and updates change
//
// Notation: K topics, V words, B documents in a minibatch; psi is `digamma` (upward recurrence
// to x >= 6, then the asymptotic series), lnG is `ln_gamma_stirling10`. Sums over topics run
// k = 0 .. K-1, over words in ascending word id, over documents in minibatch order. The
// E-steps of a minibatch's documents run on a team (each into its own slot) and their
// expected counts and bounds are added in minibatch order afterwards, so every result is
// bit-identical for any thread count. `num_threads` 0 means the process default.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"

namespace merova {

// The settings of the updates, with their defaults: the constructor's (OnlineLdaSettings) and
// those a fit runs with and keeps (OnlineLdaFit).
struct OnlineStepSettings {
  double beta = 0.01;
  double tau = 1.0;
  double kappa = 0.7;
  std::uint64_t batch_size = 256;
  std::uint64_t inner_iters = 100;
  double mean_change_tol = 1e-3;

  bool operator==(const OnlineStepSettings&) const = default;
};

// What an OnlineLDA fit leaves (and a partial_fit moves on).
struct OnlineLdaFit : OnlineStepSettings {
  std::vector<double> alpha;  // K document-topic prior entries
  Matrix lambda;              // K x V variational topic-word parameters
  Matrix topic_word;          // K x V: lambda rows normalised (refresh_topic_word)
  Matrix doc_topic;           // D x K proportions of the training documents
  std::vector<std::uint64_t> doc_lengths;  // tokens behind each doc_topic row
  std::vector<std::pair<std::uint64_t, double>> fit_history;  // (pass, ELBO), passes from 1
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  double total_docs = 1.0;  // the corpus size a minibatch is scaled up to
  std::uint64_t updates = 0;
  bool converged = false;

  bool operator==(const OnlineLdaFit&) const = default;
};

// Elog_kw = psi(lambda_kw) - psi(sum_w lambda_kw) and its elementwise exp, K x V each.
struct ExpectedLogTopicWord {
  Matrix elog;
  Matrix exp_elog;
};
ExpectedLogTopicWord expected_log_topic_word(const Matrix& lambda, std::int64_t num_threads = 0);

// The E-step of one document against fixed topics expElog (K x V): gamma starts at 1, then
// at most `inner_iters` rounds of
//   gamma_k = alpha_k + expElogtheta_k * sum_n (c_n / z_n) expElog_{k,w_n},
//   z_n = sum_k expElogtheta_k expElog_{k,w_n} + 1e-100,
// stopping once the mean absolute change of gamma is below `mean_change_tol` (strictly; a
// NaN change never stops). With `expected_counts` (K x V) it adds
// expElogtheta_k * c_n / z_n at (k, w_n); with `word_bound` it adds sum_n c_n ln z_n (for a
// document with words). Returns gamma, each entry >= alpha_k.
std::vector<double> estep_online_lda(const SparseDoc& doc, std::span<const double> alpha, const Matrix& exp_elog,
                                     std::uint64_t inner_iters, double mean_change_tol, Matrix* expected_counts,
                                     double* word_bound);

// The document part of the bound: word_bound + sum_k [lnG(gamma_k) - lnG(alpha_k)
// + (alpha_k - gamma_k) Elogtheta_k] + lnG(sum alpha) - lnG(sum gamma).
double document_bound_term(std::span<const double> gamma, std::span<const double> alpha, double word_bound);

struct OnlineMinibatch {
  double bound = 0.0;  // sum of the documents' bound terms, against lambda before the update
  Matrix gammas;       // B x K, in minibatch order
};

// One stochastic update with the B documents in the order given: the E-steps against the
// expected weights of the current lambda, then updates + 1, rho = (updates + tau)^-kappa and
//   lambda_kw = (S_kw expElog_kw (total_docs / max(B, 1)) + beta) rho + lambda_kw (1 - rho),
// S the minibatch's expected counts. `topic_word` is left as it was.
// The E-steps poll `progress` from the calling thread (a stop throws out, `fit` unchanged).
OnlineMinibatch update_online_lambda(OnlineLdaFit& fit, std::span<const SparseDoc* const> docs, Progress& progress,
                                     std::int64_t num_threads = 0);

// What a run of updates keeps between them: psi of each lambda row's sum, and the expected
// weights exp(Elog) (K x V) filled in only the columns of the words the current minibatch
// holds, which are all its E-steps and its step read. An update thus evaluates K x (its
// distinct words) digammas instead of K x V, with the same values.
struct OnlineWeights {
  std::vector<double> psi_total;     // K: psi(sum_w lambda_kw) of the current lambda
  Matrix exp_elog;                   // K x V, valid in the current minibatch's columns
  std::vector<std::uint8_t> marked;  // V, scratch of the distinct-word pass
};
OnlineWeights online_weights(const Matrix& lambda);

// update_online_lambda with the weights of the current lambda, left describing the updated one;
// the E-steps spend their work on `polls` (a stop throws out before `fit` changes).
OnlineMinibatch update_online_lambda_with(OnlineLdaFit& fit, std::span<const SparseDoc* const> docs,
                                          OnlineWeights& weights, PollBudget& polls, std::int64_t num_threads);

// The topic part of the bound, from lambda and the Elog of that lambda:
//   sum_k (sum_w [lnG(lambda_kw) - lnG(beta) + (beta - lambda_kw) Elog_kw] + lnG(V beta)
//          - lnG(sum_w lambda_kw)).
double topic_bound_term(const Matrix& lambda, const Matrix& elog, double beta, std::uint64_t vocab_size,
                        std::int64_t num_threads = 0);

// topic_word = each lambda row divided by its sum, or 1/V throughout where the sum is not > 0.
void refresh_topic_word(OnlineLdaFit& fit);

// v / sum(v) when the sum is > 0, else 1/n in every entry.
std::vector<double> normalize_or_uniform(std::span<const double> v);

// Topic proportions (one row per document, normalize_or_uniform of its gamma) of documents
// against the fitted lambda, without touching the fit; a team runs the documents, and the
// calling thread polls `progress` as it goes.
Matrix online_doc_topics(const OnlineLdaFit& fit, std::span<const SparseDoc> docs, Progress& progress,
                         std::int64_t num_threads = 0);

}  // namespace merova
