// The PA sampler: the block-diagonal alpha_sub start, the re-estimation schedule and its
// maximum-likelihood concentration, the random start and one draw per token, the sweep against a
// plain restatement of the joint pair draw (its joint distribution: test_pa_joint.cpp), count
// invariants after serial and parallel sweeps,
// independence from the team, the log-likelihood by hand, the fit's schedule of draws, trace
// points and reports, the early stop, size checks and planted recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "core/modelfile/archive.hpp"
#include "models/hierarchical/hierarchical_records.hpp"
#include "models/hierarchical/pa.hpp"
#include "models/hierarchical/pa_state.hpp"
#include "hierarchical/sweep_fixtures.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/errors.hpp"

namespace hierarchical_pa_test {

using namespace merova;
using merova::test_support::value_error_of;
using merova::testing::corpus_of;
using merova::testing::Docs;
using merova::testing::expect_refusals;
using merova::testing::refusal_of;
using merova::testing::block_corpus;
using merova::testing::Reports;

namespace {

// Documents over three word blocks, some with repeated words, a few empty.
Corpus small_corpus(std::size_t num_docs = 40, std::uint64_t seed = 4) { return block_corpus(num_docs, seed, {9, 4, 3, 8}); }

PaSettings settings(std::uint64_t s = 2, std::uint64_t k = 4) {
  PaSettings p;
  p.num_super = s;
  p.num_topics = k;
  p.alpha = 0.3;
  p.beta = 0.05;
  p.seed = 17;
  return p;
}

struct Chain {
  PaSampler s;
  MultiplicativePcg128 rng{1};
};

Chain start(const Corpus& c, const PaSettings& st) {
  Chain r;
  r.rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  r.s = pa_init(c, st, r.rng);
  return r;
}

void sweeps(Chain& r, const Corpus& c, std::uint64_t threads, int n, std::size_t workers = 0) {
  PaBatch batch = make_dense_batch<std::uint32_t, PaScratch>(pa_table_specs(r.s.num_words, r.s.num_sub),
                                                              c.num_docs(), threads);
  batch.max_workers = workers;
  batch.verify_footprints = true;
  for (int i = 0; i < n; ++i) pa_sweep(r.s, c.docs, batch, r.rng);
}

// Every count recomputed from the assignments.
void expect_consistent(const PaSampler& s, const Corpus& c) {
  const std::size_t S = s.num_super, K = s.num_sub, V = s.num_words, D = c.num_docs();
  std::vector<std::uint32_t> nds(D * S, 0), ndsk(D * S * K, 0), nwk(V * K, 0), nk(K, 0);
  for (std::size_t d = 0; d < D; ++d) {
    ASSERT_EQ(s.token_super[d].size(), c.docs[d].size());
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      const std::uint32_t j = s.token_super[d][i], k = s.token_sub[d][i], w = c.docs[d][i];
      ASSERT_LT(j, S);
      ASSERT_LT(k, K);
      ++nds[d * S + j], ++ndsk[(d * S + j) * K + k], ++nwk[w * K + k], ++nk[k];
    }
  }
  EXPECT_EQ(s.doc_super, nds);
  EXPECT_EQ(s.doc_super_sub, ndsk);
  EXPECT_EQ(s.word_sub, nwk);
  EXPECT_EQ(s.sub_totals, nk);
}

// The joint draw as the model states it, over a K x V table.
void reference_sweep(PaSampler& s, const Corpus& c, MultiplicativePcg128& rng) {
  const std::size_t S = s.num_super, K = s.num_sub, V = s.num_words;
  std::vector<std::uint32_t> nkw(K * V);
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t k = 0; k < K; ++k) nkw[k * V + w] = s.word_sub[w * K + k];
  std::vector<double> q(S * K);
  for (std::size_t d = 0; d < c.num_docs(); ++d) {
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      const std::uint32_t w = c.docs[d][i], s0 = s.token_super[d][i], k0 = s.token_sub[d][i];
      --s.doc_super[d * S + s0], --s.doc_super_sub[(d * S + s0) * K + k0], --nkw[k0 * V + w], --s.sub_totals[k0];
      double cnt = 0.0;
      for (std::size_t j = 0; j < S; ++j) cnt += s.doc_super[d * S + j];
      for (std::size_t j = 0; j < S; ++j) {
        double asum = 0.0;
        for (std::size_t k = 0; k < K; ++k) asum += s.alpha_sub[j * K + k];
        const double g = s.doc_super[d * S + j] + asum;
        const double f = (s.doc_super[d * S + j] + s.alpha) / (cnt + static_cast<double>(S) * s.alpha);
        for (std::size_t k = 0; k < K; ++k)
          q[j * K + k] = ((nkw[k * V + w] + s.beta) / (s.sub_totals[k] + static_cast<double>(V) * s.beta)) *
                         (((s.doc_super_sub[(d * S + j) * K + k] + s.alpha_sub[j * K + k]) / g) * f);
      }
      double total = 0.0;
      for (double x : q) total += x;
      double r = uniform01(rng) * total;
      std::size_t pick = S * K - 1;
      for (std::size_t x = 0; x < S * K; ++x) {
        r -= q[x];
        if (r <= 0) {
          pick = x;
          break;
        }
      }
      const std::uint32_t j = static_cast<std::uint32_t>(pick / K), k = static_cast<std::uint32_t>(pick % K);
      ++s.doc_super[d * S + j], ++s.doc_super_sub[(d * S + j) * K + k], ++nkw[k * V + w], ++s.sub_totals[k];
      s.token_super[d][i] = j;
      s.token_sub[d][i] = k;
    }
  }
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t k = 0; k < K; ++k) s.word_sub[w * K + k] = nkw[k * V + w];
}

