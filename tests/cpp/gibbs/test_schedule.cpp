// The Gibbs schedule driver with recording hooks: which steps run after which sweeps, in the
// order a family lists them; steps of several sweeps; the early stop on the compared trace
// points; the burn-in phases of the re-estimation; the kept draws and the polls. Then the
// records the fits keep of it: the kept draws, their packing and their interval.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "models/gibbs/schedule.hpp"

namespace gibbs_schedule_test {

using namespace merova;

namespace {

// Logs every hook call as "<name><sweep>"; trace values come from `values` in turn.
struct Recorder {
  std::vector<std::string> log;
  std::vector<double> values;
  std::size_t next_value = 0;
  std::uint64_t counted_from = 0;  // trace points before this sweep are not compared

  void sweep(std::uint64_t s) { log.push_back("S" + std::to_string(s)); }
  void reestimate(std::uint64_t s) { log.push_back("E" + std::to_string(s)); }
  ThetaDraw theta_draw(std::uint64_t s) {
    log.push_back("D" + std::to_string(s));
    return ThetaDraw{1, 1, {static_cast<float>(s)}};
  }
  double trace_value(std::uint64_t s) {
    log.push_back("T" + std::to_string(s));
    return next_value < values.size() ? values[next_value++] : -1.0 - static_cast<double>(s);
  }
  void report(std::uint64_t s) { log.push_back("R" + std::to_string(s)); }
  void converged(std::uint64_t s, double) { log.push_back("C" + std::to_string(s)); }
  bool compares(std::uint64_t s) const { return s >= counted_from; }
};

// A batched sweep hook: logs "S<last sweep>x<count>".
struct BatchRecorder : Recorder {
  void sweep(std::uint64_t s, std::uint64_t count) { log.push_back("S" + std::to_string(s) + "x" + std::to_string(count)); }
};

struct CountingPolls final : Progress {
  int polls = 0;
  int throw_at = -1;  // the poll that throws (0-based), -1: none
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (polls++ == throw_at) throw std::runtime_error("interrupted");
  }
};

using Log = std::vector<std::string>;

}  // namespace

TEST(GibbsSchedule, StepsRunInTheListedOrderOnTheirIntervals) {
  const GibbsSchedule sc{.iters = 6, .burn_in = 2, .optimize_interval = 2, .theta_interval = 3, .theta_keep = 5,
                        .check_every = 2, .progress_interval = 4};
  NoProgress quiet;
  Recorder a;
  GibbsRun run = run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Reestimate, GibbsStep::Trace, GibbsStep::Report>(
      sc, a, quiet);
  EXPECT_EQ(a.log, (Log{"S1", "S2", "T2", "S3", "D3", "S4", "E4", "T4", "R4", "S5", "S6", "D6", "E6", "T6", "R6"}));
  EXPECT_EQ(run.sweeps, 6u);
  EXPECT_FALSE(run.converged);
  EXPECT_EQ(run.trace, (std::vector<TracePoint>{{2, -3.0}, {4, -5.0}, {6, -7.0}}));
  ASSERT_EQ(run.theta_draws.size(), 2u);
  EXPECT_EQ(run.theta_draws[1].values, std::vector<float>{6.0f});

  Recorder b;  // the same schedule in another family's order
  run_gibbs_schedule<GibbsStep::Reestimate, GibbsStep::ThetaDraw, GibbsStep::Report, GibbsStep::Trace>(sc, b, quiet);
  EXPECT_EQ(b.log, (Log{"S1", "S2", "T2", "S3", "D3", "S4", "E4", "R4", "T4", "S5", "S6", "E6", "D6", "R6", "T6"}));

  Recorder c;  // unlisted steps never run
  run_gibbs_schedule<GibbsStep::Report>(sc, c, quiet);
  EXPECT_EQ(c.log, (Log{"S1", "S2", "S3", "S4", "R4", "S5", "S6", "R6"}));
}

