// The Gibbs schedule driver with recording hooks: which steps run after which sweeps, in the
// order a family lists them; steps of several sweeps; the early stop on the compared trace
// points; the burn-in phases of the re-estimation; the kept draws and the polls. Then the
// records the fits keep of it: the kept draws, their packing and their interval; and the
// sampling phase after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"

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
  void update(std::uint64_t s) { log.push_back("U" + std::to_string(s)); }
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

TEST(GibbsSchedule, TraceRules) {
  using enum TracePhase;
  struct Case {
    std::uint64_t iters, batch, check_every;
    TracePhase phase;
    bool last, after;
    std::vector<std::uint64_t> points;  // the sweeps of the trace points, in order
  };
  const Case cases[] = {
      {10, 1, 3, Multiples, false, false, {3, 6, 9}},
      {10, 1, 3, Multiples, true, false, {3, 6, 9, 10}},   // also at the last sweep
      {9, 1, 3, Multiples, true, false, {3, 6, 9}},        // which is due anyway: one point
      {11, 1, 3, FromFirst, false, false, {1, 4, 7, 10}},
      {11, 1, 3, FromFirst, true, false, {1, 4, 7, 10, 11}},
      {10, 1, 3, FromFirst, true, false, {1, 4, 7, 10}},
      {4, 1, 1, FromFirst, false, false, {1, 2, 3, 4}},    // every sweep, either phase
      {4, 1, 1, Multiples, true, false, {1, 2, 3, 4}},
      {5, 1, 0, FromFirst, true, false, {}},               // check_every 0: no trace in the loop
      {9, 1, 3, Multiples, false, true, {3, 6, 9, 9}},     // a point after the loop repeats the last
      {5, 1, 0, Multiples, true, true, {5}},               // ... and stands without check_every
      {0, 1, 3, Multiples, true, true, {0}},               // ... and after no sweeps
      // Steps of 4 sweeps: a step is due when one of its sweeps is.
      {12, 4, 5, Multiples, false, false, {8, 12}},        // 5 in (4, 8], 10 in (8, 12]
      {12, 4, 5, FromFirst, false, false, {4, 8, 12}},     // 1, 6, 11
      {13, 4, 5, FromFirst, false, false, {4, 8, 12}},     // the step (12, 13] holds none
      {13, 4, 5, FromFirst, true, false, {4, 8, 12, 13}},
      {13, 4, 5, Multiples, true, true, {8, 12, 13, 13}},
  };
  NoProgress quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "iters " << c.iters << " batch " << c.batch << " every " << c.check_every
                                      << (c.phase == FromFirst ? " from first" : " multiples") << " last " << c.last
                                      << " after " << c.after);
    const GibbsSchedule sc{.iters = c.iters, .batch = c.batch, .check_every = c.check_every, .trace_phase = c.phase,
                           .trace_last = c.last, .trace_after = c.after};
    BatchRecorder r;
    const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace>(sc, r, quiet);
    std::vector<std::uint64_t> points;
    for (const TracePoint& t : run.trace) points.push_back(t.sweeps);
    EXPECT_EQ(points, c.points);
  }
  // The flags only add points where Trace is listed.
  const GibbsSchedule sc{.iters = 3, .check_every = 1, .trace_last = true, .trace_after = true};
  Recorder r;
  EXPECT_TRUE(run_gibbs_schedule<GibbsStep::Report>(sc, r, quiet).trace.empty());
  EXPECT_EQ(r.log, (Log{"S1", "S2", "S3"}));
}

TEST(GibbsSchedule, UpdateRunsAfterEveryStepInTheListedPlace) {
  NoProgress quiet;
  const GibbsSchedule sc{.iters = 4, .theta_interval = 2, .theta_keep = 5, .check_every = 3, .trace_last = true,
                         .progress_interval = 1};
  Recorder a;
  run_gibbs_schedule<GibbsStep::ThetaDraw, GibbsStep::Update, GibbsStep::Trace, GibbsStep::Report>(sc, a, quiet);
  EXPECT_EQ(a.log, (Log{"S1", "U1", "R1", "S2", "D2", "U2", "R2", "S3", "U3", "T3", "R3", "S4", "D4", "U4", "T4",
                        "R4"}));
  // Once per step of several sweeps; listed after Trace, it does not run on the sweep of the stop.
  const GibbsSchedule batched{.iters = 9, .batch = 2, .check_every = 1, .convergence_tol = 0.01};
  BatchRecorder b;
  b.values = {-100.0, -50.0, -50.1};
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Update>(batched, b, quiet);
  EXPECT_EQ(b.log, (Log{"S2x2", "T2", "U2", "S4x2", "T4", "U4", "S6x2", "T6", "C6"}));
  EXPECT_TRUE(run.converged);
}

