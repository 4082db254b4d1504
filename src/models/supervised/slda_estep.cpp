/*
 * Infers topic distributions for one document while the topics stay fixed, and turns them into a
 * response prediction. The batch entry point builds word-major topic tables that all workers read,
 * calls the per-document predictor, and that calls the E-step, whose loop over words is left to
 * kernels. Whether a response is given selects the kernel and the table it reads, logarithmic or
 * linear. Results and scratch share one SldaEstep, so a caller must read it before the next
 * document overwrites it.
 */
#include "models/supervised/slda_estep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/special.hpp"
#include "models/supervised/slda_kernels.hpp"

namespace merova {


void slda_doc_estep(const SparseDoc& doc, const SldaParams& params, std::optional<double> response,
                    std::uint64_t var_iters, SldaEstep& out) {
  const std::size_t k = params.eta.size(), len = doc.ids.size();
  const Matrix& log_beta = *params.log_beta_wk;
  const Matrix& beta = *params.beta_wk;
  ensure(k >= 1 && log_beta.cols == k && beta.cols == k && beta.rows == log_beta.rows,
         "the E-step reads K topic weights per word");
  // The kernels receive raw pointers and no row count, so ids are checked here, before any row is
  // addressed.
  for (std::uint64_t id : doc.ids) ensure(id < log_beta.rows, "word ids lie in the vocabulary");
  double n = 0.0;
  for (double c : doc.counts) n += c;
  // The buffer may hold the previous document, so results are reset with assign, while the scratch
  // below is only resized because it is written before it is read. With K = 4, N = 10 and alpha =
  // 0.1, phi starts at 0.25 and gamma at 2.6, which is also what zero passes return.
  out.phi.assign(len * k, 1.0 / static_cast<double>(k));
  out.gamma.assign(k, params.alpha + n / static_cast<double>(k));
  out.expected.assign(k, 0.0);
  out.next.resize(k);
  out.psi.resize(k);
  out.weights.resize(slda_scratch_size(k));
  out.shift.resize(k);
  out.slope.resize(k);
  double* phi = out.phi.data();
  double* w = out.weights.data();
  double* shift = out.shift.data();
  double* slope = out.slope.data();
  const double* eta = params.eta.data();
  const std::uint64_t* ids = doc.ids.data();
  const double* counts = doc.counts.data();

  // With a response y: s_k = psi_k + log beta_kw + y eta_k / (N sigma2)
  //   - (2 eta_k e + eta_k^2) / (2 N^2 sigma2), e = eta . (S - phi_l); the terms that do not
  // depend on the word form `shift` (per pass) and `slope` (per document).
  const double y = response.value_or(0.0);
  // With N = 10, sigma2 = 1, y = 3 and eta_k = 2: linear = 0.3, quad = 0.005 and slope = 0.02, so
  // the response adds 2 * 0.3 - 4 * 0.005 = 0.58 to that topic's shift.
  const double linear = y / (n * params.sigma2), quad = 1.0 / (2.0 * (n * n) * params.sigma2);
  for (std::size_t t = 0; t < k; ++t) slope[t] = 2.0 * eta[t] * quad;

  // Each pass starts from S summed afresh from phi: the first from the uniform phi, every later
  // one from the sums its predecessor gathered while it replaced phi (`next`).
  slda_expected_counts(phi, counts, len, out.expected.data(), k);
  for (std::uint64_t pass = 0; pass < var_iters; ++pass) {
    // Fetched again in each pass, because the swap at the end exchanges the two buffers.
    double* s = out.expected.data();
    double* next = out.next.data();
    std::fill(out.next.begin(), out.next.end(), 0.0);
    for (std::size_t t = 0; t < k; ++t) out.gamma[t] = params.alpha + s[t];
    digamma_many(out.gamma.data(), out.psi.data(), k);
    double psi_max = -std::numeric_limits<double>::infinity();
    // Subtracting the maximum makes the largest factor exactly 1, so exp cannot overflow; the
    // common scale cancels when a word's weights are normalised.
    for (std::size_t t = 0; t < k; ++t)
      if (out.psi[t] > psi_max) psi_max = out.psi[t];
    if (!response) {
      // Without a response the log-weights are psi_k + log beta_kw: in linear space the product
      // exp(psi_k - max psi) beta_kw, with no exponential per word.
      for (std::size_t t = 0; t < k; ++t) shift[t] = std::exp(out.psi[t] - psi_max);
      slda_plain_pass(beta.data.data(), ids, counts, len, shift, phi, next, w, k);
    } else {
      for (std::size_t t = 0; t < k; ++t) shift[t] = out.psi[t] + eta[t] * linear - eta[t] * eta[t] * quad;
      slda_response_pass(log_beta.data.data(), ids, counts, len, shift, slope, eta, phi, s, next, w, k);
    }
    out.expected.swap(out.next);
  }
}

SldaPrediction slda_predict_doc(const SldaParams& params, std::span<const std::uint32_t> word_ids,
                                std::uint64_t var_iters, SldaEstep& scratch) {
  // Returns before N = 0 could become a divisor.
  if (word_ids.empty()) return {0.0, params.sigma2};
  const SparseDoc doc = sparse_doc_from_tokens(word_ids);
  const double n = static_cast<double>(word_ids.size());
  slda_doc_estep(doc, params, std::nullopt, var_iters, scratch);
  const std::size_t k = params.eta.size();
  const double* eta = params.eta.data();
  // a - b sums, over tokens, the variance of eta under the token's phi. For eta = (1, -1) and one
  // word seen twice with phi = (0.5, 0.5): S = (1, 1), a = 2, b = 0, so v = 2 / 4 = 0.5 and the
  // mean is 0.
  double dot = 0.0, a = 0.0, b = 0.0;
  for (std::size_t t = 0; t < k; ++t) dot += eta[t] * scratch.expected[t];
  for (std::size_t t = 0; t < k; ++t) a += eta[t] * eta[t] * scratch.expected[t];
  for (std::size_t l = 0; l < doc.ids.size(); ++l) {
    const double* p = scratch.phi.data() + l * k;
    double e = 0.0;
    for (std::size_t t = 0; t < k; ++t) e += eta[t] * p[t];
    b += doc.counts[l] * (e * e);
  }
  const double v = (a - b) / (n * n);
  // When phi puts nearly all weight on one topic, a and b almost cancel and rounding can leave v
  // below zero; that case, like NaN, falls back to sigma2.
  return {dot / n, v > 0.0 ? params.sigma2 + v : params.sigma2};
}

Matrix word_major_log_beta(const std::vector<std::vector<double>>& log_beta, std::size_t num_words) {
  const std::size_t k = log_beta.size();
  Matrix out(num_words, k);
  for (std::size_t t = 0; t < k; ++t) {
    ensure(log_beta[t].size() == num_words, "every log_beta row holds V values");
    for (std::size_t w = 0; w < num_words; ++w) out(w, t) = log_beta[t][w];
  }
  return out;
}

std::vector<SldaPrediction> slda_predict(const std::vector<std::vector<double>>& log_beta, std::size_t num_words,
                                         std::span<const double> eta, double sigma2, double alpha,
                                         const std::vector<std::vector<std::uint32_t>>& docs,
                                         std::uint64_t var_iters) {
  ensure(eta.size() == log_beta.size(), "one coefficient per topic");
  const Matrix lb = word_major_log_beta(log_beta, num_words);
  Matrix beta = lb;
  for (double& x : beta.data) x = std::exp(x);
  // Holds pointers to the two local matrices and a view of the caller's eta, so all three must
  // outlive the parallel loop.
  const SldaParams params{&lb, &beta, eta, sigma2, alpha};
  std::vector<SldaPrediction> out(docs.size());
  double tokens = 0.0;
  for (const auto& doc : docs) tokens += static_cast<double>(doc.size());
  // Zero passes still count as one, since each document costs work even then.
  const double passes = static_cast<double>(std::max<std::uint64_t>(var_iters, 1));
  const std::int64_t team = thread_request(0, tokens * static_cast<double>(eta.size()) * passes);
  // One scratch per worker, indexed by worker number; the E-step resets it for each document, so
  // results do not depend on how documents are shared out.
  std::vector<SldaEstep> scratch(static_cast<std::size_t>(team_size(team, docs.size())));
  parallel_for_workers(
      docs.size(),
      [&](std::size_t d, int worker) { out[d] = slda_predict_doc(params, docs[d], var_iters, scratch[worker]); },
      team);
  return out;
}

}  // namespace merova