TEST(GibbsSchedule, BatchedStepsTestCrossedMultiples) {
  // Reports only after the last sweep.
  const GibbsSchedule sc{.iters = 10, .batch = 4, .theta_interval = 3, .theta_keep = 2, .check_every = 5,
                        .progress_interval = 100};
  NoProgress quiet;
  BatchRecorder r;
  GibbsRun run = run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Trace, GibbsStep::Report>(sc, r, quiet);
  // Steps end at 4 (crosses 3), 8 (crosses 5 and 6), 10 (crosses 9 and 10).
  EXPECT_EQ(r.log, (Log{"S4x4", "D4", "S8x4", "D8", "T8", "S10x2", "D10", "T10", "R10"}));
  ASSERT_EQ(run.theta_draws.size(), 2u);  // the newest two
  EXPECT_EQ(run.theta_draws[0].values, std::vector<float>{8.0f});
  EXPECT_EQ(run.theta_draws[1].values, std::vector<float>{10.0f});
}

TEST(GibbsSchedule, EarlyStopOnComparedPoints) {
  struct Case {
    std::vector<double> values;
    std::uint64_t counted_from;
    double tolerance;
    std::uint64_t stops_at;  // 0: runs to the end
  };
  const Case cases[] = {
      {{-100.0, -50.0, -50.01, -50.0}, 0, 0.001, 3},  // third point within 0.001 of the second
      {{-100.0, -50.0, -50.01, -50.0}, 0, 0.0, 0},    // tolerance 0: never
      {{-100.0, -50.0, -50.01, -50.0}, 0, 1e-5, 0},   // never close enough
      {{-50.0, -50.0, -80.0, -80.0}, 3, 0.001, 4},    // the first two are not compared
      {{-50.0, -50.0, -80.0, -50.0}, 3, 0.001, 0},
  };
  NoProgress quiet;
  for (const Case& c : cases) {
    const GibbsSchedule sc{.iters = 4, .check_every = 1, .convergence_tol = c.tolerance, .progress_interval = 1};
    Recorder r;
    r.values = c.values;
    r.counted_from = c.counted_from;
    GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(sc, r, quiet);
    EXPECT_EQ(run.converged, c.stops_at != 0);
    const std::uint64_t last = c.stops_at ? c.stops_at : 4;
    EXPECT_EQ(run.sweeps, last);
    EXPECT_EQ(run.trace.size(), last);  // every point is traced, compared or not
    // The stopping sweep reports through `converged`, and the steps after Trace do not run.
    const std::string end = c.stops_at ? "C" + std::to_string(last) : "R" + std::to_string(last);
    EXPECT_EQ(r.log.back(), end);
    EXPECT_EQ(r.log[r.log.size() - 2], "T" + std::to_string(last));
  }
}

TEST(GibbsSchedule, OwnStopEndsTheLoop) {
  struct Stopper {
    std::vector<std::string> log;
    void sweep(std::uint64_t s) { log.push_back("S" + std::to_string(s)); }
    void report(std::uint64_t s) { log.push_back("R" + std::to_string(s)); }
    bool stop_requested(std::uint64_t s) const { return s == 3; }
  } h;
  const GibbsSchedule sc{.iters = 9, .progress_interval = 1};
  NoProgress quiet;
  GibbsRun run = run_gibbs_schedule<GibbsStep::Report, GibbsStep::Stop>(sc, h, quiet);
  EXPECT_TRUE(run.converged);
  EXPECT_EQ(h.log, (Log{"S1", "R1", "S2", "R2", "S3", "R3"}));
}

TEST(GibbsSchedule, ReestimationPhases) {
  for (const std::uint64_t iters : {200u, 13u, 12u, 1u}) {
    GibbsSchedule sc;
    sc.iters = iters;
    sc.burn_in = iters / 4;
    sc.optimize_interval = 10;
    for (std::uint64_t t = 1; t <= iters; ++t) {
      sc.reestimate_phase = ReestimatePhase::FromBurnIn;
      EXPECT_EQ(reestimation_due(sc, t - 1, t), t > sc.burn_in && (t - sc.burn_in) % 10 == 0) << iters << " " << t;
      sc.reestimate_phase = ReestimatePhase::FromStart;
      EXPECT_EQ(reestimation_due(sc, t - 1, t), t > sc.burn_in && t % 10 == 0) << iters << " " << t;
    }
  }
  GibbsSchedule sc;
  sc.burn_in = 7;
  sc.optimize_interval = 5;
  sc.reestimate_phase = ReestimatePhase::FromBurnIn;
  EXPECT_TRUE(reestimation_due(sc, 4, 12));   // a step across the burn-in's end: 12 = 7 + 5
  EXPECT_FALSE(reestimation_due(sc, 4, 11));
  sc.reestimate_phase = ReestimatePhase::FromStart;
  EXPECT_TRUE(reestimation_due(sc, 4, 11));   // 10 lies in (4, 11] and 11 > 7
  EXPECT_FALSE(reestimation_due(sc, 1, 7));   // 5 crossed but still in the burn-in
  sc.optimize_interval = 0;
  EXPECT_FALSE(reestimation_due(sc, 0, 100));
}

