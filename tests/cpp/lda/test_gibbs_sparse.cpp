#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/numeric/dense_products.hpp"
#include "core/random/seed.hpp"
#include "lda_fixtures.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/lda/fit_sparse.hpp"
#include "models/lda/gibbs_sparse.hpp"
#include "models/lda/init.hpp"
#include "models/lda/lda_batch.hpp"

namespace lda_gibbs_sparse_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::expect_recovers_planted;
using merova::testing::planted_corpus;
using merova::testing::random_topic_model;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Dense re-statement of one sweep of the three-bucket sampler: buckets computed afresh per
// token from dense counts, the topic-word walk in packed-row order after the removal.
Docs reference_sweep(const TopicModel& start, const Docs& docs, MultiplicativePcg128 rng) {
  const std::size_t k = start.num_topics, v = start.num_words;
  std::vector<double> nwk(v * k, 0), nk(k, 0);
  Docs z = start.assignments;
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) nwk[docs[d][i] * k + z[d][i]] += 1, nk[z[d][i]] += 1;
  const double beta = start.beta, bs = start.beta_sum;
  const auto& alpha = start.alpha;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    std::vector<double> nd(k, 0);
    for (auto t : z[d]) nd[t] += 1;
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i], t = z[d][i];
      nwk[w * k + t] -= 1, nk[t] -= 1, nd[t] -= 1;
      double s = 0, r = 0, q = 0;
      for (std::size_t c = 0; c < k; ++c) s += beta * alpha[c] / (nk[c] + bs);
      for (std::size_t c = 0; c < k; ++c)
        if (nd[c] > 0) r += beta * nd[c] / (nk[c] + bs);
      std::vector<std::uint32_t> cells;
      for (std::uint32_t c = 0; c < k; ++c)
        if (nwk[w * k + c] > 0) cells.push_back((static_cast<std::uint32_t>(nwk[w * k + c]) << start.topic_bits) | c);
      std::sort(cells.rbegin(), cells.rend());
      std::vector<double> wts;
      for (auto e : cells) {
        const std::uint32_t c = e & start.topic_mask;
        wts.push_back(nwk[w * k + c] * (alpha[c] + nd[c]) / (nk[c] + bs));
        q += wts.back();
      }
      double u = uniform01(rng) * ((s + r) + q);
      std::uint32_t pick = static_cast<std::uint32_t>(k - 1);
      if (q > u) {
        std::size_t j = 0;
        for (; j + 1 < cells.size(); ++j)
          if ((u -= wts[j]) <= 0) break;
        pick = cells[j] & start.topic_mask;
      } else if (u -= q; r > u) {
        u /= beta;
        for (std::uint32_t c = 0; c < k; ++c)
          if (nd[c] > 0) {
            pick = c;
            if ((u -= nd[c] / (nk[c] + bs)) <= 0) break;
          }
      } else {
        u = (u - r) / beta;
        for (std::uint32_t c = 0; c < k; ++c)
          if ((u -= alpha[c] / (nk[c] + bs)) <= 0) {
            pick = c;
            break;
          }
      }
      z[d][i] = pick;
      nwk[w * k + pick] += 1, nk[pick] += 1, nd[pick] += 1;
    }
  }
  return z;
}

}  // namespace

TEST(SparseKernel, OneSweepMatchesTheDenseRestatement) {
  struct Case {
    std::size_t k;
    double alpha_sum, beta;
  };
  for (const Case cs : {Case{2, 0.2, 0.01}, Case{3, 3.0, 0.5}, Case{5, 0.5, 0.05}, Case{7, 70.0, 2.0}}) {
    const Corpus c = planted_corpus(cs.k, 4, 12, 9, 11 + cs.k);
    MultiplicativePcg128 rng{1};
    TopicModel m = random_topic_model(c, cs.k, cs.alpha_sum, cs.beta, 3, &rng);
    const Docs expect = reference_sweep(m, c.docs, rng);
    SparseScratch scratch;
    sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
    EXPECT_EQ(m.assignments, expect) << "K = " << cs.k;
    expect_consistent(m, c.docs);
  }
}

