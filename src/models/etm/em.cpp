/*
 * Alternates between posteriors of the documents and updates of the parameters they share. Each
 * iteration inverts sigma, runs the E-step in chunks that add into counts, lambda_sum and nu_sum,
 * and then rebuilds mu, sigma and the topic embeddings from those sums. topic_word is derived from
 * the embeddings, so it is recomputed after each change to them. The embedding objective reads
 * counts through a pointer and reuses one scratch across evaluations, so counts and their totals
 * must be final before the minimiser starts.
 */
#include "models/etm/em.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/neural/products.hpp"

namespace merova {

// Only the bound is compared by its bits. The vectors use ordinary double equality, so a NaN in
// mu, sigma or fit_history makes a fit unequal even to itself.
bool EtmEmFit::operator==(const EtmEmFit& o) const {
  return topic_word == o.topic_word && topic_embeddings == o.topic_embeddings && mu == o.mu && sigma == o.sigma &&
         eta_mean == o.eta_mean && fit_history == o.fit_history && std::bit_cast<std::uint64_t>(bound) == std::bit_cast<std::uint64_t>(o.bound) &&
         iterations_run == o.iterations_run && converged == o.converged;
}

Matrix etm_anchor_embeddings(const Matrix& word_embeddings, std::size_t num_topics, ChaCha8& rng) {
  const std::size_t v = word_embeddings.rows, e = word_embeddings.cols;
  std::vector<std::size_t> perm(v);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  for (std::size_t i = 0; i < std::min(num_topics, v); ++i) {
    // Position i swaps with a position in i ... V-1: for V = 5 and i = 2 the step is 0, 1 or 2.
    // The clamp on the next line keeps j inside the array should the product reach V - i.
    const std::uint64_t step = saturating_u64(static_cast<double>(v - i) * uniform01(rng));
    const std::size_t j = step > v - 1 - i ? v - 1 : i + static_cast<std::size_t>(step);
    std::swap(perm[i], perm[j]);
  }
  Matrix alpha(num_topics, e, 0.0);
  if (v == 0) return alpha;
  for (std::size_t k = 0; k < num_topics; ++k) {
    // With more topics than words the anchors repeat in turn, and the jitter is then what sets
    // topics with the same anchor apart.
    const auto anchor = word_embeddings.row(perm[k % v]);
    for (std::size_t c = 0; c < e; ++c) alpha(k, c) = anchor[c] + (uniform01(rng) - 0.5) * 0.01;
  }
  return alpha;
}

EtmPriorPrecision etm_prior_precision(std::span<const double> sigma, std::size_t k1, const char* failure) {
  const std::span<const double> s = sigma.first(k1 * k1);
  EtmPriorPrecision out;
  std::optional<std::vector<double>> inverse = spd_inverse(s, k1);
  if (!inverse) {
    // The repair works on a copy, so the caller's sigma is not changed by it.
    std::vector<double> repaired(s.begin(), s.end());
    make_diagonally_dominant(repaired, k1);
    inverse = spd_inverse(repaired, k1);
    if (!inverse && failure != nullptr) throw_runtime_error(failure);
    if (!inverse)
      throw_runtime_error(
          "ETM: the prior covariance has no Cholesky factor even after the diagonal-dominance repair (a "
          "sigma_shrink above 1 flips the sign of its correlations; use a value in [0, 1])");
  }
  out.precision = std::move(*inverse);
  // The determinant is the squared product of the factor's diagonal, so half its logarithm is the
  // plain sum of logs: diag(4, 9) has factor diag(2, 3) and gives ln 6, half of ln 36.
  if (const std::optional<std::vector<double>> factor = cholesky(s, k1)) out.half_log_det = sum_log_diagonal(*factor, k1);
  return out;
}

double etm_alpha_objective(std::span<const double> x, std::span<double> gradient, const EtmAlphaProblem& p,
                           EtmAlphaScratch& scratch) {
  const Matrix& rho = *p.word_embeddings;
  const Matrix& n = *p.counts;
  const std::size_t k = n.rows, v = rho.rows, e = rho.cols;
  ensure(x.size() == k * e && gradient.size() == x.size() && n.cols == v && p.totals.size() >= k,
         "topic-embedding objective: shapes disagree");
  embedding_logits_into(rho, x.data(), k, e, e, scratch.logits, p.num_threads);
  shape_buffer(scratch.weights, k, v);
  scratch.row_sums.assign(k, 0.0);
  // Per topic: u = l - z, the row's share of the log-likelihood sum n u, and the weights
  // n - N_k exp(u) of the gradient's product.
  team_for(
      k, 24 * v,
      [&](std::size_t t) {
        const auto l = scratch.logits.row(t);
        // Subtracting z in log space turns logits into log-probabilities. Two equal logits of 0
        // give u = -0.69 each; with counts 3 and 1, so a total of 4, the weights are 3 - 2 = 1 and
        // 1 - 2 = -1, which pushes the topic towards the first word.
        const double z = row_log_normaliser(l);
        const double* counts = n.data.data() + t * v;
        double* w = scratch.weights.data.data() + t * v;
        double s = 0.0;
        for (std::size_t i = 0; i < v; ++i) {
          const double u = l[i] - z;
          w[i] = counts[i] - std::exp(u) * p.totals[t];
          s += counts[i] * u;
        }
        scratch.row_sums[t] = s;
      },
      p.num_threads);
  // The gradient of the log-likelihood, topic block k: sum_v rho_v (n_kv - N_k beta_kv).
  neural_gemm(Trans::No, Trans::No, k, e, v, scratch.weights.data.data(), std::max<std::size_t>(v, 1),
              rho.data.data(), std::max<std::size_t>(e, 1), 0.0, gradient.data(), std::max<std::size_t>(e, 1),
              p.num_threads);
  // The rows are summed here in topic order, not inside the team, so the rounding does not depend
  // on which thread finished first.
  double total = 0.0;
  for (double s : scratch.row_sums) total += s;
  // Until this loop `gradient` holds the log-likelihood's slope. The penalty is subtracted and the
  // sign flipped, for both slope and value, because the caller minimises.
  for (std::size_t i = 0; i < x.size(); ++i) {
    gradient[i] = -(gradient[i] - p.precision * x[i]);
    total += (p.precision * -0.5 * x[i]) * x[i];
  }
  return -total;
}

namespace {

// The rows of the documents that have words, their count, and the residuals of their eta
// means against mu (D_w x (K-1)).
Matrix residuals_of(const Matrix& eta_mean, std::span<const std::size_t> with_words, std::span<const double> mu) {
  // Row i belongs to document with_words[i], not to document i.
  const std::size_t k1 = eta_mean.cols;
  Matrix r(with_words.size(), k1);
  for (std::size_t i = 0; i < with_words.size(); ++i) {
    const auto row = eta_mean.row(with_words[i]);
    for (std::size_t j = 0; j < k1; ++j) r(i, j) = row[j] - mu[j];
  }
  return r;
}

// The E-step's team for a chunk: the calling thread alone when the chunk holds too little
// work to share out (a team costs far more than that on a busy machine). A document's
// minimisation makes at most 40 steps of about K n_d + (K-1)^2 each.
int estep_threads(std::span<const SparseDoc> part, std::size_t k, int requested) {
  // With K = 10 and 50 distinct words, a document counts as 40 * (500 + 100) = 24000 units of
  // work.
  double work = 0;
  for (const SparseDoc& d : part)
    if (!d.ids.empty()) work += 40.0 * static_cast<double>(k * d.ids.size() + k * k);
  return thread_request(requested, work, kMinStepTeamWork);
}

}  // namespace

EtmEmFit fit_etm_em(std::span<const std::vector<std::uint32_t>> documents, const Matrix& rho,
                    const EtmEmOptions& o, ChaCha8& rng, Progress& progress) {
  const std::size_t K = o.num_topics, V = rho.rows, D = documents.size();
  ensure(K >= 2 && V >= K, "ETM's EM needs 2 <= K <= V");
  const std::size_t K1 = K - 1;
  MemoryPlan plan;
  plan.add("num_topics", {K, V}, 4 * sizeof(double));  // beta, counts, logits, gradient weights
  plan.add("num_topics", {D, K1}, 2 * sizeof(double));  // eta means and residuals
  plan.add("num_topics", {ctm_estep_chunk_size(K, D), K1, K1}, sizeof(double));
  plan.check();

  std::vector<SparseDoc> docs(D);
  std::vector<std::size_t> with_words;
  for (std::size_t d = 0; d < D; ++d) {
    docs[d] = sparse_doc_from_tokens(documents[d]);
    // Testing the last id alone relies on the ids being in ascending order.
    ensure(docs[d].ids.empty() || docs[d].ids.back() < V, "ETM: word id beyond the vocabulary");
    if (!docs[d].ids.empty()) with_words.push_back(d);
  }
  ensure(!with_words.empty(), "ETM's EM needs a document with words");
  const double dw = static_cast<double>(with_words.size());

  EtmEmFit fit;
  fit.topic_embeddings = etm_anchor_embeddings(rho, K, rng);
  fit.topic_word = topic_word_from_embeddings(rho, fit.topic_embeddings, o.num_threads);
  // The first E-step runs under a standard normal prior, with each document starting from eta 0.
  fit.mu.assign(K1, 0.0);
  fit.sigma.assign(K1 * K1, 0.0);
  for (std::size_t i = 0; i < K1; ++i) fit.sigma[i * K1 + i] = 1.0;
  fit.eta_mean = Matrix(D, K1, 0.0);

  Matrix counts(K, V);
  std::vector<double> lambda_sum(K1), nu_sum(K1 * K1);
  // Each document is put in group 0 of a single group, so the expected counts go into one K x V
  // table.
  const std::vector<std::size_t> no_groups(std::min(ctm_estep_chunk_size(K, D), D), 0);
  const std::size_t chunk = no_groups.size();
  EtmAlphaProblem alpha_problem{&rho, &counts, std::vector<double>(K), 1.0 / o.prior_variance, o.num_threads};
  EtmAlphaScratch scratch;

  for (std::uint64_t t = 1; t <= o.iters; ++t) {
    const EtmPriorPrecision prior = etm_prior_precision(fit.sigma, K1);
    // The small starting count keeps each entry, and so each topic's total, above zero even for a
    // topic that no document uses. Over 10000 words it adds 1e-4 to a topic.
    std::fill(counts.data.begin(), counts.data.end(), 1e-8);
    std::fill(lambda_sum.begin(), lambda_sum.end(), 0.0);
    std::fill(nu_sum.begin(), nu_sum.end(), 0.0);
    double bound = 0.0;

    EstepInputs in;
    in.num_topics = K;
    in.mu = fit.mu;
    in.topic_word = fit.topic_word;
    in.eta_mean = &fit.eta_mean;
    in.sigma_inv = prior.precision;
    in.half_log_det = prior.half_log_det;
    // Chunks of documents in order; each chunk's records are merged before the next runs, so
    // no more than one chunk of covariances is ever held. A chunk updates only its own rows of
    // the eta means, which are the warm starts of its documents alone.
    for (std::size_t start = 0; start < D; start += chunk) {
      progress.poll();
      const std::size_t len = std::min(chunk, D - start);
      const std::span<const SparseDoc> part = std::span<const SparseDoc>(docs).subspan(start, len);
      in.num_threads = estep_threads(part, K, o.num_threads);
      const std::vector<DocEtaPosterior> records = estep_docs_ctm(part, start, in, &progress);
      // r.index counts from the start of the chunk. A document without a record keeps a null
      // entry, and the pointers and spans refer into `records`, which must outlive both merges
      // below.
      std::vector<const DocEtaPosterior*> by_doc(len, nullptr);
      std::vector<std::span<const double>> nu;
      nu.reserve(records.size());
      for (const DocEtaPosterior& r : records) {
        by_doc[r.index] = &r;
        nu.emplace_back(r.nu);
        std::copy(r.lambda.begin(), r.lambda.end(), fit.eta_mean.row(start + r.index).begin());
        for (std::size_t j = 0; j < K1; ++j) lambda_sum[j] += r.lambda[j];
        bound += r.bound;
      }
      add_covariances(nu, K1, false, nu_sum, o.num_threads);
      add_expected_counts(counts, by_doc, part, std::span<const std::size_t>(no_groups).first(len), 1, K,
                          o.num_threads);
    }
    fit.iterations_run = t;
    // Stopping here skips the updates, so a converged fit returns the prior and topics its last
    // bound was computed with. A fit that runs out of iterations still makes the final updates,
    // and its parameters are one step past its bound.
    if (record_bound(fit.fit_history, bound, t, o.iters, o.convergence_tol, progress)) {
      fit.converged = true;
      break;
    }

    // The prior over the documents that have words: those without keep eta 0 and would
    // otherwise pull Sigma towards singular.
    for (std::size_t j = 0; j < K1; ++j) fit.mu[j] = lambda_sum[j] / dw;
    // The residuals use the mu set just above, so the two updates cannot be swapped. Work below
    // 65536 stays on one thread: with K-1 = 9 that is up to 809 documents with words.
    covariance_from_residuals(residuals_of(fit.eta_mean, with_words, fit.mu), nu_sum, dw, o.sigma_shrink, fit.sigma,
                              with_words.size() * K1 * K1 < (std::size_t{1} << 16) ? 1 : o.num_threads);

    for (std::size_t k = 0; k < K; ++k) {
      double total = 0.0;
      for (double c : counts.row(k)) total += c;
      alpha_problem.totals[k] = total;
    }
    auto objective = [&](std::span<const double> x, std::span<double> g) {
      return etm_alpha_objective(x, g, alpha_problem, scratch);
    };
    // The minimiser starts from the current embeddings and takes their storage, so
    // topic_embeddings has no usable data until the result is moved back. Anything the objective
    // needs must come from x.
    LbfgsResult r = lbfgs_minimize(objective, std::move(fit.topic_embeddings.data),
                                   static_cast<std::size_t>(std::min<std::uint64_t>(o.max_inner, SIZE_MAX)), 1e-4,
                                   false);
    fit.topic_embeddings.data = std::move(r.x);
    fit.topic_word = topic_word_from_embeddings(rho, fit.topic_embeddings, o.num_threads);
  }
  // With iters = 0 the loop does not run, and the fit holds its starting parameters and a NaN
  // bound.
  fit.bound = fit.fit_history.empty() ? std::nan("") : fit.fit_history.back();
  return fit;
}

}  // namespace merova
