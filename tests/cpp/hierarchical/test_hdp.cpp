// The HDP sampler: the first token's birth replayed draw by draw, the trace schedule, compaction
// in birth order, the step order of a sweep without resampling, concentration clamps,
// corpora without tokens, the theta-draw generator, count invariants, polls, input checks and
// the model-file record's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/hdp.hpp"
#include "models/hierarchical/hdp_state.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace hierarchical_hdp_test {

using namespace merova;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;
using merova::testing::corpus_of;
using merova::testing::Docs;
using merova::testing::expect_refusals;
using merova::testing::refusal_of;

namespace {

// Documents mixing two of three disjoint word blocks (words 0-5, 6-11, 12-17), a few empty.
Corpus mixed_corpus(std::size_t num_docs = 40, std::uint64_t seed = 7) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Docs docs;
  for (std::size_t d = 0; d < num_docs; ++d) {
    std::vector<std::uint32_t> doc;
    if (d % 13 != 5) {
      const std::uint64_t a = d % 3, b = (d / 3) % 3;
      for (int i = 0; i < 12; ++i)
        doc.push_back(static_cast<std::uint32_t>((i % 3 ? a : b) * 6 + uniform_below(rng, 6)));
    }
    docs.push_back(doc);
  }
  return corpus_of(docs, 18);
}

// The settings and fit options of a run.
struct HdpRun {
  HdpSettings settings;
  HdpFitOptions fit;
};

HdpRun options(std::uint64_t iters = 10, std::uint64_t trace_every = 1, bool resample = true) {
  HdpRun o;
  o.settings.alpha = 0.5;
  o.settings.gamma = 1.0;
  o.settings.beta = 0.1;
  o.settings.resample_conc = resample;
  o.fit.iters = iters;
  o.fit.progress_interval = trace_every;
  return o;
}

HdpSamplerState fit_run(const Corpus& c, const HdpRun& o, MultiplicativePcg128& rng, Progress& progress) {
  return fit_hdp(c, o.settings, o.fit, rng, progress);
}

HdpSamplerState run(const Corpus& c, const HdpRun& o, std::uint64_t seed = 3) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  NoProgress none;
  return fit_run(c, o, rng, none);
}

// n_k is the sum of row k of the counts and the number of tokens assigned to k; every topic
// holds a token; the stick weights and the rest sum to 1.
void expect_consistent(const HdpSamplerState& s, const Corpus& c) {
  const std::size_t K = s.num_topics;
  ASSERT_EQ(s.topic_counts.size(), K);
  ASSERT_EQ(s.root_weights.size(), K);
  std::vector<std::uint32_t> assigned(K, 0);
  std::vector<std::uint32_t> words(K * c.num_words(), 0);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    ASSERT_EQ(s.assignments[d].size(), c.docs[d].size());
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      ASSERT_LT(s.assignments[d][i], K);
      ++assigned[s.assignments[d][i]];
      ++words[s.assignments[d][i] * c.num_words() + c.docs[d][i]];
    }
  }
  double mass = s.root_rest;
  for (std::size_t k = 0; k < K; ++k) {
    EXPECT_GT(s.topic_counts[k], 0u);
    EXPECT_EQ(s.topic_counts[k], assigned[k]);
    for (std::size_t w = 0; w < c.num_words(); ++w) EXPECT_EQ(s.n_kw(k, w), words[k * c.num_words() + w]);
    mass += s.root_weights[k];
  }
  EXPECT_NEAR(mass, 1.0, 1e-12);
}

std::vector<std::uint64_t> sweeps_of(const HdpSamplerState& s) {
  std::vector<std::uint64_t> out;
  for (const HdpTracePoint& p : s.trace) out.push_back(p.iteration);
  return out;
}