namespace {

// A family's own early-stop test (an objective's change against max(1, |previous|)), logging
// each question as "Q<sweep>:<value>:<previous>".
struct OwnStopTest : Recorder {
  double tolerance = 0.0;
  std::vector<std::string> asked;
  bool stops(std::uint64_t s, double value, double previous) {
    asked.push_back("Q" + std::to_string(s) + ":" + std::to_string(value) + ":" + std::to_string(previous));
    return std::fabs(value - previous) < std::max(1.0, std::fabs(previous)) * tolerance;
  }
};

}  // namespace

TEST(GibbsSchedule, FamilyStopTestReplacesTheRelativeChange) {
  struct Case {
    std::vector<double> values;
    std::uint64_t counted_from;
    double family_tolerance, schedule_tolerance;
    std::uint64_t family_stops_at, driver_stops_at;  // 0: runs to the end
  };
  const Case cases[] = {
      // A change of 0.0009 against 0.5: within 0.001 of the floor 1, not of |previous|.
      {{0.5, 0.5009, 0.7, 0.7}, 0, 0.001, 0.001, 2, 4},
      {{-100.0, -50.0, -50.01, -50.0}, 0, 0.001, 0.001, 3, 3},
      // The family's test is asked whatever the schedule's tolerance, and decides alone.
      {{-100.0, -50.0, -50.01, -50.0}, 0, 0.001, 0.0, 3, 0},
      {{-100.0, -50.0, -50.01, -50.0}, 0, 0.0, 0.001, 0, 3},
      // Points before sweep 3 do not count: the first counted point has nothing to compare with.
      {{-50.0, -50.0, -80.0, -80.0001}, 3, 0.001, 0.001, 4, 4},
  };
  NoProgress quiet;
  for (const Case& c : cases) {
    const GibbsSchedule sc{.iters = 4, .check_every = 1, .convergence_tol = c.schedule_tolerance};
    OwnStopTest own;
    own.values = c.values;
    own.counted_from = c.counted_from;
    own.tolerance = c.family_tolerance;
    const GibbsRun a = run_gibbs_schedule<GibbsStep::Trace>(sc, own, quiet);
    EXPECT_EQ(a.converged, c.family_stops_at != 0);
    EXPECT_EQ(a.sweeps, c.family_stops_at ? c.family_stops_at : 4);
    const std::uint64_t first_asked = std::max<std::uint64_t>(c.counted_from, 1) + 1;
    EXPECT_EQ(own.asked.size(), a.sweeps + 1 - first_asked);
    if (!own.asked.empty()) {
      EXPECT_EQ(own.asked.front(), "Q" + std::to_string(first_asked) + ":" +
                                       std::to_string(c.values[first_asked - 1]) + ":" +
                                       std::to_string(c.values[first_asked - 2]));
    }
    Recorder plain;
    plain.values = c.values;
    plain.counted_from = c.counted_from;
    const GibbsRun b = run_gibbs_schedule<GibbsStep::Trace>(sc, plain, quiet);
    EXPECT_EQ(b.sweeps, c.driver_stops_at ? c.driver_stops_at : 4);
  }
  // The point after the loop is never put to the test.
  const GibbsSchedule sc{.iters = 4, .check_every = 1, .trace_after = true};
  OwnStopTest own;
  own.values = {-10.0, -10.0, -10.0};
  own.tolerance = 0.001;
  const GibbsRun run = run_gibbs_schedule<GibbsStep::Trace>(sc, own, quiet);
  EXPECT_EQ(own.asked, (std::vector<std::string>{"Q2:-10.000000:-10.000000"}));
  EXPECT_EQ(run.trace, (std::vector<TracePoint>{{1, -10.0}, {2, -10.0}, {2, -10.0}}));
  EXPECT_TRUE(run.converged);
  EXPECT_EQ(own.log, (Log{"S1", "T1", "S2", "T2", "C2", "T2"}));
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

// The sampling phase's hooks, logging into the log its polls share: "S<last sweep>x<count>",
// "F" (release), "N<snapshot>"; each snapshot i adds i + 1 to `sum`.
struct PhaseRecorder {
  Log& log;
  Matrix sum = Matrix(1, 1);
  void sweep(std::uint64_t s, std::uint64_t count) {
    log.push_back("S" + std::to_string(s) + "x" + std::to_string(count));
  }
  void release() { log.push_back("F"); }
  void snapshot(std::uint64_t i) {
    log.push_back("N" + std::to_string(i));
    sum(0, 0) += static_cast<double>(i + 1);
  }
};

struct LoggedPolls final : Progress {
  Log& log;
  int throw_at = -1;  // the poll that throws (0-based), -1: none
  int polls = 0;
  explicit LoggedPolls(Log& l) : log(l) {}
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (polls++ == throw_at) throw std::runtime_error("interrupted");
    log.push_back("P");
  }
};

