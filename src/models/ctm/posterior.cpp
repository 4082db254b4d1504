/*
 * Derives document-level answers from fitted logistic-normal parameters. Stored eta means become
 * proportions through a softmax, and the correlations are computed from those proportions.
 * Covariances are rebuilt by running the Laplace step of EtaWorkspace at the stored means, while
 * new documents go through the L-BFGS minimiser with the topics, prior mean and Sigma held fixed.
 * The parallel paths invert Sigma once up front, share the result read-only and let each task
 * write only its own document's slot. Posterior sampling is serial because all documents draw from
 * one random stream.
 */
#include "models/ctm/posterior.hpp"

#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace merova {

Matrix doc_topic_from_eta(const Matrix& eta) {
  Matrix out(eta.rows, eta.cols + 1);
  for (std::size_t d = 0; d < eta.rows; ++d) {
    const std::vector<double> theta = softmax_with_reference(eta.row(d));
    std::copy(theta.begin(), theta.end(), out.row(d).begin());
  }
  return out;
}

Matrix topic_correlation_from_theta(const Matrix& theta) {
  const std::size_t n = theta.rows, k = theta.cols;
  std::vector<double> mean(k, 0.0);
  for (std::size_t d = 0; d < n; ++d)
    for (std::size_t i = 0; i < k; ++i) mean[i] += theta(d, i);
  // Keeps the division defined when there are no rows; the means are then 0 and the result is the
  // identity.
  const double denom = static_cast<double>(std::max<std::size_t>(n, 1));
  for (double& m : mean) m = m / denom;
  Matrix c(k, k, 0.0);
  std::vector<double> centred(k);
  for (std::size_t d = 0; d < n; ++d) {
    for (std::size_t i = 0; i < k; ++i) centred[i] = theta(d, i) - mean[i];
    // The sums of products are not divided by the number of documents, since that factor would
    // cancel in the correlation.
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) c(i, j) += centred[i] * centred[j];
  }
  Matrix r(k, k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const double prod = c(i, i) * c(j, j);
      // A topic with the same proportion everywhere has c(i, i) = 0, and the fallback avoids 0 /
      // 0. Otherwise, variances of 4 and 9 with a cross sum of 3 give 3 / 6 = 0.5.
      r(i, j) = prod > 0.0 ? c(i, j) / std::sqrt(prod) : (i == j ? 1.0 : 0.0);
    }
  return r;
}

Matrix topic_correlation_from_theta(const CtmFitResult& fit) {
  ensure(fit.eta_mean.cols + 1 == fit.num_topics || fit.eta_mean.rows == 0, "correlation: eta means are not K-1 wide");
  Matrix theta = doc_topic_from_eta(fit.eta_mean);
  // An eta matrix without rows may have any width, so it is replaced by an empty one K wide to
  // make the result K x K.
  if (theta.rows == 0) theta = Matrix(0, fit.num_topics);
  return topic_correlation_from_theta(theta);
}

namespace {

// Checks everything the per-document work indexes, before any worker starts. For num_topics = 0
// the subtraction wraps, but the next check rejects that before k1 is used. Groups are examined
// only when per-group rows are given, because doc_nu ignores them otherwise.
void check_eta_cov_inputs(const EtaCovInputs& in, std::size_t num_docs) {
  const std::size_t k1 = in.num_topics - 1;
  ensure(in.num_topics >= 2, "eta covariance: at least 2 topics");
  ensure(in.eta_mean != nullptr && in.eta_mean->rows >= num_docs && in.eta_mean->cols == k1,
         "eta covariance: fewer eta means than documents, or of the wrong width");
  ensure(in.mu.size() >= k1 && in.sigma.size() >= k1 * k1, "eta covariance: mu or sigma too short");
  if (in.topic_word_by_group != nullptr) {
    ensure(in.doc_groups.size() >= num_docs, "eta covariance: a group for every document");
    for (std::size_t d = 0; d < num_docs; ++d)
      ensure(in.doc_groups[d] < in.topic_word_by_group->d0, "eta covariance: group index out of range");
  }
}

// Runs the full Laplace step and keeps only nu. half_log_det enters just the bound, which is
// dropped, so it has no effect on the returned covariance.
std::vector<double> doc_nu(EtaWorkspace& ws, std::size_t d, const EtaCovInputs& in, std::span<const SparseDoc> docs,
                           std::span<const double> precision, double half_log_det) {
  const TopicRows rows =
      in.topic_word_by_group != nullptr ? group_topic_rows(*in.topic_word_by_group, in.doc_groups[d]) : in.topic_word;
  ws.prepare(rows, docs[d], in.num_topics);
  return ws.laplace(in.eta_mean->row(d), in.mu, precision, half_log_det, in.diagonal).nu;
}

}  // namespace