// Stops the fit at the given poll.
struct StopAt final : Progress {
  std::size_t at, polls = 0;
  explicit StopAt(std::size_t n) : at(n) {}
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (++polls == at) throw std::runtime_error("stop");
  }
};

PaFitOptions fit_options(std::uint64_t iters, std::uint64_t check_every = 10) {
  PaFitOptions o;
  o.iters = iters;
  o.check_every = check_every;
  return o;
}

}  // namespace

TEST(PaSampler, AlphaSubStartsBlockDiagonal) {
  struct Case {
    std::size_t S, K;
    std::vector<std::size_t> favoured;  // the super-topic each sub-topic favours
  };
  const std::vector<Case> cases = {{2, 6, {0, 0, 0, 1, 1, 1}}, {3, 4, {0, 0, 1, 2}}, {4, 2, {0, 2}}, {1, 3, {0, 0, 0}}};
  for (const Case& c : cases) {
    const std::vector<double> a = pa_initial_alpha_sub(c.S, c.K, 0.2);
    ASSERT_EQ(a.size(), c.S * c.K);
    for (std::size_t s = 0; s < c.S; ++s)
      for (std::size_t k = 0; k < c.K; ++k)
        EXPECT_EQ(a[s * c.K + k], c.favoured[k] == s ? 5.0 * 0.2 : 0.2) << c.S << " " << c.K << " " << s << " " << k;
  }
}

TEST(PaSampler, ReestimatedEveryTenthSweepAfterTheFirstQuarter) {
  // 200 sweeps: after sweeps 60, 70, ..., 200; 13 sweeps: after sweep 13 alone.
  for (std::uint64_t t = 1; t <= 200; ++t) EXPECT_EQ(pa_reestimates_after(t, 200), t > 50 && t % 10 == 0) << t;
  for (std::uint64_t t = 1; t <= 13; ++t) EXPECT_EQ(pa_reestimates_after(t, 13), t == 13) << t;
  for (std::uint64_t t = 1; t <= 12; ++t) EXPECT_FALSE(pa_reestimates_after(t, 12)) << t;
  // Twelve sweeps keep the start; thirteen re-estimate once.
  const Corpus c = small_corpus(20);
  NoProgress none;
  const std::vector<double> first = pa_initial_alpha_sub(2, 4, 0.3);
  EXPECT_EQ(fit_pa(c, settings(), fit_options(12), none).alpha_sub.data, first);
  const PaFit once = fit_pa(c, settings(), fit_options(13), none);
  EXPECT_NE(once.alpha_sub.data, first);
  for (double v : once.alpha_sub.data) EXPECT_GE(v, 0.001);
}