// Later sweeps start from rows the kernel itself kept: cells that moved back past larger ones,
// cells whose count reached 0 and left the row, and documents drawing from every bucket.
TEST(SparseKernel, LaterSweepsMatchTheDenseRestatement) {
  for (const std::size_t k : {4u, 9u}) {
    const Corpus c = planted_corpus(k, 5, 20, 12, 5 + k);
    MultiplicativePcg128 rng{7};
    TopicModel m = random_topic_model(c, k, 0.4 * static_cast<double>(k), 0.3, 2, &rng);
    SparseScratch scratch;
    for (int sweep = 0; sweep < 6; ++sweep) {
      const Docs expect = reference_sweep(m, c.docs, rng);
      sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
      ASSERT_EQ(m.assignments, expect) << "K = " << k << ", sweep " << sweep;
      expect_consistent(m, c.docs);
    }
  }
}

// Rows of many cells (the row is weighed and walked four cells at a time), document topic sets
// over several 64-bit words, and K above the bit-set limit (the sorted topic list instead), with
// a large beta so that the document and smoothing buckets are drawn too.
TEST(SparseKernel, DenseRowsAndWideTopicSetsMatchTheDenseRestatement) {
  struct Case {
    std::size_t k, words, docs, len;
    double alpha, beta;
  };
  for (const Case cs : {Case{70, 5, 8, 60, 0.5, 0.1}, Case{130, 6, 6, 50, 0.2, 3.0},
                        Case{SparseScratch::kBitmapTopics + 6, 7, 5, 40, 0.3, 1.0}}) {
    Corpus c;
    for (std::size_t w = 0; w < cs.words; ++w) c.vocabulary.emplace_back(1, static_cast<char>('a' + w));
    auto draw = seed_rng_from_u64<MultiplicativePcg128>(cs.k);
    for (std::size_t d = 0; d < cs.docs; ++d) {
      std::vector<std::uint32_t> doc;
      for (std::size_t i = 0; i < cs.len; ++i) doc.push_back(static_cast<std::uint32_t>(uniform_below(draw, cs.words)));
      c.docs.push_back(std::move(doc));
    }
    MultiplicativePcg128 rng{3};
    TopicModel m = random_topic_model(c, cs.k, cs.alpha * static_cast<double>(cs.k), cs.beta, 4, &rng);
    SparseScratch scratch;
    for (int sweep = 0; sweep < 3; ++sweep) {
      const Docs expect = reference_sweep(m, c.docs, rng);
      sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
      ASSERT_EQ(m.assignments, expect) << "K = " << cs.k << ", sweep " << sweep;
      expect_consistent(m, c.docs);
    }
  }
}

TEST(SparseKernel, OneTopicAndEmptyRunsChangeNothing) {
  const Corpus c = planted_corpus(2, 3, 5, 4);
  MultiplicativePcg128 rng{1};
  TopicModel m = random_topic_model(c, 1, 1.0, 0.1, 3, &rng);
  const TopicModel before = m;
  SparseScratch scratch;
  sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
  EXPECT_EQ(m, before);
  const auto state = rng.state();
  std::span<DocIds> none;
  sample_docs_sparse(m.word_topics, m.topic_totals, none, std::span<const DocIds>(), sparse_priors(m), rng, scratch);
  EXPECT_EQ(rng.state(), state);
}

TEST(SparseKernel, InvariantsHoldAfterManySweeps) {
  const Corpus c = planted_corpus(6, 5, 40, 25, 3);
  MultiplicativePcg128 rng{1};
  TopicModel m = random_topic_model(c, 6, 0.6, 0.02, 9, &rng);
  SparseScratch scratch;
  for (int s = 0; s < 60; ++s)
    sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
  expect_consistent(m, c.docs);
  for (double x : scratch.coef) EXPECT_TRUE(std::isfinite(x));
  for (std::uint32_t n : scratch.doc_counts) EXPECT_EQ(n, 0u);
}

TEST(SweepBatches, ParallelBatchesStayConsistentAndDependOnSeedAndThreadsOnly) {
  const Corpus c = planted_corpus(4, 6, 30, 20, 5);
  auto run = [&](std::uint64_t threads, std::uint64_t seed, std::uint64_t sweeps) {
    TopicModel m = random_topic_model(c, 4, 0.4, 0.05, seed);
    BatchContext ctx;
    ctx.num_threads = threads;
    ctx.seed = seed;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
    for (int i = 0; i < 15; ++i) sweep_batch_lda(ctx, m, c.docs, rng, sweeps);
    EXPECT_EQ(ctx.batch_counter, 15u);
    expect_consistent(m, c.docs);
    return m;
  };
  const TopicModel a = run(3, 21, 1);
  EXPECT_EQ(a, run(3, 21, 1));
  EXPECT_NE(a, run(2, 21, 1));
  EXPECT_NE(a, run(3, 22, 1));
  run(4, 21, 3);    // several sweeps per batch
  run(100, 21, 1);  // more threads than documents: one document per block
}