TEST(GibbsSchedule, PollsBeforeEveryStep) {
  GibbsSchedule sc{.iters = 7, .batch = 3};
  CountingPolls polls;
  BatchRecorder r;
  run_gibbs_schedule<>(sc, r, polls);
  EXPECT_EQ(polls.polls, 3);
  EXPECT_EQ(r.log, (Log{"S3x3", "S6x3", "S7x1"}));

  CountingPolls stops;
  stops.throw_at = 1;
  BatchRecorder s;
  EXPECT_THROW(run_gibbs_schedule<>(sc, s, stops), std::runtime_error);
  EXPECT_EQ(s.log, (Log{"S3x3"}));  // the interrupt lands before the second step's sweeps

  sc.iters = 0;
  CountingPolls none;
  BatchRecorder t;
  EXPECT_EQ(run_gibbs_schedule<>(sc, t, none).sweeps, 0u);
  EXPECT_EQ(none.polls, 0);
  EXPECT_TRUE(t.log.empty());
}

TEST(ThetaDraws, ThetaDrawRetentionAndPacking) {
  std::vector<ThetaDraw> draws;
  push_theta_draw(draws, ThetaDraw{1, 1, {1.0f}}, 0);
  EXPECT_TRUE(draws.empty());
  for (int i = 0; i < 26; ++i) push_theta_draw(draws, ThetaDraw{1, 1, {static_cast<float>(i)}}, 25);
  ASSERT_EQ(draws.size(), 25u);
  EXPECT_EQ(draws.front().values[0], 1.0f);
  const std::vector<ThetaDraw> two = {{2, 2, {1, 2, 3, 4}}, {0, 0, {}}};
  const std::size_t place[] = {1, 0};
  EXPECT_EQ(saved_theta_draws(std::vector<ThetaDraw>(two), 2, 2, place)->data,
            (std::vector<float>{3, 4, 1, 2, 0, 0, 0, 0}));
}

// The fitted state's array is the packing of the draws (full, empty and partial ones alike),
// and the draws are given up on the way.
TEST(ThetaDraws, SavedThetaDrawsArePackedAndReleased) {
  std::vector<ThetaDraw> draws = {{2, 2, {1, 2, 3, 4}}, {0, 0, {}}, {1, 2, {5, 6}}, {2, 2, {7, 8, 9, 10}}};
  const auto saved = saved_theta_draws(std::move(draws), 2, 2);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->d0, 4u);
  EXPECT_EQ(saved->d1, 2u);
  EXPECT_EQ(saved->d2, 2u);
  EXPECT_EQ(saved->data, (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 7, 8, 9, 10}));
  EXPECT_TRUE(draws.empty());
  EXPECT_FALSE(saved_theta_draws(std::vector<ThetaDraw>{}, 2, 2).has_value());
}

TEST(ThetaDraws, ThetaIntervalNeverOverflows) {
  EXPECT_EQ(theta_interval_for(1000, 25), 20u);
  EXPECT_EQ(theta_interval_for(10, 25), 1u);
  EXPECT_EQ(theta_interval_for(1000, 0), 0u);
  EXPECT_EQ(theta_interval_for(UINT64_MAX, (std::uint64_t{1} << 63) + 5), 1u);
  EXPECT_EQ(theta_interval_for(UINT64_MAX, UINT64_MAX / 2), 1u);
}

}  // namespace gibbs_schedule_test