// A sampler whose super-topic 0 holds, in every document, 8 to 60 tokens drawn from a
// Dirichlet(planted)-multinomial over K sub-topics; super-topic 1 holds nothing.
PaSampler planted_pair_counts(const std::vector<double>& planted, std::size_t D, std::uint64_t seed) {
  const std::size_t S = 2, K = planted.size();
  PaSampler s;
  s.num_super = S;
  s.num_sub = K;
  s.alpha = 0.3;
  s.alpha_sub = pa_initial_alpha_sub(S, K, s.alpha);
  s.doc_super.assign(D * S, 0);
  s.doc_super_sub.assign(D * S * K, 0);
  s.token_super.resize(D);
  s.token_sub.resize(D);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  std::vector<double> theta(K);
  for (std::size_t d = 0; d < D; ++d) {
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) sum += (theta[k] = sample_gamma_pcg(planted[k], rng));
    const std::size_t n = 8 + uniform_below(rng, 53);
    for (std::size_t i = 0; i < n; ++i) {
      double u = uniform01(rng) * sum;
      std::size_t k = 0;
      while (k + 1 < K && (u -= theta[k]) > 0.0) ++k;
      ++s.doc_super_sub[d * S * K + k];
      ++s.doc_super[d * S];
    }
  }
  return s;
}

// The Dirichlet-multinomial log-likelihood of super-topic 0's counts, written out.
double pair_log_likelihood(const PaSampler& s, const std::vector<double>& a) {
  const std::size_t S = s.num_super, K = s.num_sub;
  double A = 0.0, ll = 0.0;
  for (double v : a) A += v;
  for (std::size_t d = 0; d < s.token_sub.size(); ++d) {
    ll += std::lgamma(A) - std::lgamma(static_cast<double>(s.doc_super[d * S]) + A);
    for (std::size_t k = 0; k < K; ++k)
      ll += std::lgamma(static_cast<double>(s.doc_super_sub[d * S * K + k]) + a[k]) - std::lgamma(a[k]);
  }
  return ll;
}

TEST(PaSampler, ReestimationKeepsThePooledDirectionWithTheLikeliestConcentration) {
  // A concentration of 0.8 over four sub-topics, far from the start's 3.6 (and from any fixed
  // multiple of alpha).
  const std::vector<double> planted = {0.05, 0.15, 0.2, 0.4};
  PaSampler s = planted_pair_counts(planted, 3000, 8);
  const std::vector<double> unused(s.alpha_sub.begin() + 4, s.alpha_sub.end());
  const Matrix m = super_sub_from_counts(s.doc_super_sub, s.alpha_sub, 2, 4);
  pa_reestimate_alpha_sub(s);
  const std::vector<double> a(s.alpha_sub.begin(), s.alpha_sub.begin() + 4);
  double c = 0.0;
  for (double v : a) c += v;
  EXPECT_NEAR(c, 0.8, 0.1);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(a[k] / c, m(0, k), 1e-12) << k;  // the pooled direction
    EXPECT_NEAR(a[k], planted[k], 0.25 * planted[k]) << k;
  }
  // The likeliest concentration along that direction: the likelihood falls either way.
  for (double step : {-1e-3, 1e-3}) {
    std::vector<double> b = a;
    for (double& v : b) v *= 1.0 + step;
    EXPECT_LT(pair_log_likelihood(s, b), pair_log_likelihood(s, a)) << step;
  }
  // A super-topic no document uses keeps its prior.
  EXPECT_EQ(std::vector<double>(s.alpha_sub.begin() + 4, s.alpha_sub.end()), unused);
  // A sub-topic a super-topic never holds goes to the floor.
  PaSampler z = planted_pair_counts({0.3, 0.3, 0.3}, 200, 9);
  for (std::size_t d = 0; d < 200; ++d) {
    z.doc_super[d * 2] -= z.doc_super_sub[d * 6 + 2];
    z.doc_super_sub[d * 6 + 2] = 0;
  }
  pa_reestimate_alpha_sub(z);
  EXPECT_EQ(z.alpha_sub[2], 0.001);
  EXPECT_GT(z.alpha_sub[0], 0.1);
}

TEST(PaSampler, StartAndSweepTakeOneDrawPerDocumentAndToken) {
  const Corpus c = small_corpus();
  const PaSettings st = settings(3, 4);
  Chain r = start(c, st);
  auto replay = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  std::uint64_t tokens = 0;
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    const auto j = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::floor(uniform01(replay) * 3.0)) % 3);
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      EXPECT_EQ(r.s.token_super[d][i], j);
      EXPECT_EQ(r.s.token_sub[d][i], static_cast<std::uint64_t>(std::floor(uniform01(replay) * 4.0)) % 4);
      ++tokens;
    }
  }
  EXPECT_EQ(r.rng.state(), replay.state());
  expect_consistent(r.s, c);
  sweeps(r, c, 1, 1);
  for (std::uint64_t i = 0; i < tokens; ++i) replay.next_u64();
  EXPECT_EQ(r.rng.state(), replay.state());
  // A parallel sweep takes one draw of the master.
  sweeps(r, c, 4, 1);
  replay.next_u64();
  EXPECT_EQ(r.rng.state(), replay.state());
}

