#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/numeric/dense_products.hpp"
#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/init.hpp"
#include "models/lda/fit_sparse.hpp"
#include "models/lda/lda_batch.hpp"

namespace lda_sparse_fit_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::expect_recovers_planted;
using merova::testing::planted_corpus;
using merova::testing::random_topic_model;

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

}  // namespace lda_sparse_fit_test