TEST(SamplingPhase, SweepsPollsReleaseAndSnapshotsInOrder) {
  struct Case {
    SamplingPhase phase;
    Log expected;
    double mean;  // the snapshots' sum divided by max(num_samples, 1)
  };
  const Case cases[] = {
      // sweeps numbered on from `first`, each polled first
      {{.num_samples = 2, .sample_interval = 2, .first = 10},
       {"P", "S11x1", "P", "S12x1", "N0", "P", "S13x1", "P", "S14x1", "F", "N1"},
       1.5},
      // steps of `batch` sweeps, the last step of a snapshot runs what is left
      {{.num_samples = 2, .sample_interval = 4, .batch = 3},
       {"P", "S3x3", "P", "S4x1", "N0", "P", "S7x3", "P", "S8x1", "F", "N1"},
       1.5},
      // a poll before every snapshot too: a phase without sweeps still polls
      {{.num_samples = 3, .sample_interval = 0, .poll_snapshots = true}, {"P", "N0", "P", "N1", "P", "F", "N2"}, 2.0},
      {{.num_samples = 1, .sample_interval = 1, .first = 5, .poll_snapshots = true}, {"P", "P", "S6x1", "F", "N0"}, 1.0},
      // no snapshots: the release alone, nothing polled, the sums left as they were
      {{.num_samples = 0, .sample_interval = 5}, {"F"}, 0.0},
      {{.num_samples = 2, .sample_interval = 0}, {"N0", "F", "N1"}, 1.5},
  };
  for (const Case& c : cases) {
    Log log;
    LoggedPolls polls(log);
    PhaseRecorder r{log};
    run_sampling_phase(c.phase, r, polls, {&r.sum});
    EXPECT_EQ(log, c.expected) << c.phase.num_samples << "x" << c.phase.sample_interval;
    EXPECT_EQ(r.sum(0, 0), c.mean) << c.phase.num_samples << "x" << c.phase.sample_interval;
  }

  // An interrupt leaves at its poll; a family without a release and with one-sweep hooks.
  Log log;
  LoggedPolls stop(log);
  stop.throw_at = 2;
  struct Plain {
    Log& log;
    void sweep(std::uint64_t s) { log.push_back("S" + std::to_string(s)); }
    void snapshot(std::uint64_t i) { log.push_back("N" + std::to_string(i)); }
  } plain{log};
  EXPECT_THROW(run_sampling_phase({.num_samples = 3, .sample_interval = 2}, plain, stop, {}), std::runtime_error);
  EXPECT_EQ(log, (Log{"P", "S1", "P", "S2", "N0"}));
}

TEST(ScheduleOf, EachFieldFromTheRecordThatHoldsIt) {
  struct Settings {
    std::uint64_t burn_in = 3, optimize_interval = 4, seed = 99;
  };
  struct Options {
    std::uint64_t iters = 20;
    bool keep_theta_draws = true;
    std::uint64_t num_theta_draws = 5, check_every = 2;
    double convergence_tol = 0.5;
    std::uint64_t progress_interval = 7, num_samples = 3, sample_interval = 4;
  };
  const GibbsSchedule full{.iters = 20, .burn_in = 3, .optimize_interval = 4, .theta_interval = 2, .theta_keep = 5,
                           .check_every = 2, .convergence_tol = 0.5, .progress_interval = 7};
  const auto same = [](const GibbsSchedule& a, const GibbsSchedule& b) {
    return a.iters == b.iters && a.batch == b.batch && a.burn_in == b.burn_in &&
           a.optimize_interval == b.optimize_interval && a.reestimate_phase == b.reestimate_phase &&
           a.theta_interval == b.theta_interval && a.theta_keep == b.theta_keep && a.check_every == b.check_every &&
           a.trace_phase == b.trace_phase && a.trace_last == b.trace_last && a.trace_after == b.trace_after &&
           a.convergence_tol == b.convergence_tol && a.progress_interval == b.progress_interval;
  };
  EXPECT_TRUE(same(schedule_of(Settings{}, Options{}), full));
  EXPECT_TRUE(same(schedule_of(Options{}, Settings{}), full));
  Options drawless;
  drawless.keep_theta_draws = false;
  GibbsSchedule no_draws = full;
  no_draws.theta_keep = no_draws.theta_interval = 0;
  EXPECT_TRUE(same(schedule_of(Settings{}, drawless), no_draws));
  // A lone record with the sweeps alone: nothing else is scheduled.
  struct Sweeps {
    std::uint64_t iters = 9, num_threads = 2;
  };
  EXPECT_TRUE(same(schedule_of(Sweeps{}), GibbsSchedule{.iters = 9}));

  GibbsSchedule batched = full;
  batched.batch = 3;
  const SamplingPhase phase = sampling_phase_of(batched, Options{});
  EXPECT_EQ(phase.num_samples, 3u);
  EXPECT_EQ(phase.sample_interval, 4u);
  EXPECT_EQ(phase.first, 20u);
  EXPECT_EQ(phase.batch, 3u);
  EXPECT_FALSE(phase.poll_snapshots);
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