std::vector<double> recompute_doc_eta_cov(std::size_t d, const EtaCovInputs& in, std::span<const SparseDoc> docs,
                                          std::span<const double> precision, double half_log_det) {
  ensure(d < docs.size(), "eta covariance: document index out of range");
  // Validates the inputs for all documents, not only d, so with groups each call costs a pass over
  // the corpus. For many documents the parallel version checks once.
  check_eta_cov_inputs(in, docs.size());
  EtaWorkspace ws;
  return doc_nu(ws, d, in, docs, precision, half_log_det);
}

std::vector<float> recompute_eta_cov_parallel(const EtaCovInputs& in, std::span<const SparseDoc> docs,
                                              Progress& progress, int num_threads) {
  check_eta_cov_inputs(in, docs.size());
  const std::size_t k1 = in.num_topics - 1, d_count = docs.size();
  std::vector<float> out(checked_size("eta covariances", {d_count, k1, k1}), 0.0f);
  // Every document shares the same Sigma, so its inverse is computed once here and only read by
  // the workers.
  const InverseLogdet inv = spd_inverse_logdet(in.sigma.first(k1 * k1), k1);
  PollBudget polls(progress);
  parallel_for_polled(
      d_count, polls,
      [&](std::size_t d, int, PollBudget& budget) {
        // Estimates the Hessian work: each distinct word contributes about K (K-1) operations.
        // With 100 distinct words and K = 20 this is 119 * 20 * 19 + 1 = 45221.
        budget.spend((docs[d].ids.size() + k1) * in.num_topics * k1 + 1);
        // One workspace per thread keeps its buffers between documents; doc_nu calls prepare each
        // time, so nothing of the previous document is reused.
        thread_local EtaWorkspace ws;
        const std::vector<double> nu = doc_nu(ws, d, in, docs, inv.inverse, inv.half_logdet);
        // Document d owns the block of k1 * k1 values starting at d * k1 * k1, so the workers
        // never write to the same element and need no lock.
        for (std::size_t e = 0; e < k1 * k1; ++e) out[d * k1 * k1 + e] = static_cast<float>(nu[e]);
      },
      num_threads);
  return out;
}

// Prefers the parameters of the last E-step, as the eta means were found under those, and falls
// back to the final ones where they are absent. Per-group rows are used only if the fit has
// document groups; without any such array the shared topic rows serve all documents. The inputs
// only borrow from the fit, which must stay unchanged during the call.
std::vector<float> recompute_eta_cov_parallel(const CtmFitResult& fit, std::span<const SparseDoc> docs,
                                              Progress& progress, int num_threads) {
  EtaCovInputs in;
  in.num_topics = fit.num_topics;
  in.topic_word = fit.topic_word_estep.rows > 0 ? TopicRows(fit.topic_word_estep) : TopicRows(fit.topic_word);
  if (!fit.doc_groups.empty()) {
    in.doc_groups = fit.doc_groups;
    if (fit.topic_word_by_group_estep)
      in.topic_word_by_group = &*fit.topic_word_by_group_estep;
    else if (fit.topic_word_by_group)
      in.topic_word_by_group = &*fit.topic_word_by_group;
  }
  in.mu = fit.mu;
  in.sigma = fit.sigma_estep.empty() ? std::span<const double>(fit.sigma) : std::span<const double>(fit.sigma_estep);
  in.eta_mean = &fit.eta_mean;
  in.diagonal = fit.diagonal;
  return recompute_eta_cov_parallel(in, docs, progress, num_threads);
}