// The exact posterior of the number of topics of a tiny corpus under the HDP with
// concentrations alpha and gamma, by enumeration: every partition of the tokens into topics,
// every table count of every (document, topic), the Chinese restaurant franchise's probability
// of the tables and the Dirichlet-multinomial of each topic's words. `grid` integrates alpha
// and gamma over their Gamma(1, 1) priors (log-spaced points from 1e-3 to 1e6) instead of
// holding them fixed. Returns P(K) for K = 0 .. tokens.
std::vector<double> exact_topic_count_posterior(const Docs& docs, std::size_t V, double alpha, double gamma, double eta,
                                                bool grid) {
  std::vector<std::pair<std::size_t, std::uint32_t>> tokens;  // (document, word)
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::uint32_t w : docs[d]) tokens.push_back({d, w});
  const std::size_t n = tokens.size(), D = docs.size();
  // Unsigned Stirling numbers of the first kind, as logarithms.
  std::vector<std::vector<double>> ln_s(n + 1, std::vector<double>(n + 1, -INFINITY));
  {
    std::vector<std::vector<double>> st(n + 1, std::vector<double>(n + 1, 0.0));
    st[0][0] = 1.0;
    for (std::size_t a = 1; a <= n; ++a)
      for (std::size_t b = 1; b <= a; ++b) st[a][b] = st[a - 1][b - 1] + static_cast<double>(a - 1) * st[a - 1][b];
    for (std::size_t a = 0; a <= n; ++a)
      for (std::size_t b = 0; b <= a; ++b)
        if (st[a][b] > 0) ln_s[a][b] = std::log(st[a][b]);
  }
  auto add_log = [](double& acc, double x) {
    if (x == -INFINITY) return;
    acc = acc == -INFINITY ? x : std::max(acc, x) + std::log1p(std::exp(-std::fabs(acc - x)));
  };
  // evidence[K][m]: everything but the terms that hold alpha and gamma, summed over the
  // partitions with K topics and the table counts with m tables in all.
  std::vector<std::vector<double>> evidence(n + 1, std::vector<double>(n + 1, -INFINITY));
  // Partitions as restricted growth strings (token -> topic, each topic at most one above the
  // largest before it), in lexicographic order.
  std::vector<std::size_t> block(n, 0);
  auto next_partition = [&] {
    for (std::size_t i = n; i-- > 1;) {
      const std::size_t top = *std::max_element(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(i));
      if (block[i] <= top) {
        ++block[i];
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(i) + 1, block.end(), 0);
        return true;
      }
    }
    return false;
  };
  do {
    const std::size_t K = *std::max_element(block.begin(), block.end()) + 1;
    std::vector<std::uint32_t> ndk(D * K, 0), nk(K, 0), nkw(K * V, 0);
    for (std::size_t i = 0; i < n; ++i) {
      ++ndk[tokens[i].first * K + block[i]], ++nk[block[i]], ++nkw[block[i] * V + tokens[i].second];
    }
    double words = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      words += std::lgamma(V * eta) - std::lgamma(V * eta + nk[k]);
      for (std::size_t w = 0; w < V; ++w) words += std::lgamma(nkw[k * V + w] + eta) - std::lgamma(eta);
    }
    // Every table count m_dk in 1 .. n_dk for the occupied cells.
    std::vector<std::size_t> cells;
    for (std::size_t c = 0; c < D * K; ++c)
      if (ndk[c] > 0) cells.push_back(c);
    std::vector<std::uint32_t> m(cells.size(), 1);
    for (;;) {
      std::vector<double> mk(K, 0.0);
      double lp = words;
      std::size_t total = 0;
      for (std::size_t j = 0; j < cells.size(); ++j) {
        lp += ln_s[ndk[cells[j]]][m[j]];
        mk[cells[j] % K] += m[j];
        total += m[j];
      }
      for (double x : mk) lp += std::lgamma(x);
      add_log(evidence[K][total], lp);
      std::size_t j = 0;
      while (j < cells.size() && m[j] == ndk[cells[j]]) m[j++] = 1;
      if (j == cells.size()) break;
      ++m[j];
    }
  } while (next_partition());
  // The alpha and gamma terms: alpha^m Gamma(alpha)^D / prod_d Gamma(alpha + n_d) and
  // gamma^K Gamma(gamma) / Gamma(gamma + m).
  auto concentration_terms = [&](double a, double g, std::size_t K, std::size_t total) {
    double lp = static_cast<double>(total) * std::log(a) + static_cast<double>(K) * std::log(g) + std::lgamma(g) -
                std::lgamma(g + static_cast<double>(total));
    for (const auto& doc : docs) lp += std::lgamma(a) - std::lgamma(a + static_cast<double>(doc.size()));
    return lp;
  };
  std::vector<std::pair<double, double>> points;  // (value, log weight)
  if (grid) {
    const double lo = std::log(1e-3), hi = std::log(1e6);
    const int steps = 120;
    const double du = (hi - lo) / (steps - 1);
    for (int i = 0; i < steps; ++i) {
      const double x = std::exp(lo + i * du);
      points.push_back({x, std::log(x) - x + std::log(du)});  // Gamma(1, 1) density times dx
    }
  }
  std::vector<double> out(n + 1, -INFINITY);
  for (std::size_t K = 1; K <= n; ++K)
    for (std::size_t total = 1; total <= n; ++total) {
      if (evidence[K][total] == -INFINITY) continue;
      if (!grid) {
        add_log(out[K], evidence[K][total] + concentration_terms(alpha, gamma, K, total));
        continue;
      }
      for (const auto& [a, wa] : points)
        for (const auto& [g, wg] : points) add_log(out[K], evidence[K][total] + concentration_terms(a, g, K, total) + wa + wg);
    }
  double z = -INFINITY;
  for (double x : out) add_log(z, x);
  for (double& x : out) x = std::exp(x - z);
  return out;
}
}  // namespace

