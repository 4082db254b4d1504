/*
 * Estimates topic proportions for new documents while the topic-word matrix stays fixed, so a
 * document's chain changes only its own topic assignments and counts. Both entry points check
 * shapes and word ids first, then run one chain per document in parallel, each writing its own row
 * of the result. A chain starts from random topics, sweeps over the tokens repeatedly and averages
 * the proportions seen at spaced sweeps after burn-in.
 */
#include "models/gibbs/fold_in.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/random/chacha.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova {

template <class Rng>
void fold_in_sweep(const double* probs, std::size_t K, std::span<std::uint32_t> z, std::uint32_t* counts,
                   const double* alpha, std::vector<double>& p, Rng& rng) {
  p.resize(K);
  for (std::size_t i = 0; i < z.size(); ++i) {
    // The token must leave the counts before the weights are formed, as its draw is conditional on
    // the other tokens. The counts are unsigned, so z and counts have to agree on entry or this
    // wraps.
    --counts[z[i]];
    const double* phi = probs + i * K;
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      // Left unnormalised; the uniform is scaled by total instead. With counts {1, 1} after
      // removal, alpha {0.5, 0.5} and phi {0.2, 0.6}, p is {0.3, 0.9}, so topic 1 is three times
      // as likely.
      p[k] = (counts[k] + alpha[k]) * phi[k];
      total += p[k];
    }
    const std::size_t chosen = pick_by_subtraction(p, uniform01(rng) * total);
    z[i] = static_cast<std::uint32_t>(chosen);
    ++counts[chosen];
  }
}

// The template body lives in this source file, so a further generator type needs its own
// instantiation here.
template void fold_in_sweep<ChaCha8>(const double*, std::size_t, std::span<std::uint32_t>, std::uint32_t*,
                                     const double*, std::vector<double>&, ChaCha8&);
template void fold_in_sweep<MultiplicativePcg128>(const double*, std::size_t, std::span<std::uint32_t>,
                                                  std::uint32_t*, const double*, std::vector<double>&,
                                                  MultiplicativePcg128&);

namespace {

// One document's fold-in with prior `alpha` (K values summing to alpha_total); writes its K
// proportions into `out`.
template <class Rng>
void fold_in_document(const std::vector<std::uint32_t>& words, std::uint64_t position, const Matrix& topic_word,
                      const double* alpha, double alpha_total, const FoldInOptions& o, double* out,
                      PollBudget& polls) {
  const std::size_t K = topic_word.rows, N = words.size();
  if (N == 0) {
    for (std::size_t k = 0; k < K; ++k) out[k] = alpha[k] / alpha_total;
    return;
  }
  // Keyed by position, so moving a document within the batch changes its draws.
  Rng rng = seed_rng_from_u64<Rng>(o.seed + position);
  // Each token's K probabilities, copied once so that sweeps read contiguous memory.
  std::vector<double> probs(N * K);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t k = 0; k < K; ++k) probs[i * K + k] = topic_word(k, words[i]);
  std::vector<std::uint32_t> z(N), counts(K, 0);
  for (std::size_t i = 0; i < N; ++i) {
    z[i] = static_cast<std::uint32_t>(uniform_below(rng, K));
    ++counts[z[i]];
  }
  std::vector<double> p(K), acc(K, 0.0);
  const std::uint64_t interval = std::max<std::uint64_t>(o.sample_interval, 1);
  // The counts sum to N, so dividing by this makes each sample's proportions sum to 1.
  const double denom = static_cast<double>(N) + alpha_total;
  std::uint64_t taken = 0;
  for (std::uint64_t s = 1; s <= o.iters; ++s) {
    polls.spend(N * K + 1);
    fold_in_sweep(probs.data(), K, z, counts.data(), alpha, p, rng);
    // Testing s > burn_in first keeps the unsigned subtraction from wrapping. With the default
    // options, sweeps 15, 20, ... 60 are sampled; the remaining 40 still run but add nothing.
    if (s > o.burn_in && taken < o.num_samples && (s - o.burn_in) % interval == 0) {
      for (std::size_t k = 0; k < K; ++k) acc[k] += (counts[k] + alpha[k]) / denom;
      ++taken;
    }
  }
  for (std::size_t k = 0; k < K; ++k)
    out[k] = taken > 0 ? acc[k] / static_cast<double>(taken) : (counts[k] + alpha[k]) / denom;
}

void check_documents(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& topic_word) {
  for (const auto& doc : docs) {
    for (std::uint32_t w : doc) ensure(w < topic_word.cols, "gibbs_fold_in: word id outside the topic-word matrix");
    // A non-empty document needs at least one topic to draw from; empty ones pass even with K = 0.
    ensure(topic_word.rows > 0 || doc.empty(), "gibbs_fold_in: no topics");
  }
}

}  // namespace

Matrix gibbs_fold_in(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& topic_word,
                     const std::vector<double>& alpha, const FoldInOptions& options, Progress& progress) {
  const std::size_t K = topic_word.rows;
  ensure(alpha.size() == K, "gibbs_fold_in: alpha must have one entry per topic");
  check_documents(docs, topic_word);
  double alpha_total = 0.0;
  for (double a : alpha) alpha_total += a;
  Matrix result(docs.size(), K);
  PollBudget polls(progress);
  parallel_for_polled(docs.size(), polls, [&](std::size_t d, int, PollBudget& budget) {
    fold_in_document<ChaCha8>(docs[d], d, topic_word, alpha.data(), alpha_total, options, result.data.data() + d * K,
                              budget);
  });
  return result;
}

Matrix gibbs_fold_in_rows(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& topic_word,
                          const Matrix& priors, const FoldInOptions& options, Progress& progress) {
  const std::size_t K = topic_word.rows;
  ensure(priors.rows == docs.size() && priors.cols == K, "gibbs_fold_in_rows: one prior row of K per document");
  check_documents(docs, topic_word);
  Matrix result(docs.size(), K);
  PollBudget polls(progress);
  parallel_for_polled(docs.size(), polls, [&](std::size_t d, int, PollBudget& budget) {
    const double* alpha = priors.data.data() + d * K;
    double alpha_total = 0.0;
    // Prior rows may have different sums, so the total is taken per document.
    for (std::size_t k = 0; k < K; ++k) alpha_total += alpha[k];
    fold_in_document<MultiplicativePcg128>(docs[d], d, topic_word, alpha, alpha_total, options,
                                           result.data.data() + d * K, budget);
  });
  return result;
}

}  // namespace merova