TEST(PaSampler, SerialSweepsMatchThePlainRestatement) {
  for (auto [S, K] : {std::pair<std::size_t, std::size_t>{1, 2}, {2, 4}, {5, 3}}) {
    const Corpus c = small_corpus(30, 9);
    Chain a = start(c, settings(S, K)), b = start(c, settings(S, K));
    for (int i = 0; i < 4; ++i) {
      sweeps(a, c, 1, 1);
      reference_sweep(b.s, c, b.rng);
      pa_reestimate_alpha_sub(a.s);
      pa_reestimate_alpha_sub(b.s);
    }
    EXPECT_EQ(a.s.token_super, b.s.token_super) << S << " " << K;
    EXPECT_EQ(a.s.token_sub, b.s.token_sub) << S << " " << K;
    EXPECT_EQ(a.s.word_sub, b.s.word_sub);
    EXPECT_EQ(a.s.alpha_sub, b.s.alpha_sub);
    expect_consistent(a.s, c);
  }
}

TEST(PaSampler, ParallelSweepsKeepTheCountsAndIgnoreTheTeam) {
  const Corpus c = small_corpus(45, 2);
  const PaSettings st = settings(2, 4);
  Chain serial = start(c, st);
  sweeps(serial, c, 1, 5);
  Chain zero = start(c, st);
  sweeps(zero, c, 0, 5);  // 0 threads is the serial sweep
  EXPECT_EQ(zero.s.token_sub, serial.s.token_sub);
  for (std::uint64_t threads : {2u, 3u, 7u, 80u}) {  // 80 > D: one document per block
    Chain want = start(c, st);
    sweeps(want, c, threads, 5, 1);
    // The merge keeps every token counted once: no count lost, none below zero.
    expect_consistent(want.s, c);
    EXPECT_NE(want.s.token_sub, serial.s.token_sub) << threads;
    for (std::size_t workers : {2u, 3u, 0u}) {
      Chain got = start(c, st);
      sweeps(got, c, threads, 5, workers);
      EXPECT_EQ(got.s.token_sub, want.s.token_sub) << threads << " " << workers;
      EXPECT_EQ(got.s.token_super, want.s.token_super) << threads << " " << workers;
      EXPECT_EQ(got.s.word_sub, want.s.word_sub);
    }
  }
}

TEST(PaSampler, LogLikelihoodByHand) {
  // Doc 0 = words {0, 1}, sub-topics {0, 0}; doc 1 = word {1}, sub-topic 1; K = 2, V = 2.
  const Corpus c = corpus_of({{0, 1}, {1}}, 2);
  Chain r = start(c, settings(2, 2));
  r.s.token_super = {{0, 0}, {1}};
  r.s.token_sub = {{0, 0}, {1}};
  r.s.doc_super = {2, 0, 0, 1};
  r.s.doc_super_sub = {2, 0, 0, 0, 0, 0, 0, 1};
  r.s.word_sub = {1, 0, 1, 1};
  r.s.sub_totals = {2, 1};
  const double a = 0.3, b = 0.05;
  auto lg = [](double x) { return ln_gamma_stirling10(x); };
  const double docs = ((lg(2 + a) - lg(a)) - (lg(2 + 2 * a) - lg(2 * a))) + ((lg(1 + a) - lg(a)) - (lg(1 + 2 * a) - lg(2 * a)));
  const double topics = (((lg(1 + b) - lg(b)) + (lg(1 + b) - lg(b))) - (lg(2 + 2 * b) - lg(2 * b))) +
                        ((lg(1 + b) - lg(b)) - (lg(1 + 2 * b) - lg(2 * b)));
  EXPECT_NEAR(pa_log_likelihood(r.s, c.docs), docs + topics, 1e-12);
}