// Averages softmax(lambda + L z) over the draws, where L L' is the document's covariance and z is
// standard normal. The generator runs on from one document to the next, so changing the order of
// documents or the number of draws changes the values of later rows.
Matrix sample_posterior_doc_topic(const Matrix& eta_mean, std::span<const float> eta_cov, std::size_t num_topics,
                                  std::uint64_t draws, std::uint64_t seed, Progress& progress) {
  const std::size_t c = eta_mean.cols, d_count = eta_mean.rows;
  ensure(draws >= 1, "posterior draws: at least one draw");
  ensure(num_topics >= 1 && c + 1 <= num_topics, "posterior draws: more eta components than K-1");
  // Dividing the size avoids forming d_count * c * c, which could overflow. With c = 0 no
  // covariance is needed and the check passes.
  ensure(eta_cov.size() / std::max<std::size_t>(c * c, 1) >= d_count || c == 0,
         "posterior draws: fewer covariances than eta means");
  Matrix out(d_count, num_topics, 0.0);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  const double share = 1.0 / static_cast<double>(draws);
  std::vector<double> cov(c * c);
  std::vector<double> z(c), y(num_topics), e(num_topics);
  PollBudget polls(progress);
  for (std::size_t d = 0; d < d_count; ++d) {
    for (std::size_t i = 0; i < c * c; ++i) cov[i] = static_cast<double>(eta_cov[d * c * c + i]);
    // One factor serves all draws of the document. The jittered version is used because narrowing
    // to 32 bits can cost a nearly singular covariance its positive definiteness.
    const std::vector<double> l = cholesky_jittered(cov, c);
    const auto lambda = eta_mean.row(d);
    auto row = out.row(d);
    for (std::uint64_t s = 0; s < draws; ++s) {
      polls.spend(c * c + num_topics + 1);
      for (std::size_t i = 0; i < c; ++i) z[i] = sample_normal(rng);
      // Components from c onwards stay 0, which covers the reference topic and any further topics
      // when c is below K - 1.
      std::fill(y.begin(), y.end(), 0.0);
      // Starting at 0 includes the reference component in the maximum. For y = (1000, 0) the shift
      // is 1000 and the exponentials are exp(0) = 1 and exp(-1000), which underflows to 0, rather
      // than an infinity.
      double m = 0.0;
      for (std::size_t i = 0; i < c; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j <= i; ++j) v += l[i * c + j] * z[j];
        y[i] = lambda[i] + v;
        if (y[i] > m) m = y[i];
      }
      double total = 0.0;
      for (std::size_t k = 0; k < num_topics; ++k) {
        e[k] = std::exp(y[k] - m);
        total += e[k];
      }
      // Each draw sums to 1 and is weighted by 1 / draws, so the finished row also sums to 1 up to
      // rounding.
      for (std::size_t k = 0; k < num_topics; ++k) row[k] += (e[k] / total) * share;
    }
  }
  return out;
}

namespace {

// Sigma^-1 for new documents: directly, else after the diagonal-dominance repair, else with
// growing jitter.
std::vector<double> transform_precision(std::span<const double> sigma, std::size_t k1) {
  ensure(sigma.size() >= k1 * k1, "transform: sigma smaller than (K-1)^2");
  const std::span<const double> s = sigma.first(k1 * k1);
  std::optional<std::vector<double>> precision = spd_inverse(s, k1);
  if (!precision) {
    // The repair works in place, so it gets a copy; the caller's sigma is a read-only view.
    std::vector<double> repaired(s.begin(), s.end());
    make_diagonally_dominant(repaired, k1);
    precision = spd_inverse(repaired, k1);
    if (!precision) precision = spd_inverse_jittered(repaired, k1);
  }
  return std::move(*precision);
}

// Each document's proportions, its prior mean from `mean_of(d)`.
template <class MeanOf>
Matrix transform_docs(TopicRows topic_word, std::size_t k1, std::span<const double> sigma,
                      std::span<const std::vector<std::uint32_t>> docs, Progress& progress, int num_threads,
                      MeanOf mean_of) {
  // K comes from the width of the prior mean, and extra topic-word rows are ignored. mean_of is
  // called from the worker threads, so it must only read shared data.
  const std::size_t k = k1 + 1;
  ensure(topic_word.num_topics >= k, "transform: fewer topic-word rows than topics");
  const std::vector<double> precision = transform_precision(sigma, k1);
  Matrix out(checked_size("transform documents", {docs.size()}), k, 0.0);
  PollBudget polls(progress);
  parallel_for_polled(
      docs.size(), polls,
      [&](std::size_t d, int, PollBudget& budget) {
        const SparseDoc doc = sparse_doc_from_tokens(docs[d]);
        // Scales with the distinct words times K; the added 1 gives a document without words a
        // cost too.
        budget.spend((doc.ids.size() + 1) * k * kMinimiserPollUnits);
        const std::vector<double> theta = lbfgs_minimize_ctm_eta(topic_word, mean_of(d), precision, doc);
        std::copy(theta.begin(), theta.end(), out.row(d).begin());
      },
      num_threads);
  return out;
}

}  // namespace

Matrix transform_docs_parallel(TopicRows topic_word, std::span<const double> mu, std::span<const double> sigma,
                               std::span<const std::vector<std::uint32_t>> docs, Progress& progress,
                               int num_threads) {
  // The lambda hands every document the same view of mu, so new documents share one prior mean.
  return transform_docs(topic_word, mu.size(), sigma, docs, progress, num_threads,
                        [mu](std::size_t) { return mu; });
}

Matrix transform_docs_parallel(TopicRows topic_word, const Matrix& prior_means, std::span<const double> sigma,
                               std::span<const std::vector<std::uint32_t>> docs, Progress& progress,
                               int num_threads) {
  // Row d is read for document d without further checks, so the counts have to match exactly.
  ensure(prior_means.rows == docs.size(), "transform: one prior mean per document");
  return transform_docs(topic_word, prior_means.cols, sigma, docs, progress, num_threads,
                        [&prior_means](std::size_t d) { return prior_means.row(d); });
}

}  // namespace merova
