/*
 * Fits the topic model from minibatches, blending each one's estimate into running values instead
 * of recomputing them from the whole corpus. The state is lambda, the topic-word pseudo-counts
 * whose normalised rows are topic_word, together with mu and second, from which sigma is rebuilt
 * after every minibatch. estep_in_order runs the documents against fixed globals, and fit_ctm_svi
 * merges the records, takes the step and stores each posterior mean in eta_mean as the document's
 * next starting point. A closing pass recomputes all posteriors under the final globals, which it
 * does not change.
 */
#include "models/ctm/fit_svi.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "core/base/checks.hpp"
#include "core/base/convergence.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/shuffle.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"

namespace merova {

namespace {

// Teams only for loops with enough work to share: `work` in units of about one flop for the
// merges and updates, of a few hundred for the documents' E-steps (K^2 each).
constexpr double kEstepTeamWork = 4096.0;

// The E-step of the documents `ids`, in that order, against fixed globals, each from its
// current eta mean; one record per document (those without words included), in order.
std::vector<DocEtaPosterior> estep_in_order(std::span<const std::size_t> ids, std::span<const SparseDoc> docs,
                                            TopicRows rows, std::span<const double> mu, const InverseLogdet& inv,
                                            bool diagonal, const Matrix& eta_mean, int num_threads) {
  std::vector<DocEtaPosterior> out(ids.size());
  parallel_for(
      ids.size(),
      [&](std::size_t i) {
        // One workspace per thread, reused from document to document.
        thread_local EtaWorkspace ws;
        const auto warm = eta_mean.row(ids[i]);
        // The warm start is copied, and eta_mean is only read in this loop; the caller writes the
        // new means back after all tasks have finished.
        out[i] = estep_doc_ctm(ws, docs[ids[i]], rows, mu, inv.inverse, inv.half_logdet, diagonal,
                               std::vector<double>(warm.begin(), warm.end()));
        out[i].index = i;
      },
      num_threads);
  return out;
}

// The identity order shuffled afresh (Fisher-Yates from the back; nothing drawn for D < 2).
void shuffle_order(std::vector<std::size_t>& perm, ChaCha8& rng) {
  // Resetting to the identity makes an epoch's order depend on the state of rng alone, not on the
  // previous permutation.
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  shuffle_in_place(perm, rng);
}

}  // namespace

CtmFitResult fit_ctm_svi(std::span<const std::vector<std::uint32_t>> documents, const CtmSviOptions& o,
                         ChaCha8& rng, Progress& progress) {
  ensure(o.num_topics >= 2, "SVI needs at least 2 topics");
  ensure(!documents.empty(), "SVI needs at least one document");
  const std::size_t K = o.num_topics, V = o.num_words, D = documents.size(), K1 = K - 1;
  checked_size("topic-word statistics", {K, V});
  checked_size("eta means", {D, K1});
  const std::size_t cov_values = o.keep_eta_cov ? checked_size("eta covariances", {D, K1, K1}) : 0;
  check_ctm_fit_memory(K, 1, V, D, o.keep_eta_cov);

  const std::vector<SparseDoc> docs = sparse_docs_of(documents, V, o.num_threads);

  auto [topic_word, initialization] = initial_topic_word(documents, K, V, o.init_spectral, std::nullopt,
                                                         o.spectral_projection_threshold, rng, progress);
  std::vector<double> mu(K1, 0.0), sigma(K1 * K1, 0.0);
  for (std::size_t i = 0; i < K1; ++i) sigma[i * K1 + i] = 1.0;
  // Equals sigma because mu is zero, so the relation sigma = second - mu mu' holds from the start.
  std::vector<double> second = sigma;  // running corpus average of E[eta eta']
  Matrix eta_mean(D, K1, 0.0);

  double tokens = 0.0;
  for (const SparseDoc& doc : docs)
    for (double c : doc.counts) tokens += c;
  // A corpus without tokens would otherwise give per_topic = 0 and discard the starting rows.
  if (tokens < 1.0) tokens = 1.0;
  const double per_topic = tokens / static_cast<double>(K);
  Matrix lambda(K, V);
  // Gives lambda the weight of a full corpus, the scale minibatch counts are raised to below. With
  // 1,000,000 tokens and K = 50, a row that sums to 1 becomes one that sums to about 20,000.
  for (std::size_t e = 0; e < lambda.data.size(); ++e) lambda.data[e] = topic_word.data[e] * per_topic + 1e-8;

  // Stays between 1 and D, so the minibatch loop advances; the minimum is taken in 64 bits before
  // the cast.
  const std::size_t b = o.batch_size == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(o.batch_size, D));
  std::vector<std::size_t> perm(D);
  Matrix stats(K, V);
  std::vector<double> eta_sum(K1), nu_sum(K1 * K1), outer(K1 * K1);
  std::vector<double> bound_history;
  bool converged = false;
  // Counts minibatches across epochs without a reset, so the step size goes on shrinking.
  std::uint64_t t = 0;
  PollBudget budget(progress, 4096);