TEST(HdpSampler, FirstTokenOpensTopicZeroWithABetaShareOfTheStick) {
  HdpSamplerState s;
  s.num_words = 5;
  s.eta = 0.1;
  s.alpha = 0.5;
  s.gamma = 2.0;
  s.assignments = {{0}};
  s.word_topics.resize(5);
  HdpPassScratch pass;
  hdp_begin_pass(s, pass);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(11);
  auto replay = rng;
  const std::vector<std::uint32_t> doc{4};
  hdp_draw_doc(s, 0, doc, false, pass, rng);
  // Only the new-topic weight exists: one uniform for the draw, then Gamma(1) and Gamma(gamma).
  uniform01(replay);
  const double x = sample_gamma_pcg(1.0, replay), y = sample_gamma_pcg(2.0, replay);
  ASSERT_EQ(s.num_topics, 1u);
  EXPECT_EQ(s.assignments[0][0], 0u);
  EXPECT_EQ(s.root_weights[0], x / (x + y));
  EXPECT_EQ(s.root_rest, (1.0 - x / (x + y)) * 1.0);
  EXPECT_EQ(s.n_kw(0, 4), 1u);
  EXPECT_EQ(s.topic_counts[0], 1u);
  EXPECT_EQ(rng.state(), replay.state());

  // A whole fit without sweeps: the first token of the corpus is in topic 0, K >= 1, and the one
  // table draw after the initial pass left a consistent state.
  const Corpus m = mixed_corpus();
  const HdpSamplerState start = run(m, options(0));
  EXPECT_EQ(start.assignments[0][0], 0u);
  EXPECT_GE(start.num_topics, 1u);
  EXPECT_TRUE(start.trace.empty());
  expect_consistent(start, m);
}

