// The law of one warp_sweep, enumerated: WarpLDA's sweep never updates a count inside a phase
// (each acceptance test reads the document's or the word's topics as they stood at its start,
// and the topic totals as they stood at the phase's start) and tests proposals drawn a phase
// earlier, so it is an approximation by design of the token-by-token sampler. Given those
// counts, though, each of its steps is an exact Metropolis-Hastings test of the proposal it
// holds followed by a draw of the next one, and so the law of a sweep from a state (topics and
// pending proposals) is a finite sum over the paths of its steps. warp_sweep_law enumerates it
// token by token as warp_sweep takes them, with each prior the sampler reads (the shared alpha,
// `doc_alpha` rows, `seed_prior`); a test draws the real sweep from the same state many times
// and compares (chi_square_goodness_of_fit), which checks every step of the sweep with the
// counts the sweep gives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/alias.hpp"
#include "models/gibbs/warp.hpp"
#include "support/distribution_check.hpp"
#include "support/joint_check.hpp"

namespace merova::test_support {

// An outcome of a sweep: the topics, then the pending proposals (corpus order).
using SweepOutcome = std::vector<std::int64_t>;
using SweepLaw = std::map<SweepOutcome, double>;

// The law of the topics and proposals after one warp_sweep of `s`, from topic totals that are
// the histogram of its topics (as every sweep of a fit leaves them). Up to 4 topics and
// 4 N + 12 K <= 64 (a path packs into 64 bits).
inline SweepLaw warp_sweep_law(const WarpSampler& s) {
  const std::size_t n = s.assignments.size(), k = s.num_topics;
  ensure(k <= 4 && 4 * n + 12 * k <= 64, "warp_sweep_law: a path packs into 64 bits");
  const SeedPrior* sp = s.seed_prior ? &*s.seed_prior : nullptr;
  // A path: topics, proposals (2 bits each), then the totals of the phase and the histogram of
  // the current document or word (6 bits each), in one word; unpacked into `x` to be worked on.
  const std::size_t totals_at = 2 * n, hist_at = 2 * n + k, fields = 2 * n + 2 * k;
  const auto bits = [&](std::size_t f) { return f < 2 * n ? 2u : 6u; };
  const auto pack = [&](const std::vector<std::int64_t>& x) {
    std::uint64_t key = 0;
    for (std::size_t f = fields; f-- > 0;) key = (key << bits(f)) | static_cast<std::uint64_t>(x[f]);
    return key;
  };
  const auto unpack = [&](std::uint64_t key, std::vector<std::int64_t>& x) {
    x.resize(fields);
    for (std::size_t f = 0; f < fields; ++f) {
      x[f] = static_cast<std::int64_t>(key & ((std::uint64_t{1} << bits(f)) - 1));
      key >>= bits(f);
    }
  };
  using Paths = std::unordered_map<std::uint64_t, double>;
  Paths paths;
  std::vector<std::int64_t> x(fields, 0);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = s.assignments[i];
    x[n + i] = s.proposals[i];
  }
  for (std::size_t i = 0; i < n; ++i) ++x[totals_at + s.assignments[i]];
  paths[pack(x)] = 1.0;
  const auto bar = [&](std::size_t t) { return sp ? sp->topic_beta_sum[t] : s.beta_sum; };
  // Each token's step: the test of its proposal with `accept` (the ratio of the MH test, read
  // from the unpacked path), then the next proposal drawn from `choices`: (a position whose
  // topic it copies, or -1 - topic, and its probability).
  std::vector<std::pair<std::int64_t, double>> choices;
  const auto take = [&](std::size_t i, auto&& accept) {
    Paths after;
    for (const auto& [key, mass] : paths) {
      unpack(key, x);
      const auto cur = static_cast<std::size_t>(x[i]), t = static_cast<std::size_t>(x[n + i]);
      const double a = t == cur ? 0.0 : std::min(1.0, accept(x.data() + hist_at, x.data() + totals_at, cur, t));
      for (int moved = 0; moved < 2; ++moved) {
        const double p = moved ? a : 1.0 - a;
        if (p == 0.0) continue;
        x[i] = static_cast<std::int64_t>(moved ? t : cur);
        for (const auto& [from, weight] : choices) {
          x[n + i] = from >= 0 ? x[static_cast<std::size_t>(from)] : -1 - from;
          after[pack(x)] += mass * p * weight;
        }
      }
    }
    paths = std::move(after);
  };
  // Every path rewritten by `fill` (the histogram or the totals set anew).
  const auto reset = [&](auto&& fill) {
    Paths after;
    for (const auto& [key, mass] : paths) {
      unpack(key, x);
      fill(x);
      after[pack(x)] += mass;
    }
    paths = std::move(after);
  };