  for (std::uint64_t epoch = 0; epoch < o.iters; ++epoch) {
    progress.poll();
    shuffle_order(perm, rng);
    double epoch_bound = 0.0;
    for (std::size_t start = 0; start < D; start += b) {
      const std::size_t B = std::min(b, D - start);
      ++t;
      // Since t starts at 1 and tau and kappa are not negative, rho lies in (0, 1]. The defaults
      // give 65^-0.7, about 0.054, for the first minibatch; tau = 0 gives 1, which replaces the
      // starting values outright.
      const double rho = std::pow(static_cast<double>(t) + o.tau, -o.kappa);
      // Sigma changes with each minibatch, so its inverse cannot be carried over.
      const InverseLogdet inv = spd_inverse_logdet(sigma, K1);
      std::fill(eta_sum.begin(), eta_sum.end(), 0.0);
      std::fill(nu_sum.begin(), nu_sum.end(), 0.0);
      std::fill(outer.begin(), outer.end(), 0.0);

      const std::span<const std::size_t> ids = std::span<const std::size_t>(perm).subspan(start, B);
      const std::vector<DocEtaPosterior> records =
          estep_in_order(ids, docs, topic_word, mu, inv, o.diagonal, eta_mean, thread_request(o.num_threads, static_cast<double>(B * K * K), kEstepTeamWork));
      // Every sum runs over the minibatch in order; teams split the outputs only.
      for (std::size_t i = 0; i < B; ++i) {
        const DocEtaPosterior& r = records[i];
        for (std::size_t a = 0; a < K1; ++a) eta_sum[a] += r.lambda[a];
        for (std::size_t e = 0; e < K1 * K1; ++e) nu_sum[e] += r.nu[e];
        // A document occurs once in perm, so its row is written once per epoch.
        std::copy(r.lambda.begin(), r.lambda.end(), eta_mean.row(ids[i]).begin());
        epoch_bound += r.bound;
        // The products of the means plus the covariances in nu_sum make up the second moment that
        // second tracks.
        for (std::size_t a = 0; a < K1; ++a)
          for (std::size_t c = 0; c < K1; ++c) outer[a * K1 + c] += r.lambda[a] * r.lambda[c];
      }

      // Topic-word step, one topic row at a time: the minibatch's expected counts, then lambda
      // moves towards them scaled to the whole corpus.
      const double scale = static_cast<double>(D) / static_cast<double>(B);
      if (V > 0)
        parallel_for(
            K,
            [&](std::size_t k) {
              const auto s = stats.row(k);
              std::fill(s.begin(), s.end(), 1e-8);
              // Tasks split by topic and the documents are visited in minibatch order, so no two
              // tasks share a row. A document with no phi columns adds nothing.
              for (std::size_t i = 0; i < B; ++i) {
                const SparseDoc& doc = docs[ids[i]];
                const double* phi = records[i].phi.data.data() + k * records[i].phi.cols;
                for (std::size_t j = 0; j < records[i].phi.cols; ++j) s[doc.ids[j]] += phi[j];
              }
              auto l = lambda.row(k);
              double total = 0.0;
              for (std::size_t w = 0; w < V; ++w) {
                // The 1e-8 floor is taken off before scaling and put back after, so it is not
                // multiplied. A count of 2, scale 10, old value 30 and rho 0.1 give 0.1 * 20 + 0.9
                // * 30 = 29.
                l[w] = (scale * (s[w] - 1e-8) + 1e-8) * rho + l[w] * (1.0 - rho);
                total += l[w];
              }
              auto out = topic_word.row(k);
              for (std::size_t w = 0; w < V; ++w) out[w] = l[w] / total;
            },
            thread_request(o.num_threads, static_cast<double>(K * V + B * K * 64)));

      // Prior step, with the new mean.
      const double bf = static_cast<double>(B);
      // mu has to move before sigma is rebuilt, and with the same rho as second; unequal steps
      // could leave a difference that is not a covariance.
      for (std::size_t a = 0; a < K1; ++a) mu[a] = (eta_sum[a] / bf) * rho + mu[a] * (1.0 - rho);
      for (std::size_t e = 0; e < K1 * K1; ++e) second[e] = second[e] * (1.0 - rho) + ((nu_sum[e] + outer[e]) / bf) * rho;
      for (std::size_t a = 0; a < K1; ++a)
        for (std::size_t c = 0; c < K1; ++c) {
          double& s = sigma[a * K1 + c];
          // With K1 = 1, mu = 0, second = 1, rho = 0.5 and one document of mean 2 and variance
          // 0.5, mu becomes 1, second 2.75 and sigma 1.75.
          s = second[a * K1 + c] - mu[a] * mu[c];
          // Shrinkage acts on the rebuilt sigma and leaves second alone, so it does not compound
          // over minibatches. A value of 0.25 turns 0.4 into 0.3.
          if (o.sigma_shrink > 0.0 && a != c) s *= 1.0 - o.sigma_shrink;
        }
      budget.spend(B);
    }

    bound_history.push_back(epoch_bound);
    progress.report(epoch + 1, o.iters, {{"ll", epoch_bound}});
    // Reads the history, so the epoch's bound must already be appended.
    if (trace_converged(bound_history, o.convergence_tol, std::identity{}, {.floor = 1e-10})) {
      progress.report(epoch + 1, epoch + 1, {{"ll", epoch_bound}});
      converged = true;
      break;
    }
  }