TEST(HdpSampler, SweepsSampleTheExactPosteriorOfATinyCorpus) {
  // The number of topics along one long run against the exact posterior. Each case would fail
  // with a sweep that leaves the posterior behind: group moves taken in topic order (which
  // earlier moves change), or gamma resampled after the stick it should have shaped.
  struct Case {
    Docs docs;
    double alpha, gamma, eta;
    bool resample;
  };
  const std::vector<Case> cases{
      {{{0, 0, 1}, {0, 1, 2}}, 1.0, 1.0, 0.5, false},
      {{{0, 0, 1, 2}, {0, 1, 1}}, 3.0, 1.0, 0.5, false},  // several tables per topic and document
      {{{0, 0, 1}, {0, 1, 2}}, 1.0, 1.0, 0.5, true},
  };
  for (const Case& k : cases) {
    const Corpus c = corpus_of(k.docs, 3);
    HdpRun o;
    o.settings.alpha = k.alpha;
    o.settings.gamma = k.gamma;
    o.settings.beta = k.eta;
    o.settings.resample_conc = k.resample;
    o.fit.iters = 150000;
    o.fit.progress_interval = 1;
    const HdpSamplerState s = run(c, o, 17);
    const std::vector<double> want = exact_topic_count_posterior(k.docs, 3, k.alpha, k.gamma, k.eta, k.resample);
    std::vector<double> got(want.size(), 0.0);
    for (std::size_t i = 100; i < s.trace.size(); ++i) got[s.trace[i].num_topics] += 1.0 / (s.trace.size() - 100);
    double distance = 0.0;
    for (std::size_t K = 0; K < want.size(); ++K) distance += std::fabs(got[K] - want[K]) / 2;
    // About 0.003 from the run's own noise; each of the faults above gives 0.01 to 0.04.
    EXPECT_LT(distance, 0.007) << k.alpha << " " << k.resample;
  }
}

TEST(HdpSampler, TraceSchedule) {
  struct Case {
    std::uint64_t iters, progress_interval, trace_every;
    std::vector<std::uint64_t> sweeps;
  };
  auto range = [](std::uint64_t step, std::uint64_t last) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t s = step; s <= last; s += step) v.push_back(s);
    return v;
  };
  const std::vector<Case> cases{
      {150, 0, 3, range(3, 150)},  // the automatic interval: iters / 50
      {10, 0, 1, range(1, 10)},
      {7, 3, 3, {3, 6, 7}},        // and always the last sweep
      {150, 200, 200, {150}},
      {5, 1, 1, range(1, 5)},
      {0, 0, 1, {}},
  };
  const Corpus c = corpus_of({{0, 1, 2}, {2, 1}}, 3);
  for (const Case& k : cases) {
    const HdpRun o{HdpSettings{}, HdpFitOptions{k.iters, k.progress_interval}};
    EXPECT_EQ(hdp_trace_every(o.fit), k.trace_every) << k.iters;
    EXPECT_EQ(sweeps_of(run(c, o)), k.sweeps) << k.iters << " " << k.progress_interval;
  }
  EXPECT_EQ(range(3, 150).size(), 50u);
}

TEST(HdpSampler, CompactionKeepsBirthOrder) {
  // Topics 0..3 with counts 2, 0, 1, 0: topics 0 and 2 survive as 0 and 1.
  HdpSamplerState s;
  s.num_words = 3;
  s.num_topics = 4;
  s.root_weights = {0.4, 0.1, 0.3, 0.05};
  s.assignments = {{0, 2}, {}, {0}};
  const Docs docs{{0, 1}, {}, {2}};
  hdp_recount(s, docs);
  EXPECT_EQ(s.topic_counts, (std::vector<std::uint32_t>{2, 0, 1, 0}));
  hdp_compact_topics(s);
  EXPECT_EQ(s.num_topics, 2u);
  EXPECT_EQ(s.topic_counts, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(s.root_weights, (std::vector<double>{0.4, 0.3}));
  EXPECT_EQ(s.assignments, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {}, {0}}));
  EXPECT_EQ(s.n_kw(0, 0), 1u);
  EXPECT_EQ(s.n_kw(0, 2), 1u);
  EXPECT_EQ(s.n_kw(1, 1), 1u);
  EXPECT_EQ(s.n_kw(1, 0) + s.n_kw(1, 2) + s.n_kw(0, 1), 0u);
  // Nothing empty: nothing changes.
  const HdpSamplerState before = s;
  hdp_compact_topics(s);
  EXPECT_EQ(s.word_topics, before.word_topics);
  EXPECT_EQ(s.assignments, before.assignments);
}

