/*
 * Fits each document's variational posterior against the topic chains of its time slice.
 * take_snapshot first copies the chains' expected log-probabilities into one flat array, which the
 * document passes then only read. estimate_document_into alternates gamma and phi updates and uses
 * document_bound to decide when to stop. estimate_document wraps it for one document, and
 * estimate_documents runs it in parallel over a range, packing the results into one block.
 */
#include "models/dtm/dtm_estep.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/special.hpp"

namespace merova {

namespace {

// Relative bound change below which a document's passes stop.
constexpr double kDocTolerance = 1e-8;

}  // namespace

void take_snapshot(std::span<const WordChain> chains, ElpSnapshot& snapshot) {
  const std::size_t K = chains.size();
  ensure(K >= 1, "take_snapshot: no chains");
  const std::size_t V = chains[0].vocab_size, T = chains[0].num_times;
  // A buffer of the right size is reused without clearing, since the loops below overwrite every
  // entry.
  if (snapshot.values.size() != checked_size("DTM expected log-probabilities", {K, V, T})) {
    snapshot.values.assign(K * V * T, 0.0);
  }
  snapshot.num_topics = K;
  snapshot.vocab_size = V;
  snapshot.num_times = T;
  for (std::size_t k = 0; k < K; ++k) {
    const Matrix& e = chains[k].expected_log_prob;
    ensure(e.rows == V && e.cols == T, "take_snapshot: chains disagree");
    // Topics vary fastest, so the K values of one word in one slice are adjacent, as the per-word
    // loops read them. With K = 2 and V = 3, topic 1 of word 2 at time 1 lands at (1 * 3 + 2) * 2
    // + 1 = 11.
    for (std::size_t w = 0; w < V; ++w)
      for (std::size_t t = 0; t < T; ++t) snapshot.values[(t * V + w) * K + k] = e(w, t);
  }
}

// Adds the Dirichlet terms of gamma to the count-weighted word terms of phi, topic by topic.
// `log_phi` must hold the logs belonging to `phi`; it is passed separately so that no logarithm is
// taken here.
double document_bound(std::span<const double> gamma, std::span<const double> phi, std::span<const double> log_phi,
                      const SparseDoc& doc, std::size_t slice, const ElpSnapshot& snapshot, double alpha) {
  const std::size_t K = snapshot.num_topics, H = doc.ids.size();
  double sum = 0.0;
  for (std::size_t k = 0; k < K; ++k) sum += gamma[k];
  double bound = ln_gamma_stirling10(static_cast<double>(K) * alpha) - ln_gamma_stirling10(sum);
  const double digamma_sum = digamma(sum);
  const double ln_gamma_alpha = ln_gamma_stirling10(alpha);
  for (std::size_t k = 0; k < K; ++k) {
    const double e = digamma(gamma[k]) - digamma_sum;
    double term = ln_gamma_stirling10(gamma[k]) + (alpha - gamma[k]) * e - ln_gamma_alpha;
    for (std::size_t n = 0; n < H; ++n) {
      const double p = phi[n * K + k];
      // A phi of zero contributes nothing; skipping it avoids 0 times an infinite log, which would
      // be NaN.
      if (p > 0.0) term += p * doc.counts[n] * (snapshot.at(slice, doc.ids[n])[k] + e - log_phi[n * K + k]);
    }
    bound += term;
  }
  return bound;
}

// Writes the posterior into the caller's `gamma` (K values) and `phi` (at least H x K) and returns
// its bound. Each pass derives gamma from the previous phi, then phi from the new gamma. The
// scratch is resized here, so one can serve documents of different lengths in turn.
double estimate_document_into(const SparseDoc& doc, std::size_t slice, const ElpSnapshot& snapshot, double alpha,
                              std::size_t pass_cap, std::span<double> gamma, std::span<double> phi,
                              EstepScratch& scratch) {
  const std::size_t K = snapshot.num_topics, H = doc.ids.size();
  double total = 0.0;
  for (double c : doc.counts) total += c;
  // Spreads the tokens evenly: 12 tokens, K = 4 and alpha = 0.01 give 3.01 per topic.
  for (std::size_t k = 0; k < K; ++k) gamma[k] = alpha + total / static_cast<double>(K);
  std::fill(phi.begin(), phi.begin() + static_cast<std::ptrdiff_t>(H * K), 1.0 / static_cast<double>(K));
  scratch.log_phi.assign(H * K, 0.0);
  scratch.psi.resize(K);
  double previous = document_bound(gamma, phi, scratch.log_phi, doc, slice, snapshot, alpha);
  // Without words gamma stays at alpha and the bound is 0 up to rounding. For other documents this
  // starting bound is never compared, because the tolerance test waits for the second pass.
  if (H == 0) return previous;

  double current = previous;
  for (std::size_t pass = 0;;) {
    // gamma_k = alpha + sum over words of c_n phi_nk (the sum in word order).
    std::fill(scratch.psi.begin(), scratch.psi.end(), 0.0);
    for (std::size_t n = 0; n < H; ++n)
      for (std::size_t k = 0; k < K; ++k) scratch.psi[k] += doc.counts[n] * phi[n * K + k];
    for (std::size_t k = 0; k < K; ++k) {
      gamma[k] = alpha + scratch.psi[k];
      // psi held the weighted sums until here; from now on it holds digammas for the word loop.
      scratch.psi[k] = digamma(gamma[k]);
    }
    for (std::size_t n = 0; n < H; ++n) {
      const double* e = snapshot.at(slice, doc.ids[n]);
      double* l = scratch.log_phi.data() + n * K;
      // The digamma of gamma's sum is left out: it is the same for every topic and cancels in the
      // normalisation.
      for (std::size_t k = 0; k < K; ++k) l[k] = scratch.psi[k] + e[k];
      // ln sum exp, folded from the left.
      double lse = l[0];
      // Works from the larger term, so the exponent is never positive. Two terms of -1000 give
      // -1000 + ln 2, whereas exponentiating them directly would underflow to ln 0.
      for (std::size_t k = 1; k < K; ++k) lse = std::log(std::exp(-std::fabs(lse - l[k])) + 1.0) + std::max(lse, l[k]);
      for (std::size_t k = 0; k < K; ++k) {
        l[k] = l[k] - lse;
        phi[n * K + k] = std::exp(l[k]);
      }
    }
    current = document_bound(gamma, phi, scratch.log_phi, doc, slice, snapshot, alpha);
    // The change is relative to the bound and divided by the token total: 50 tokens, a previous
    // bound of -400 and a change of 0.0001 give 5e-9, which stops. The zero test guards the
    // division.
    if (pass >= 1 && previous != 0.0 && std::fabs((previous - current) / (total * previous)) < kDocTolerance) break;
    // Counted after the pass, so a document with words gets one pass even when pass_cap is 0.
    if (++pass >= pass_cap) break;
    previous = current;
  }
  return current;
}

DocPosterior estimate_document(const SparseDoc& doc, std::uint64_t index, std::size_t slice,
                               const ElpSnapshot& snapshot, double alpha, std::size_t pass_cap) {
  const std::size_t K = snapshot.num_topics;
  DocPosterior out;
  out.doc = index;
  out.gamma.assign(K, 0.0);
  out.phi = Matrix(doc.ids.size(), K);
  EstepScratch scratch;
  out.bound = estimate_document_into(doc, slice, snapshot, alpha, pass_cap, out.gamma, out.phi.data, scratch);
  return out;
}

PosteriorBlock estimate_documents(std::span<const SparseDoc> docs, std::span<const std::uint64_t> times,
                                  std::size_t begin, std::size_t end, const ElpSnapshot& snapshot, double alpha,
                                  std::size_t pass_cap, std::int64_t num_threads) {
  ensure(begin <= end && end <= docs.size() && times.size() == docs.size(), "estimate_documents: bad range");
  const std::size_t K = snapshot.num_topics, n = end - begin;
  PosteriorBlock b;
  b.begin = begin;
  b.end = end;
  b.num_topics = K;
  b.phi_offset.assign(n + 1, 0);
  // Running sums of distinct words, relative to `begin`: documents with 3, 0 and 2 words give 0,
  // 3, 3, 5. Multiplied by K they locate each document's phi.
  for (std::size_t i = 0; i < n; ++i) b.phi_offset[i + 1] = b.phi_offset[i] + docs[begin + i].ids.size();
  b.gamma.assign(checked_size("DTM document posteriors", {n, K}), 0.0);
  b.phi.assign(checked_size("DTM word posteriors", {b.phi_offset.back(), K}), 0.0);
  b.bound.assign(n, 0.0);

  const double work = static_cast<double>(b.phi.size()) * static_cast<double>(pass_cap) * 3.0;
  const std::int64_t threads = threads_for_work(num_threads, work);
  // One scratch per worker, not per document, so concurrent documents never share the psi and
  // log_phi buffers.
  std::vector<EstepScratch> scratch(static_cast<std::size_t>(team_size(threads, n)));
  // Each document writes only its own slices of gamma, phi and bound, so the workers need no lock.
  parallel_for_workers(
      n,
      [&](std::size_t i, int worker) {
        const std::size_t d = begin + i;
        const std::size_t rows = b.phi_offset[i + 1] - b.phi_offset[i];
        b.bound[i] = estimate_document_into(
            docs[d], static_cast<std::size_t>(times[d]), snapshot, alpha, pass_cap,
            std::span<double>(b.gamma).subspan(i * K, K),
            std::span<double>(b.phi).subspan(b.phi_offset[i] * K, rows * K), scratch[static_cast<std::size_t>(worker)]);
      },
      threads, 4);
  return b;
}

}  // namespace merova