  // Final pass: every document from its eta mean under the final globals.
  const InverseLogdet inv = spd_inverse_logdet(sigma, K1);
  std::vector<float> eta_cov(cov_values, 0.0f);
  std::vector<std::size_t> order(D);
  // Corpus order makes record i of a chunk belong to document start + i.
  std::iota(order.begin(), order.end(), std::size_t{0});
  double last_bound = 0.0;
  const std::size_t chunk = ctm_estep_chunk_size(K, D);
  for (std::size_t start = 0; start < D; start += chunk) {
    progress.poll();
    const std::size_t len = std::min(chunk, D - start);
    const std::vector<DocEtaPosterior> records =
        estep_in_order(std::span<const std::size_t>(order).subspan(start, len), docs, topic_word, mu, inv,
                       o.diagonal, eta_mean, thread_request(o.num_threads, static_cast<double>(len * K * K), kEstepTeamWork));
    for (std::size_t i = 0; i < len; ++i) {
      const DocEtaPosterior& r = records[i];
      std::copy(r.lambda.begin(), r.lambda.end(), eta_mean.row(start + i).begin());
      if (o.keep_eta_cov)
        for (std::size_t e = 0; e < K1 * K1; ++e) eta_cov[(start + i) * K1 * K1 + e] = static_cast<float>(r.nu[e]);
      last_bound += r.bound;
    }
  }

  CtmFitResult result;
  // Copied before the moves below empty the sources. They equal the returned globals because the
  // final pass was the last E-step.
  result.topic_word_estep = topic_word;
  result.sigma_estep = sigma;
  result.topic_word = std::move(topic_word);
  result.mu = std::move(mu);
  result.sigma = std::move(sigma);
  result.eta_mean = std::move(eta_mean);
  if (o.keep_eta_cov) result.eta_cov = WidenedArray3F32(Array3F32{D, K1, K1, std::move(eta_cov)});
  result.iterations = bound_history.size();
  result.bound_history = std::move(bound_history);
  result.initialization = std::move(initialization);
  result.num_topics = K;
  result.num_words = V;
  result.num_groups = 1;
  result.last_bound = last_bound;
  result.converged = converged;
  result.diagonal = o.diagonal;
  return result;
}

}  // namespace merova