TEST(HdpSampler, ASweepIsDrawsThenGroupMovesThenCompactionThenTablesInThatOrder) {
  // Without resampling, one sweep is the initial pass and table draw, then for every document a
  // pass over its tokens (remove, draw) followed by the moves of its topic groups, then
  // compaction, the tables and the stick; nothing else takes random numbers.
  const Corpus c = mixed_corpus(20);
  HdpRun o = options(1, 1, false);
  const HdpSamplerState got = run(c, o, 5);
  HdpRun zero = o;
  zero.fit.iters = 0;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
  NoProgress none;
  HdpSamplerState s = fit_run(c, zero, rng, none);
  HdpSplitMergeScratch split;
  hdp_split_merge(s, c.docs, kHdpSplitMergeProposals, split, rng, HdpSplitMerge::Both);
  HdpPassScratch pass;
  hdp_begin_pass(s, pass);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    hdp_draw_doc(s, d, c.docs[d], true, pass, rng);
    hdp_move_groups(s, d, c.docs[d], pass, rng);
  }
  hdp_compact_topics(s);
  hdp_draw_root(s, hdp_sample_tables(s, rng), rng);
  EXPECT_EQ(got.assignments, s.assignments);
  EXPECT_EQ(got.root_weights, s.root_weights);
  EXPECT_EQ(got.root_rest, s.root_rest);
  ASSERT_EQ(got.trace.size(), 1u);
  EXPECT_EQ(got.trace[0].alpha, 0.5);  // the start values: nothing resampled
  EXPECT_EQ(got.trace[0].gamma, 1.0);
  EXPECT_EQ(got.trace[0].num_topics, s.num_topics);
  EXPECT_EQ(got.trace[0].log_likelihood, hdp_log_likelihood(s, c));
}

TEST(HdpSampler, ConcentrationsStayInsideTheirClamps) {
  const Corpus c = mixed_corpus(60);
  // An upper clamp just above the floor: every resampled value is one of the two bounds or
  // between them, and draws above the clamp land on it exactly.
  HdpRun o = options(8);
  o.settings.concentration_max = 1.0005e-3;
  const HdpSamplerState s = run(c, o);
  bool at_max = false;
  for (const HdpTracePoint& p : s.trace) {
    for (double v : {p.alpha, p.gamma}) {
      EXPECT_GE(v, 1e-3);
      EXPECT_LE(v, 1.0005e-3);
      at_max |= v == 1.0005e-3;
    }
  }
  EXPECT_TRUE(at_max);
  // A huge table count: alpha's posterior lies far above the clamp and lands on it exactly,
  // gamma's (shape 1 or 2, rate about ln m) falls below the floor now and then and lands on it.
  HdpSamplerState h;
  h.num_topics = 1;
  h.alpha = 0.5;
  h.gamma = 1.0;
  h.concentration_max = 1e6;
  h.assignments = {{0, 0, 0}, {}, {0}};
  bool at_floor = false;
  for (std::uint64_t seed = 0; seed < 2000 && !at_floor; ++seed) {
    HdpSamplerState x = h;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
    hdp_resample_gamma(x, std::uint32_t{1} << 31, rng);
    hdp_resample_alpha(x, std::uint32_t{1} << 31, rng);
    EXPECT_EQ(x.alpha, 1e6);
    EXPECT_GE(x.gamma, 1e-3);
    at_floor = x.gamma == 1e-3;
  }
  EXPECT_TRUE(at_floor);
}

TEST(HdpSampler, DocumentsWithoutTokens) {
  // A vocabulary but no tokens: K stays 0, nothing is resampled, NaN trace points, empty estimates.
  const Corpus empty = corpus_of({{}, {}, {}}, 4);
  const HdpSamplerState s = run(empty, options(3));
  EXPECT_EQ(s.num_topics, 0u);
  ASSERT_EQ(s.trace.size(), 3u);
  for (const HdpTracePoint& p : s.trace) {
    EXPECT_EQ(p.num_topics, 0u);
    EXPECT_TRUE(std::isnan(p.log_likelihood));
    EXPECT_EQ(p.alpha, 0.5);
    EXPECT_EQ(p.gamma, 1.0);
  }
  EXPECT_EQ(s.root_rest, 1.0);
  const Matrix tw = hdp_topic_word(s), dt = hdp_doc_topic(s);
  EXPECT_EQ(tw.rows, 0u);
  EXPECT_EQ(dt.rows, 3u);
  EXPECT_EQ(dt.cols, 0u);

  // An empty document among others: its row is alpha beta_k normalised.
  const Corpus c = mixed_corpus(20);
  ASSERT_TRUE(c.docs[5].empty());
  const HdpSamplerState f = run(c, options(4));
  const Matrix theta = hdp_doc_topic(f);
  double total = 0.0;
  for (double b : f.root_weights) total += f.alpha * b;
  for (std::size_t k = 0; k < f.num_topics; ++k) EXPECT_DOUBLE_EQ(theta(5, k), f.alpha * f.root_weights[k] / total);
}