  // Document phase.
  for (std::size_t d = 0; d < s.num_docs(); ++d) {
    const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
    if (begin == end) continue;
    std::vector<double> alpha(s.alpha.begin(), s.alpha.end());
    double alpha_sum = s.alpha_sum;
    if (s.doc_alpha) {
      alpha.assign(s.doc_alpha->row(d).begin(), s.doc_alpha->row(d).end());
      alpha_sum = 0.0;
      for (double a : alpha) alpha_sum += a;
    }
    double alias_total = 0.0;
    for (double a : alpha) alias_total += a;
    const double len = static_cast<double>(end - begin);
    reset([&](std::vector<std::int64_t>& y) {
      std::fill(y.begin() + static_cast<std::ptrdiff_t>(hist_at), y.end(), 0);
      for (std::size_t i = begin; i < end; ++i) ++y[hist_at + static_cast<std::size_t>(y[i])];
    });
    choices.clear();
    for (std::size_t j = begin; j < end; ++j) choices.push_back({static_cast<std::int64_t>(j), 1.0 / (alpha_sum + len)});
    for (std::size_t t = 0; t < k; ++t)
      choices.push_back({-1 - static_cast<std::int64_t>(t), alpha_sum / (alpha_sum + len) * alpha[t] / alias_total});
    for (std::size_t i = begin; i < end; ++i)
      take(i, [&](const std::int64_t* hist, const std::int64_t* nk, std::size_t cur, std::size_t t) {
        return (static_cast<double>(hist[t]) + alpha[t]) * (static_cast<double>(nk[cur] - 1) + bar(cur)) /
               ((static_cast<double>(hist[cur] - 1) + alpha[cur]) * (static_cast<double>(nk[t]) + bar(t)));
      });
  }
  reset([&](std::vector<std::int64_t>& y) {
    std::fill(y.begin() + static_cast<std::ptrdiff_t>(totals_at), y.begin() + static_cast<std::ptrdiff_t>(hist_at), 0);
    for (std::size_t i = 0; i < n; ++i) ++y[totals_at + static_cast<std::size_t>(y[i])];
  });

  // Word phase.
  for (std::size_t w = 0; w < s.num_words; ++w) {
    const std::size_t begin = s.word_offsets[w], end = s.word_offsets[w + 1];
    if (begin == end) continue;
    std::vector<double> beta_w(k, s.beta);
    double extra = 0.0;
    const std::vector<std::uint32_t>* listed = nullptr;
    if (sp) {
      seed_word_prior(*sp, static_cast<std::uint32_t>(w), s.beta, beta_w);
      for (double e : sp->word_extra[w]) extra += e;
      listed = &sp->word_topics[w];
    }
    const double count = static_cast<double>(end - begin), kbeta = static_cast<double>(k) * s.beta;
    const double total = extra + kbeta + count;
    reset([&](std::vector<std::int64_t>& y) {
      std::fill(y.begin() + static_cast<std::ptrdiff_t>(hist_at), y.end(), 0);
      for (std::size_t j = begin; j < end; ++j) ++y[hist_at + static_cast<std::size_t>(y[s.word_tokens[j]])];
    });
    choices.clear();
    for (std::size_t o = begin; o < end; ++o) choices.push_back({static_cast<std::int64_t>(s.word_tokens[o]), 1.0 / total});
    const bool none = listed == nullptr || listed->empty();
    for (std::size_t t = 0; t < k; ++t)
      choices.push_back({-1 - static_cast<std::int64_t>(t), (none ? kbeta + extra : kbeta) / total / static_cast<double>(k)});
    if (!none)
      for (std::uint32_t t : *listed)
        choices.push_back({-1 - static_cast<std::int64_t>(t), extra / total / static_cast<double>(listed->size())});
    for (std::size_t j = begin; j < end; ++j)
      take(s.word_tokens[j], [&](const std::int64_t* hist, const std::int64_t* nk, std::size_t cur, std::size_t t) {
        return (static_cast<double>(hist[t]) + beta_w[t]) * (static_cast<double>(nk[cur] - 1) + bar(cur)) /
               ((static_cast<double>(hist[cur] - 1) + beta_w[cur]) * (static_cast<double>(nk[t]) + bar(t)));
      });
  }

  SweepLaw law;
  for (const auto& [key, mass] : paths) {
    unpack(key, x);
    law[SweepOutcome(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(2 * n))] += mass;
  }
  return law;
}

// The topics and proposals after `runs` sweeps of warp_sweep, each from `s` as it is.
template <class Rng>
SweepLaw warp_sweep_counts(const WarpSampler& s, std::size_t runs, Rng& rng) {
  SweepLaw counts;
  SweepOutcome out(2 * s.assignments.size());
  for (std::size_t r = 0; r < runs; ++r) {
    WarpSampler c = s;
    warp_sweep(c, rng);
    std::copy(c.assignments.begin(), c.assignments.end(), out.begin());
    std::copy(c.proposals.begin(), c.proposals.end(), out.begin() + static_cast<std::ptrdiff_t>(c.assignments.size()));
    counts[out] += 1.0;
  }
  return counts;
}

// The topics alone of a law of topics and proposals.
inline SweepLaw topics_of(const SweepLaw& law, std::size_t n) {
  SweepLaw out;
  for (const auto& [key, p] : law) out[SweepOutcome(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n))] += p;
  return out;
}

// `runs` (joint_draws(runs)) sweeps of warp_sweep from `s` against the enumerated law of one,
// compared on the topics alone and on topics and proposals together: both above kJointPass.
// Returns the smaller p.
inline double expect_warp_sweep_law(const WarpSampler& s, std::size_t runs, std::uint64_t seed,
                                    const std::string& label) {
  JointRng rng = seed_rng_from_u64<JointRng>(seed);
  const SweepLaw counts = warp_sweep_counts(s, joint_draws(runs), rng);
  const SweepLaw law = warp_sweep_law(s);
  const std::size_t n = s.assignments.size();
  const TwoSampleResult topics = chi_square_goodness_of_fit(topics_of(counts, n), topics_of(law, n));
  const TwoSampleResult both = chi_square_goodness_of_fit(counts, law);
  const double smallest = std::min(topics.p_value, both.p_value);
  char text[200];
  std::snprintf(text, sizeof text, "%s: smallest p=%.3g; topics p=%.3g (%zu bins), topics and proposals p=%.3g (%zu bins)",
                label.c_str(), smallest, topics.p_value, topics.degrees_of_freedom + 1, both.p_value,
                both.degrees_of_freedom + 1);
  std::printf("%s\n", text);
  EXPECT_GT(smallest, kJointPass) << "the sweep does not draw the law of its steps: " << text;
  return smallest;
}

}  // namespace merova::test_support