TEST(PaFit, DrawsTracePointsAndReports) {
  const Corpus c = small_corpus(30);
  Reports reports;
  PaFitOptions o = fit_options(40, 10);
  o.num_theta_draws = 5;
  PaFit f = fit_pa(c, settings(), o, reports);
  // Interval 40 / 10 = 4: draws at 4 ... 40, the last 5 kept; the last is the final state's.
  ASSERT_TRUE(f.theta_draws);
  EXPECT_EQ(f.theta_draws->d0, 5u);
  EXPECT_EQ(f.theta_draws->d1, c.num_docs());
  EXPECT_EQ(f.theta_draws->d2, 4u);
  const std::size_t last = 4 * c.num_docs() * 4;
  for (std::size_t i = 0; i < c.num_docs() * 4; ++i)
    EXPECT_EQ(f.theta_draws->data[last + i], static_cast<float>(f.doc_topic.data[i]));
  ASSERT_EQ(f.fit_history.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(f.fit_history[i].first, 10 * (i + 1));
  EXPECT_FALSE(f.converged);
  ASSERT_EQ(reports.calls.size(), 40u);
  EXPECT_EQ(reports.polls, 40u);
  for (std::uint64_t s = 1; s <= 40; ++s) EXPECT_EQ(reports.calls[s - 1], std::make_pair(s, std::uint64_t{40}));
  EXPECT_EQ(f.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2", "topic_3"}));
  // Shapes, row sums, and an empty document's uniform rows.
  EXPECT_EQ(f.topic_word.rows, 4u);
  EXPECT_EQ(f.topic_word.cols, 15u);
  EXPECT_EQ(f.super_sub.rows, 2u);
  EXPECT_EQ(f.doc_super->cols, 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k) sum += f.super_sub(s, k);
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  ASSERT_TRUE(c.docs[4].empty());
  for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(f.doc_topic(4, k), 0.25);
  for (std::size_t s = 0; s < 2; ++s) EXPECT_DOUBLE_EQ((*f.doc_super)(4, s), 0.5);

  // Without draws or trace; and no sweeps at all.
  o.keep_theta_draws = false;
  o.check_every = 0;
  f = fit_pa(c, settings(), o, reports);
  EXPECT_FALSE(f.theta_draws);
  EXPECT_TRUE(f.fit_history.empty());
  o.iters = 0;
  o.keep_theta_draws = true;
  f = fit_pa(c, settings(), o, reports);
  EXPECT_FALSE(f.theta_draws);
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_FALSE(f.converged);
}

TEST(PaFit, ToleranceEndsTheRunWithAFinalReport) {
  const Corpus c = small_corpus(30);
  Reports reports;
  PaFitOptions o = fit_options(500, 2);
  o.convergence_tol = 0.5;  // any two trace points agree this well
  const PaFit f = fit_pa(c, settings(), o, reports);
  EXPECT_TRUE(f.converged);
  ASSERT_EQ(f.fit_history.size(), 2u);
  EXPECT_EQ(f.fit_history.back().first, 4u);
  ASSERT_EQ(reports.calls.size(), 4u);
  EXPECT_EQ(reports.calls[2], std::make_pair(std::uint64_t{3}, std::uint64_t{500}));
  EXPECT_EQ(reports.calls[3], std::make_pair(std::uint64_t{4}, std::uint64_t{4}));
  // The early stop came before the tenth sweep: alpha_sub was never re-estimated.
  EXPECT_EQ(f.alpha_sub.data, pa_initial_alpha_sub(2, 4, 0.3));
}

TEST(PaFit, PollsEverySweepAndStopsOnRequest) {
  const Corpus c = small_corpus(20);
  StopAt stop(3);
  EXPECT_THROW(fit_pa(c, settings(), fit_options(50), stop), std::runtime_error);
  EXPECT_EQ(stop.polls, 3u);
}

TEST(PaFit, RepeatsPerSeedAndThreadCount) {
  const Corpus c = small_corpus(40);
  NoProgress none;
  std::vector<Matrix> by_threads;
  for (std::uint64_t threads : {1u, 3u}) {
    PaFitOptions o = fit_options(12, 4);
    o.num_threads = threads;
    const PaFit a = fit_pa(c, settings(), o, none), b = fit_pa(c, settings(), o, none);
    EXPECT_EQ(a.topic_word, b.topic_word);
    EXPECT_EQ(a.doc_topic, b.doc_topic);
    EXPECT_EQ(a.super_sub, b.super_sub);
    EXPECT_EQ(a.doc_super, b.doc_super);
    EXPECT_EQ(a.fit_history, b.fit_history);
    EXPECT_EQ(a.theta_draws, b.theta_draws);
    by_threads.push_back(a.topic_word);
  }
  EXPECT_NE(by_threads[0], by_threads[1]);
}

TEST(PaFit, RefusesWhatCannotBeCountedOrAllocated) {
  NoProgress none;
  const Corpus c = small_corpus(5);
  EXPECT_EQ(value_error_of([&] { fit_pa(corpus_of({}, 3), settings(), fit_options(1), none); }),
            "corpus contains no documents");
  EXPECT_EQ(value_error_of([&] { fit_pa(c, settings(2, std::uint64_t{1} << 40), fit_options(1), none); }),
            "num_sub is too large to allocate");
  EXPECT_EQ(value_error_of([&] { fit_pa(c, settings(std::uint64_t{1} << 40, 2), fit_options(1), none); }),
            "num_super is too large to allocate");
  // A D x S x K table beyond the machine's memory is refused before anything is allocated.
  EXPECT_EQ(value_error_of([&] { fit_pa(c, settings(std::uint64_t{1} << 31, std::uint64_t{1} << 31), fit_options(1), none); }),
            "num_super is too large to allocate");
}

TEST(PaFit, RecoversPlantedSuperAndSubTopics) {
  // Pachinko process: super-topic s mixes sub-topics s and s + 1 (of 4) with a proportion drawn
  // per document; every sub-topic owns 5 of 20 words; a document draws its tokens' super-topic
  // from d mod 3 (85%) or uniformly.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
  Docs docs;
  for (std::size_t d = 0; d < 120; ++d) {
    double share[3];
    for (double& x : share) x = uniform01(rng);
    std::vector<std::uint32_t> doc;
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t s = uniform01(rng) < 0.85 ? d % 3 : uniform_below(rng, 3);
      const std::size_t k = uniform01(rng) < share[s] ? s : s + 1;
      doc.push_back(static_cast<std::uint32_t>(k * 5 + uniform_below(rng, 5)));
    }
    docs.push_back(doc);
  }
  const Corpus c = corpus_of(docs, 20);
  NoProgress none;
  PaSettings st = settings(3, 4);
  st.beta = 0.01;
  const PaFit f = fit_pa(c, st, fit_options(200, 0), none);
  // Every planted sub-topic is one fitted sub-topic holding > 90% of its mass on its words.
  std::vector<std::size_t> match(4, 4);
  for (std::size_t planted = 0; planted < 4; ++planted)
    for (std::size_t k = 0; k < 4; ++k) {
      double mass = 0.0;
      for (std::size_t w = planted * 5; w < planted * 5 + 5; ++w) mass += f.topic_word(k, w);
      if (mass > 0.9) match[planted] = k;
    }
  std::vector<std::size_t> sorted = match;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Each fitted super-topic puts most of its mass on one planted pair (s, s + 1), a different
  // pair for each. (The estimated concentration lets a super-topic keep a share of the 15% of
  // tokens that the process draws from the other super-topics.)
  std::vector<std::size_t> pairs;
  for (std::size_t s = 0; s < 3; ++s) {
    std::size_t best = 0;
    double best_mass = 0.0;
    for (std::size_t p = 0; p < 3; ++p) {
      const double mass = f.super_sub(s, match[p]) + f.super_sub(s, match[p + 1]);
      if (mass > best_mass) best = p, best_mass = mass;
    }
    EXPECT_GT(best_mass, 0.6) << s;
    pairs.push_back(best);
  }
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(PaFit, RecoversPlantedSubTopicsThatAllCoOccur) {
  // Super-topic s holds sub-topics 2s and 2s + 1 (of 4); every document mixes both super-topics,
  // and each super-topic's pair, in shares drawn uniformly per document, so every sub-topic
  // co-occurs with every other in varying proportions; every sub-topic owns 5 of 20 words.
  // Over the seeds 1 to 10, on one thread and on four, every planted sub-topic is one fitted
  // sub-topic holding > 90% of its mass on its words. (Which fitted super-topic takes which
  // planted pair follows the block-diagonal start of alpha_sub over the fitted sub-topics'
  // numbers, which the sub-topics take at random: the super level finds the planted pairs only
  // where fitted sub-topics 0 and 1 are one pair, so it is not checked here.)
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
  Docs docs;
  for (std::size_t d = 0; d < 120; ++d) {
    const double share = uniform01(rng), pair[2] = {uniform01(rng), uniform01(rng)};
    std::vector<std::uint32_t> doc;
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t s = uniform01(rng) < share ? 0 : 1;
      const std::size_t k = 2 * s + (uniform01(rng) < pair[s] ? 0 : 1);
      doc.push_back(static_cast<std::uint32_t>(k * 5 + uniform_below(rng, 5)));
    }
    docs.push_back(doc);
  }
  const Corpus c = corpus_of(docs, 20);
  NoProgress none;
  for (std::uint64_t threads : {1u, 4u})
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      PaSettings st = settings(2, 4);
      st.alpha = 0.5, st.beta = 0.01, st.seed = seed;
      PaFitOptions o = fit_options(150, 0);
      o.num_threads = threads;
      o.keep_theta_draws = false;
      const PaFit f = fit_pa(c, st, o, none);
      std::vector<std::size_t> match;
      double worst = 1.0;
      for (std::size_t planted = 0; planted < 4; ++planted) {
        std::size_t best = 0;
        double best_mass = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
          double mass = 0.0;
          for (std::size_t w = planted * 5; w < planted * 5 + 5; ++w) mass += f.topic_word(k, w);
          if (mass > best_mass) best = k, best_mass = mass;
        }
        match.push_back(best);
        worst = std::min(worst, best_mass);
      }
      std::sort(match.begin(), match.end());
      EXPECT_EQ(match, (std::vector<std::size_t>{0, 1, 2, 3})) << "seed " << seed << ", threads " << threads;
      EXPECT_GT(worst, 0.9) << "seed " << seed << ", threads " << threads;
    }
}