namespace {

struct CountingProgress : Progress {
  std::vector<std::uint64_t> at;
  std::vector<double> ll;
  std::uint64_t stop_at = 0;
  void report(std::uint64_t i, std::uint64_t, std::initializer_list<Metric> m) override {
    at.push_back(i);
    ll.push_back(m.begin()->value());
    if (stop_at != 0 && i >= stop_at) throw std::runtime_error("stop");
  }
};

// The records of a sparse fit: no kept draws and no reports unless a test asks for them.
struct SparseRun {
  LdaSettings st;
  LdaFitOptions o;
};

SparseRun sparse_params(std::size_t k, std::uint64_t seed, std::uint64_t threads) {
  SparseRun p;
  p.st.num_topics = k;
  p.st.alpha_sum = 0.1 * static_cast<double>(k);
  p.st.beta = 0.05;
  p.st.seed = seed;
  p.st.burn_in = 50;
  p.st.optimize_interval = 25;
  p.o.num_threads = threads;
  p.o.iters = 200;
  p.o.num_samples = 3;
  p.o.sample_interval = 5;
  p.o.check_every = 10;
  p.o.keep_theta_draws = false;
  p.o.progress_interval = 0;
  return p;
}

// The driver from a random start of the records' model and generator.
SparseFitResult fit_sparse(const Corpus& c, const SparseRun& p, Progress& progress) {
  TopicModel model = new_topic_model(p.st.num_topics, c.num_words(), lda_alpha_sum(p.st), p.st.beta);
  MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(p.st.seed);
  init_topic_model_random(model, c.docs, rng);
  return fit_lda_sparse(c.docs, std::move(model), rng, p.st, p.o, schedule_of(p.st, p.o), progress);
}

}  // namespace

TEST(SparseFit, RecoversPlantedTopicsOnOneAndSeveralThreads) {
  const Corpus c = planted_corpus(4, 10, 80, 40, 17);  // 3200 tokens
  for (std::uint64_t threads : {1u, 4u}) {
    NoProgress none;
    SparseFitResult r = fit_sparse(c, sparse_params(4, 5, threads), none);
    expect_consistent(r.model, c.docs);
    expect_recovers_planted(transpose(r.topic_word), 4, 10);
    for (std::size_t d = 0; d < r.doc_topic.rows; ++d) {
      double s = 0;
      for (double x : r.doc_topic.row(d)) s += x;
      EXPECT_NEAR(s, 1.0, 1e-9);
    }
    EXPECT_EQ(r.trace.size(), 20u);
    EXPECT_NE(r.model.alpha[0], 0.1);  // re-estimated after the burn-in
    EXPECT_NEAR(r.model.beta * static_cast<double>(c.num_words()), r.model.beta_sum, 1e-9);
  }
}

TEST(SparseFit, SameSeedAndThreadsGiveTheSameFit) {
  const Corpus c = planted_corpus(3, 8, 40, 20, 2);
  for (std::uint64_t threads : {1u, 3u}) {
    NoProgress none;
    auto p = sparse_params(3, 9, threads);
    p.o.turbo_merge_every = 2;
    const SparseFitResult a = fit_sparse(c, p, none);
    const SparseFitResult b = fit_sparse(c, p, none);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.topic_word, b.topic_word);
    EXPECT_EQ(a.trace, b.trace);
  }
}