TEST(HdpSampler, ThetaDrawsComeFromSeedPlusOne) {
  const Corpus c = mixed_corpus(15);
  const HdpSamplerState s = run(c, options(3));
  NoProgress none;
  const std::size_t K = s.num_topics;
  // The first draw of the first document replayed from seed + 1.
  auto expect_first_row = [&](std::uint64_t seed, std::uint64_t generator_seed) {
    const auto draws = hdp_theta_draws(s, seed, 2, none);
    ASSERT_TRUE(draws);
    EXPECT_EQ(draws->d0, 2u);
    EXPECT_EQ(draws->d1, c.docs.size());
    EXPECT_EQ(draws->d2, K);
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(generator_seed);
    std::vector<std::uint32_t> n(K, 0);
    for (std::uint32_t k : s.assignments[0]) ++n[k];
    std::vector<double> g(K);
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      g[k] = sample_gamma_pcg(std::max(s.alpha * s.root_weights[k] + n[k], 1e-12), rng);
      total += g[k];
    }
    for (std::size_t k = 0; k < K; ++k) EXPECT_EQ(draws->data[k], static_cast<float>(g[k] / total));
  };
  expect_first_row(41, 42);
  expect_first_row(std::numeric_limits<std::uint64_t>::max(), 0);  // wraps
  EXPECT_FALSE(hdp_theta_draws(s, 41, 0, none));
}