TEST(PaState, RecordRoundTripAndChecks) {
  const Corpus c = small_corpus(12);
  const PaSettings st = settings(2, 3);
  NoProgress none;
  const PaFit f = fit_pa(c, st, fit_options(20, 5), none);
  PaState s{PaFit(f), st, true};
  s.alpha_sub = Matrix(), s.theta_draws.reset();  // never saved
  EXPECT_EQ(decode_body<PaState>(encode_body(s)), s);
  const auto back = pa_fit_of(PaState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->doc_topic, f.doc_topic);
  EXPECT_EQ(back->super_sub, f.super_sub);
  EXPECT_EQ(back->doc_super, f.doc_super);
  EXPECT_EQ(back->fit_history, f.fit_history);
  EXPECT_FALSE(back->theta_draws);

  expect_refusals<PaState>(s, {
      {[](PaState& x) { x.settings.num_super = 0; }, "num_super is 0 (at least 1)"},
      {[](PaState& x) { x.settings.num_topics = 1; }, "num_sub is 1 (at least 2)"},
      {[](PaState& x) { x.settings.beta = std::nan(""); }, "beta NaN is not a positive finite number"},
      {[](PaState& x) { x.held.set(x.corpus, false); }, "a fitted PA has no training corpus"},
      {[](PaState& x) { x.held.set(x.topic_word, false); }, "a fitted PA has no topic_word or doc_topic"},
      {[](PaState& x) { x.held.set(x.super_sub, false); }, "a fitted PA has no super_sub"},
      {[](PaState& x) { x.topic_names.pop_back(); }, "topic_names has 2 entries, expected 3"},
      {[](PaState& x) { x.topic_word.cols += 1; }, "topic_word is 3 x 16, expected 3 x 15"},
      {[](PaState& x) { x.super_sub.rows = 3; }, "super_sub is 3 x 3, expected 2 x 3"},
      {[](PaState& x) { x.doc_super->cols = 3; }, "doc_super is 12 x 3, expected 12 x 2"},
      {[](PaState& x) { x.corpus.docs.pop_back(), x.corpus.doc_names.pop_back(), x.corpus.doc_labels.pop_back(); },
       "doc_topic is 12 x 3, expected 11 x 3"},
      {[](PaState& x) { x.fit_history[0].first = 0; }, "trace point at sweep 0 follows sweep 0"},
  });
  // A file without doc_super, a thread count of 0 and no names are accepted.
  PaState old = s;
  old.doc_super.reset();
  old.settings.num_threads = 0;
  old.topic_names.clear();
  EXPECT_EQ(refusal_of(old), "<accepted>");
  EXPECT_EQ(settings_read_back(old.settings).num_threads, 1u);
  const auto loaded = pa_fit_of(std::move(old));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->doc_super);
  EXPECT_EQ(loaded->topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
}

}  // namespace hierarchical_pa_test