TEST(SparseFit, ScheduleOfProgressTraceDrawsAndEarlyStop) {
  const Corpus c = planted_corpus(3, 8, 30, 20, 4);
  {
    CountingProgress prog;
    auto p = sparse_params(3, 1, 1);
    p.o.iters = 120;
    p.o.progress_interval = 50;
    p.o.keep_theta_draws = true;
    p.o.num_theta_draws = 4;  // a draw every 15 sweeps, the last 4 kept
    const SparseFitResult r = fit_sparse(c, p, prog);
    EXPECT_EQ(prog.at, (std::vector<std::uint64_t>{50, 100, 120}));
    for (double x : prog.ll) EXPECT_LT(x, 0.0);
    EXPECT_EQ(r.theta_draws.size(), 4u);
    EXPECT_EQ(r.theta_draws[0].rows, c.num_docs());
  }
  {
    // Batches of 3 sweeps on two threads: trace points where a multiple of 10 is crossed.
    NoProgress none;
    auto p = sparse_params(3, 1, 2);
    p.o.iters = 40;
    p.o.turbo_merge_every = 3;
    const SparseFitResult r = fit_sparse(c, p, none);
    std::vector<std::uint64_t> at;
    for (const auto& t : r.trace) at.push_back(t.sweeps);
    EXPECT_EQ(at, (std::vector<std::uint64_t>{12, 21, 30, 40}));
  }
  {
    NoProgress none;
    auto p = sparse_params(3, 1, 1);
    p.o.iters = 5000;
    p.o.convergence_tol = 0.5;  // the second trace point always passes
    const SparseFitResult r = fit_sparse(c, p, none);
    EXPECT_TRUE(r.converged);
    ASSERT_EQ(r.trace.size(), 2u);
    EXPECT_EQ(r.trace.back().sweeps, 20u);
  }
  {
    // iters = 0: no trace, the sampling phase still runs.
    NoProgress none;
    auto p = sparse_params(3, 1, 1);
    p.o.iters = 0;
    const SparseFitResult r = fit_sparse(c, p, none);
    EXPECT_TRUE(r.trace.empty());
    expect_consistent(r.model, c.docs);
  }
  {
    CountingProgress prog;
    prog.stop_at = 50;
    auto p = sparse_params(3, 1, 1);
    p.o.progress_interval = 25;
    EXPECT_THROW(fit_sparse(c, p, prog), std::runtime_error);
    EXPECT_EQ(prog.at, (std::vector<std::uint64_t>{25, 50}));
  }
}

TEST(TopicModelCounts, DocTopicCountsAndAssignmentPacking) {
  const Matrix n = doc_topic_counts(std::vector<DocIds>{{0, 2, 2}, {}}, 3);
  EXPECT_EQ(n.data, (std::vector<double>{1, 0, 2, 0, 0, 0}));
  // K = 2^31 topics leaves one count bit: a word with two tokens in one topic overflows.
  const std::vector<DocIds> docs = {{0, 0}};
  EXPECT_NO_THROW(check_assignment_packing(docs, std::vector<DocIds>{{0, 1}}, 1u << 31, 1, 31));
  EXPECT_THROW(check_assignment_packing(docs, std::vector<DocIds>{{1, 1}}, 1u << 31, 1, 31), Error);
}

namespace {

// Counts polls; the poll numbered `throw_at` (1 = the first) throws as a Ctrl-C would.
struct PollCounter : Progress {
  int polls = 0;
  int throw_at = 0;
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (++polls == throw_at) throw std::runtime_error("interrupted");
  }
};

}  // namespace

TEST(SweepBatches, LongSweepsArePolledWithinAndEndWhenAPollThrows) {
  // Many topics and a heavy topic-word prior: nearly every token walks all K topics in the
  // smoothing bucket, so one sweep spends far more than the budget between two polls.
  const Corpus c = planted_corpus(3, 8, 40, 20, 6);
  for (std::uint64_t threads : {1u, 3u}) {
    const TopicModel start = random_topic_model(c, 200, 0.02, 5.0, 4);
    TopicModel quiet = start, polled = start;
    auto rng_quiet = seed_rng_from_u64<MultiplicativePcg128>(8), rng_polled = rng_quiet;
    BatchContext plain, watched;
    plain.num_threads = watched.num_threads = threads;
    plain.seed = watched.seed = 11;
    PollCounter counter;
    PollBudget budget(counter, 256);
    watched.polls = &budget;
    sweep_batch_lda(plain, quiet, c.docs, rng_quiet, 1);
    sweep_batch_lda(watched, polled, c.docs, rng_polled, 1);
    EXPECT_GT(counter.polls, 10) << threads << " threads";  // within the one sweep
    EXPECT_EQ(polled, quiet) << threads << " threads";       // polling changes no draw
    EXPECT_FALSE(watched.stop.load());

    // A poll that throws ends the sweep with its exception; on several threads it also ends the
    // other workers' blocks.
    TopicModel stopped = start;
    PollCounter stopper;
    stopper.throw_at = 3;
    PollBudget stop_budget(stopper, 256);
    BatchContext ctx;
    ctx.num_threads = threads;
    ctx.polls = &stop_budget;
    EXPECT_THROW(sweep_batch_lda(ctx, stopped, c.docs, rng_polled, 1), std::runtime_error);
    EXPECT_EQ(stopper.polls, 3);
    EXPECT_EQ(ctx.stop.load(), threads > 1);
  }
}

}  // namespace lda_gibbs_sparse_test