TEST(HdpSampler, CountsStayConsistentAndRunsRepeatPerSeed) {
  const Corpus c = mixed_corpus(50);
  const HdpSamplerState a = run(c, options(15), 9);
  expect_consistent(a, c);
  const HdpSamplerState b = run(c, options(15), 9);
  EXPECT_EQ(a.assignments, b.assignments);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(a.root_weights, b.root_weights);
  const HdpSamplerState other = run(c, options(15), 10);
  EXPECT_NE(a.assignments, other.assignments);
  // The estimates are distributions.
  const Matrix tw = hdp_topic_word(a), dt = hdp_doc_topic(a);
  for (std::size_t k = 0; k < tw.rows; ++k) {
    double sum = 0.0;
    for (double x : tw.row(k)) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  for (std::size_t d = 0; d < dt.rows; ++d) {
    double sum = 0.0;
    for (double x : dt.row(d)) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST(HdpSampler, PollsBeforeEverySweep) {
  const Corpus c = mixed_corpus(10);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  PollCounter counter;
  fit_run(c, options(6), rng, counter);
  EXPECT_EQ(counter.polls, 6u);
  PollCounter stop(3);
  EXPECT_THROW(fit_run(c, options(6), rng, stop), StopRequest);
  EXPECT_EQ(stop.polls, 3u);
}

TEST(HdpSampler, RefusesBadInputBeforeAnyWork) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  const auto before = rng.state();
  NoProgress none;
  EXPECT_EQ(value_error_of([&] { fit_run(corpus_of({{}}, 0), options(1), rng, none); }),
            "fit_hdp: vocabulary size must be positive");
  EXPECT_EQ(rng.state(), before);
}

// The constructor's checks, the first failure reported; a stored record with the same settings
// is refused as it is read, so no fit meets them.
TEST(HdpSettings, ChecksInOrderAndOnLoad) {
  auto with = [](auto edit) {
    HdpSettings s;
    edit(s);
    return s;
  };
  const std::string clamp =
      "concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled concentrations, "
      "whose lower floor is 1e-3)";
  const double nan = std::nan("");
  const std::vector<std::pair<HdpSettings, std::string>> cases{
      {with([](auto& s) { s.alpha = 0.0; }), "alpha and gamma must be > 0"},
      {with([&](auto& s) { s.gamma = nan; }), "alpha and gamma must be > 0"},
      {with([](auto& s) { s.beta = -1.5; s.gamma = INFINITY; }), "alpha and gamma must be > 0"},
      {with([](auto& s) { s.beta = -1.5; s.concentration_max = 0.0; }), "beta must be > 0"},
      {with([](auto& s) { s.concentration_max = 1e-3; }), clamp},
      {with([](auto& s) { s.concentration_max = INFINITY; }), clamp},
  };
  for (const auto& [settings, message] : cases) {
    EXPECT_EQ(value_error_of([&] { checked_hdp_settings(settings); }), message);
    HdpState stored;
    stored.settings = settings;
    EXPECT_EQ(value_error_of([&] { validate_record(stored); }).rfind("not a valid merova model file: ", 0), 0u) << message;
  }
  EXPECT_EQ(checked_hdp_settings(HdpSettings{}), HdpSettings{});
  EXPECT_NO_THROW(validate_record(HdpState{}));
}

TEST(HdpState, RecordRoundTripAndChecks) {
  const Corpus c = mixed_corpus(12);
  const HdpSettings st;
  NoProgress none;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  const HdpSamplerState sampler = fit_hdp(c, st, HdpFitOptions{6, 2}, rng, none);
  const HdpFit f = hdp_fit_result(sampler, c, st.seed, 3, none);
  ASSERT_TRUE(f.theta_draws);
  EXPECT_EQ(f.theta_draws->d0, 3u);
  EXPECT_EQ(f.topic_names.size(), f.num_topics);
  HdpState s{HdpFit(f), st, true};
  s.theta_draws.reset();  // never saved
  EXPECT_EQ(decode_body<HdpState>(encode_body(s)), s);
  const auto back = hdp_fit_of(HdpState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->topic_word, f.topic_word);
  EXPECT_EQ(back->trace, f.trace);
  EXPECT_FALSE(back->theta_draws);

  expect_refusals<HdpState>(s, {
      {[](HdpState& x) { x.settings.gamma = 0; }, "gamma 0 is not a positive finite number"},
      {[](HdpState& x) { x.settings.beta = INFINITY; }, "beta inf is not a positive finite number"},
      {[](HdpState& x) { x.settings.concentration_max = 1e-3; }, "concentration_max 0.001 is not finite and > 1e-3"},
      {[](HdpState& x) { x.alpha = -1; }, "fitted_alpha -1 is not a positive finite number"},
      {[](HdpState& x) { x.held.set(x.corpus, false); }, "a fitted HDP has no training corpus"},
      {[](HdpState& x) { x.held.set(x.topic_word, false); }, "a fitted HDP has no topic_word or doc_topic"},
      {[](HdpState& x) { x.num_topics += 1; }, "topic_names has"},
      {[](HdpState& x) { x.topic_names.clear(), x.num_topics += 1; }, "topic_word is"},
      {[](HdpState& x) { x.corpus.vocabulary.push_back("extra"), x.corpus.doc_freqs.push_back(0),
                          x.corpus.word_counts.push_back(0); }, "topic_word is"},
      {[](HdpState& x) { x.doc_topic.rows -= 1; }, "doc_topic is"},
      {[](HdpState& x) { x.trace[1].iteration = x.trace[0].iteration; }, "trace point at sweep"},
      {[](HdpState& x) { x.trace.back().num_topics += 1; }, "the last trace point has"},
  });
  // An unfitted record restores no fit but is checked all the same.
  HdpState unfitted = s;
  unfitted.fitted = false;
  EXPECT_EQ(refusal_of(unfitted), "<accepted>");
  EXPECT_FALSE(hdp_fit_of(std::move(unfitted)));
}

}  // namespace hierarchical_hdp_test
