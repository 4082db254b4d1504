// The BTM sampler's chain and its sweeps, generic over the count type (32-bit counts where
// they hold 2B, else 64-bit: the same integers, so the same draws). Included by btm.cpp and
// the tests only.
//
// Weights of biterm (w1, w2) against counts without it, for every topic k:
//   p_k = ((n_kw1 + beta) / (2 n_k + V beta) * theta_k) * ((n_kw2 + beta2) / ((2 n_k + 1) + V beta))
// with theta_k = (n_k + alpha) / (K alpha + B), and beta2 = beta, or 1 + beta for a biterm of one
// word twice: its second end is drawn after the first has joined the topic's count of that
// word. With the background topic, p_0 = (bg_w1 theta_0) bg_w2 (topic 0's counts still move).
// The pick: running sums c_k in topic order, t = c_{K-1} u, the first k with c_k >= t (K - 1
// when none: NaN). The terms of n_k alone (theta_k and the two denominators) are cached per
// topic and refreshed whenever n_k moves, with the same bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random/uniform.hpp"
#include "models/gibbs/dense_blocks.hpp"
#include "models/short_text/btm.hpp"

namespace merova {

struct BtmParams {
  std::size_t num_topics = 0;
  std::size_t num_words = 0;
  double alpha = 0.0;
  double beta = 0.0;
  double v_beta = 0.0;             // V beta
  double theta_denominator = 0.0;  // K alpha + B
  bool background = false;
  std::span<const double> background_dist;  // V shares of the 2B biterm ends
};

// A kernel's per-topic cache and weight buffer.
struct BtmScratch {
  std::vector<double> theta, d1, d2, cum;

  template <class Count>
  void load(const Count* nk, const BtmParams& p) {
    theta.resize(p.num_topics), d1.resize(p.num_topics), d2.resize(p.num_topics), cum.resize(p.num_topics);
    for (std::size_t k = 0; k < p.num_topics; ++k) refresh(k, static_cast<double>(nk[k]), p);
  }
  void refresh(std::size_t k, double n, const BtmParams& p) {
    theta[k] = (n + p.alpha) / p.theta_denominator;
    d1[k] = 2.0 * n + p.v_beta;
    d2[k] = (2.0 * n + 1.0) + p.v_beta;
  }
};

// p_k of every topic from the word rows a = n_{w1,.} and b = n_{w2,.} into out, beta2 the second
// end's prior count (vectorised where the CPU allows; the same bits everywhere).
void btm_topic_weights(const std::int32_t* a, const std::int32_t* b, const BtmScratch& s, double beta, double beta2,
                       std::size_t k, double* out);
void btm_topic_weights(const std::int64_t* a, const std::int64_t* b, const BtmScratch& s, double beta, double beta2,
                       std::size_t k, double* out);

// The count of running sums below t: the first k with c_k >= t for non-decreasing sums.
std::size_t btm_first_at_least(const double* cum, std::size_t k, double t);

// One biterm's update on counts holding it under topic z (word-major V x K rows, K totals):
// removes it, draws its new topic with the uniform u and adds it back. Returns the new topic.
template <class Count>
std::uint64_t resample_biterm(Biterm bt, std::uint64_t z, Count* word_topic, Count* topic, const BtmParams& p,
                              BtmScratch& s, double u) {
  const std::size_t k = p.num_topics;
  Count* a = word_topic + static_cast<std::size_t>(bt.w1) * k;
  Count* b = word_topic + static_cast<std::size_t>(bt.w2) * k;
  --a[z], --b[z], --topic[z];
  s.refresh(z, static_cast<double>(topic[z]), p);
  double* c = s.cum.data();
  btm_topic_weights(a, b, s, p.beta, bt.w1 == bt.w2 ? 1.0 + p.beta : p.beta, k, c);
  if (p.background) c[0] = (p.background_dist[bt.w1] * s.theta[0]) * p.background_dist[bt.w2];
  for (std::size_t j = 1; j < k; ++j) c[j] = c[j - 1] + c[j];
  const double t = c[k - 1] * u;
  const std::size_t chosen = t == t ? std::min(btm_first_at_least(c, k, t), k - 1) : k - 1;
  ++a[chosen], ++b[chosen], ++topic[chosen];
  s.refresh(chosen, static_cast<double>(topic[chosen]), p);
  return chosen;
}

// The sampler's state between sweeps.
template <class Count>
struct BtmChain {
  BtmParams params;
  std::span<const Biterm> biterms;
  std::vector<std::uint64_t> z;    // per biterm
  std::vector<Count> word_topic;   // V x K: n_kw at [w K + k]
  std::vector<Count> topic;        // K: n_k
};

// Empty counts for `biterms` (sized by the caller's checks).
template <class Count>
BtmChain<Count> make_btm_chain(const BtmParams& p, std::span<const Biterm> biterms) {
  BtmChain<Count> c;
  c.params = p;
  c.biterms = biterms;
  c.z.assign(biterms.size(), 0);
  c.word_topic.assign(p.num_words * p.num_topics, 0);
  c.topic.assign(p.num_topics, 0);
  return c;
}

// The random start: per biterm in order, topic min(K - 1, floor(u K)) with u from the master.
template <class Count, class Rng>
void btm_initialise(BtmChain<Count>& c, Rng& master) {
  const std::size_t k = c.params.num_topics;
  for (std::size_t i = 0; i < c.biterms.size(); ++i) {
    const double x = uniform01(master) * static_cast<double>(k);
    const std::uint64_t zi = std::min<std::uint64_t>(k - 1, static_cast<std::uint64_t>(x));
    c.z[i] = zi;
    ++c.word_topic[c.biterms[i].w1 * k + zi], ++c.word_topic[c.biterms[i].w2 * k + zi], ++c.topic[zi];
  }
}

// The block runner of a chain's sweeps: n_kw (V x K, rows reported per biterm word) and n_k
// (K, whole), both merged as the snapshot plus the blocks' changes, clamped at 0.
template <class Count>
DenseBatch<Count, BtmScratch> make_btm_batch(const BtmChain<Count>& c, std::uint64_t num_threads) {
  const BtmParams& p = c.params;
  return make_dense_batch<Count, BtmScratch>({{"num_topics", p.num_words, p.num_topics, DenseFootprint::Rows},
                                              {"num_topics", 1, p.num_topics, DenseFootprint::Whole}},
                                             c.biterms.size(), num_threads);
}

// One sweep: serial on the master when the batch has fewer than 2 threads, else one sweep seed
// from the master and min(max(B, 1), num_threads) blocks against the sweep-start counts.
template <class Count, class Rng>
void btm_sweep(BtmChain<Count>& c, DenseBatch<Count, BtmScratch>& batch, Rng& master) {
  const BtmParams& p = c.params;
  auto kernel = [&](DenseBlockView<Count, BtmScratch>& view, auto& rng, IndexRange items) {
    Count* nwk = view.table(0).data();
    Count* nk = view.table(1).data();
    BtmScratch& s = view.scratch();
    s.load(nk, p);
    for (std::size_t i = items.begin; i < items.end; ++i) {
      view.spend(4 * p.num_topics + 1);
      const Biterm bt = c.biterms[i];
      c.z[i] = resample_biterm(bt, c.z[i], nwk, nk, p, s, uniform01(rng));
      view.touch(0, bt.w1);
      view.touch(0, bt.w2);
    }
  };
  std::span<Count> tables[] = {c.word_topic, c.topic};
  run_dense_sweep(batch, tables, master, kernel);
}

}  // namespace merova
