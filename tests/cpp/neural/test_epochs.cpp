// The networks' epoch drivers: the minibatch runs each epoch gives its step (sizes, order,
// skipped remainders), the bound and the trace they leave, the early stop, and where each
// poll mode polls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/random/seed.hpp"
#include "core/random/shuffle.hpp"
#include "core/random/uniform.hpp"
#include "models/neural/epochs.hpp"
#include "support/progress.hpp"

namespace neural_epochs_test {

using namespace merova;
using merova::test_support::LlRecorder;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;

namespace {

struct Trace {
  std::vector<double> history;
  std::uint64_t epochs_run = 0;
  bool converged = false;
  double bound = 0.0;
  EpochTrace view() { return {history, epochs_run, converged, &bound}; }
};

struct RunCase {
  std::size_t docs, batch, min_batch;
  std::vector<std::size_t> sizes;  // the runs one epoch gives its step
};

}  // namespace

class MinibatchRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(MinibatchRuns, EachEpochWalksTheShuffledOrderInRuns) {
  const RunCase c = GetParam();
  const MinibatchEpochs s{3, 0.0, c.batch, c.min_batch, EpochPolls::EpochAndBudget, 1};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5), mirror = seed_rng_from_u64<ChaCha8>(5);
  std::vector<std::size_t> order(c.docs);
  std::iota(order.begin(), order.end(), std::size_t{0});
  Trace t;
  LlRecorder progress;
  std::vector<std::size_t> sizes;
  std::uint64_t epoch = 0, runs = 0;
  run_minibatch_epochs(c.docs, s, rng, progress, t.view(), [&](std::span<const std::size_t> ids) {
    if (runs++ % std::max<std::size_t>(c.sizes.size(), 1) == 0) {
      // A new epoch: the persisting order shuffled once more, by the same draws.
      shuffle_in_place(order, mirror);
      ++epoch;
      sizes.clear();
    }
    std::size_t start = 0;  // runs are consecutive: only a short last one is ever skipped
    for (std::size_t n : sizes) start += n;
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), order.begin() + static_cast<std::ptrdiff_t>(start)));
    sizes.push_back(ids.size());
    return static_cast<double>(epoch * 10 + sizes.size());
  });
  EXPECT_EQ(sizes, c.sizes);
  ASSERT_EQ(t.history.size(), 3u);
  EXPECT_EQ(t.epochs_run, 3u);
  EXPECT_FALSE(t.converged);
  EXPECT_EQ(t.bound, t.history.back());
  for (std::size_t e = 0; e < 3; ++e) {
    // -(the mean of the run losses): -0 where no run was given.
    double sum = 0.0;
    for (std::size_t r = 1; r <= c.sizes.size(); ++r) sum += static_cast<double>((e + 1) * 10 + r);
    const double expect = -sum / static_cast<double>(std::max<std::size_t>(c.sizes.size(), 1));
    EXPECT_EQ(t.history[e], expect);
    EXPECT_EQ(std::signbit(t.history[e]), std::signbit(expect));
    EXPECT_EQ(progress.reports[e].iteration, e + 1);
    EXPECT_EQ(progress.reports[e].total, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MinibatchRuns,
                         ::testing::Values(RunCase{10, 4, 1, {4, 4, 2}},  // the remainder runs
                                           RunCase{9, 4, 2, {4, 4}},      // a lone last document is skipped
                                           RunCase{9, 4, 1, {4, 4, 1}},   // ... unless runs of one train
                                           RunCase{8, 4, 2, {4, 4}},      // runs that fill the epoch
                                           RunCase{3, 10, 1, {3}},        // one run holds every document
                                           RunCase{1, 5, 2, {}}));        // no run: the bound is -0

TEST(EpochDriver, NoEpochsLeaveAnEmptyTraceAndANaNBound) {
  Trace t;
  PollCounter progress;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  run_minibatch_epochs(5, MinibatchEpochs{0, 0.0, 2, 1, EpochPolls::EpochAndBudget, 1}, rng, progress, t.view(),
                       [](std::span<const std::size_t>) -> double { ADD_FAILURE(); return 0.0; });
  EXPECT_TRUE(t.history.empty());
  EXPECT_EQ(t.epochs_run, 0u);
  EXPECT_TRUE(std::isnan(t.bound));
  EXPECT_EQ(progress.polls, 0u);
  ChaCha8 fresh = seed_rng_from_u64<ChaCha8>(1);
  EXPECT_EQ(uniform01(rng), uniform01(fresh));  // nothing drawn
}

TEST(EpochDriver, TheEarlyStopEndsTheRunAndReportsTwice) {
  Trace t;
  LlRecorder progress;
  std::uint64_t calls = 0;
  // Bounds -100, -50, -49.9: the relative change 0.002 stops the run at epoch 3 with 1e-2.
  const double bounds[] = {-100.0, -50.0, -49.9, -1.0};
  run_epochs(10, 1e-2, EpochPolls::EpochAndBudget, progress, t.view(), [&](PollBudget&) { return bounds[calls++]; });
  EXPECT_EQ(calls, 3u);
  EXPECT_TRUE(t.converged);
  EXPECT_EQ(t.epochs_run, 3u);
  EXPECT_EQ(t.history, (std::vector<double>{-100.0, -50.0, -49.9}));
  EXPECT_EQ(t.bound, -49.9);
  ASSERT_EQ(progress.reports.size(), 4u);
  EXPECT_EQ(progress.reports[2].total, 10u);
  EXPECT_EQ(progress.reports[3].iteration, 3u);
  EXPECT_EQ(progress.reports[3].total, 3u);
  // A model without a bound field leaves none written.
  std::vector<double> history;
  std::uint64_t epochs = 0;
  bool converged = false;
  run_epochs(2, 0.0, EpochPolls::EpochAndBudget, progress, {history, epochs, converged},
             [](PollBudget&) { return 1.0; });
  EXPECT_EQ(epochs, 2u);
  EXPECT_FALSE(converged);
}

struct PollCase {
  EpochPolls mode;
  std::uint64_t doc_work;
  std::uint64_t polls;  // over 2 epochs of 10 documents in runs of 3, 3, 3, 1
};

class EpochPollModes : public ::testing::TestWithParam<PollCase> {};

TEST_P(EpochPollModes, PollWhereTheModeSays) {
  const PollCase c = GetParam();
  Trace t;
  PollCounter progress;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2);
  run_minibatch_epochs(10, MinibatchEpochs{2, 0.0, 3, 1, c.mode, c.doc_work}, rng, progress, t.view(),
                       [](std::span<const std::size_t>) { return 1.0; });
  EXPECT_EQ(progress.polls, c.polls);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EpochPollModes,
    // The budget is 2^20 units: runs of 3 documents at 2^19 each poll, the lone one does not.
    ::testing::Values(PollCase{EpochPolls::EveryMinibatch, 0, 8},                          // before each run only
                      PollCase{EpochPolls::EpochAndBudget, 1, 2},                          // each epoch only
                      PollCase{EpochPolls::EpochAndBudget, std::uint64_t{1} << 19, 2 + 6},  // and the runs of 3
                      PollCase{EpochPolls::EpochAndBudget, std::uint64_t{1} << 20, 2 + 8}));  // and every run

TEST(EpochDriver, APollThatThrowsStopsInsideTheEpoch) {
  Trace t;
  PollCounter progress(3);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  std::uint64_t steps = 0;
  EXPECT_THROW(run_minibatch_epochs(10, MinibatchEpochs{5, 0.0, 3, 1, EpochPolls::EveryMinibatch, 0}, rng, progress,
                                    t.view(), [&](std::span<const std::size_t>) { return static_cast<double>(++steps); }),
               StopRequest);
  EXPECT_EQ(steps, 2u);  // the third minibatch's poll stopped the first epoch
  EXPECT_TRUE(t.history.empty());
}

}  // namespace neural_epochs_test
