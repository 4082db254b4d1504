// The schedule around the sweeps of the collapsed-Gibbs fits: a poll and one step of sweeps,
// then the steps a family lists, in the order it lists them:
//
//   Reestimate  the prior re-estimation, after its burn-in and on its interval
//   ThetaDraw   a kept document-topic draw every theta_interval sweeps
//   Update      the family's own update after every step (an HMM step, a regression step)
//   Trace       a trace point on the trace rule (below), and the early stop on the compared
//               points (relative_change_below, or the family's own test)
//   Report      a progress report every progress_interval sweeps and after the last sweep
//               (progress_interval 1: a report after every step)
//   Stop        the family's own stop test
//
// A step is due when a multiple of its interval lies among the sweeps just run (one sweep
// per step, or `batch` of them for fits that merge their blocks less often). A stop ends the
// loop at once: the steps listed after it do not run for that sweep.
//
// The trace rule, for n = check_every (0: no trace at all, whatever the flags):
//   trace_phase Multiples   sweeps n, 2n, 3n, ...
//   trace_phase FromFirst   sweeps 1, 1 + n, 1 + 2n, ...
//   trace_last              also the last sweep (iters) when the phase leaves it out
// and, apart from n, trace_after: one more point once the loop has ended (after its last sweep
// or its stop, at the sweeps run, also after no sweeps), even when it repeats the point just
// taken; it is never compared. Every point is numbered by the sweeps run; a family whose history
// numbers its points otherwise (from 0, or from a point taken before the first sweep) renumbers
// them from GibbsRun::trace, and takes a point before the first sweep itself.
//
// The family's hooks (static dispatch, no virtual calls):
//   void sweep(s)  or  void sweep(s, count)   run the sweeps up to number s (count of them)
//   void reestimate(s)                         re-estimate the priors
//   ThetaDraw theta_draw(s)                    the document-topic proportions now
//   void update(s)                             the family's own step
//   double trace_value(s)                      the traced value (a log-likelihood, or whatever
//                                              the family traces)
//   void report(s)                             the progress report
//   bool stop_requested(s)                     the family's own stop
// and optionally
//   void traced(s, value)                      after a trace point is appended (a trace record
//                                              of the family's own, a report at trace points)
//   bool compares(s)                           whether this trace point counts for the early
//                                              stop (default: every point does); a point is
//                                              compared with the last point that counted
//   bool stops(s, value, previous)             the family's own early-stop test of a counted
//                                              point against the previous counted one, in
//                                              place of relative_change_below(value, previous,
//                                              convergence_tol) (asked whatever the tolerance)
//   void converged(s, value)                   before the loop ends on the early stop
// Only the hooks of the listed steps are needed.
//
// A loop written by hand moves onto the driver so:
//   trace at multiples of n (and at the last sweep)   check_every n (trace_last)
//   trace at the first sweep, every n after, the last  trace_phase FromFirst, trace_last
//   trace after every sweep                            check_every 1
//   one more trace point after the loop                trace_after
//   a report after every sweep, or none                progress_interval 1, or 0
//   a report at the trace points, with their values    traced(s, value)
//   a report of its own on the early stop              converged(s, value), Trace listed before Report
//   a step after every sweep (after the draw, say)     Update, listed in that place
//   an early stop of the family's own expression       stops(s, value, previous), convergence_tol 0
// The driver polls before every step of sweeps: a loop that polled after each sweep loses only
// the poll after its last one, and a loop that never polled gains one per step.
//
// After the schedule, the sampling phase of the fits that average their estimates over
// snapshots: run_sampling_phase, at the end of this file.
//
// First here: the records a fit keeps of its run (the kept draws, the trace points) and the
// helpers that pack them for its fitted state.
#pragma once

#include <algorithm>
#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/convergence.hpp"
#include "core/base/progress.hpp"
#include "core/modelfile/saved_array.hpp"

namespace merova {

// One retained document-topic draw: D rows of K 32-bit floats, row-major.
struct ThetaDraw {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;
  bool operator==(const ThetaDraw&) const = default;
};

// Appends the draw; when more than `keep` are held afterwards, drops the oldest one.
void push_theta_draw(std::vector<ThetaDraw>& draws, ThetaDraw&& draw, std::uint64_t keep);

// The retained draws as the (draws, D, K) array a fitted state keeps, oldest first, zero where a
// draw has no value; absent for no draws. A draw's row j lands at placement[j] when a placement
// is given. Each draw is freed as soon as it is copied, so the peak is the draws plus one draw,
// not twice.
std::optional<Array3F32> saved_theta_draws(std::vector<ThetaDraw>&& draws, std::size_t docs, std::size_t topics,
                                                std::optional<std::span<const std::size_t>> placement = {});

// Sweeps between theta draws: max(1, iters / (2 kept)) when kept > 0, else 0; the doubling
// never overflows (a kept count of 2^63 or more gives 1).
std::uint64_t theta_interval_for(std::uint64_t iters, std::uint64_t kept);

// A trace point: sweeps completed and the log-likelihood then.
struct TracePoint {
  std::uint64_t sweeps = 0;
  double log_likelihood = 0.0;
  bool operator==(const TracePoint&) const = default;
};

// A trace as the (sweeps, log-likelihood) pairs of a fitted state's fit_history.
std::vector<std::pair<std::uint64_t, double>> trace_history(std::span<const TracePoint> trace);

// Whether a multiple of `interval` (> 0) lies in (before, after].
inline bool crossed(std::uint64_t before, std::uint64_t after, std::uint64_t interval) {
  return interval > 0 && after / interval > before / interval;
}

enum class GibbsStep { Reestimate, ThetaDraw, Update, Trace, Report, Stop };

// Which sweeps the trace points follow, for check_every = n: n, 2n, 3n, ... or 1, 1 + n, 1 + 2n, ...
enum class TracePhase { Multiples, FromFirst };

// Where the re-estimation interval counts from: sweep 0 (after sweep s when s > burn_in and s
// is a multiple of the interval) or the end of the burn-in (s - burn_in a positive multiple).
enum class ReestimatePhase { FromStart, FromBurnIn };

struct GibbsSchedule {
  std::uint64_t iters = 0;
  std::uint64_t batch = 1;  // sweeps per step (at least 1; the last step runs what is left)
  std::uint64_t burn_in = 0;
  std::uint64_t optimize_interval = 0;  // 0: never
  ReestimatePhase reestimate_phase = ReestimatePhase::FromStart;
  std::uint64_t theta_interval = 0;  // 0: no draws
  std::uint64_t theta_keep = 0;      // draws kept (the newest)
  std::uint64_t check_every = 0;     // 0: no trace
  TracePhase trace_phase = TracePhase::Multiples;
  bool trace_last = false;   // a trace point also after the last sweep when the phase leaves it out
  bool trace_after = false;  // one more trace point once the loop has ended, never compared
  double convergence_tol = 0.0;      // 0: no early stop (unless the family's stops() decides)
  std::uint64_t progress_interval = 0;  // 0: no reports
};

// What the schedule leaves: the kept draws (oldest first), the trace, whether a stop ended it
// and the sweeps run.
struct GibbsRun {
  std::vector<ThetaDraw> theta_draws;
  std::vector<TracePoint> trace;
  bool converged = false;
  std::uint64_t sweeps = 0;
};

// Whether the priors are re-estimated after the step that took the sweeps from `before` to
// `after`.
inline bool reestimation_due(const GibbsSchedule& sc, std::uint64_t before, std::uint64_t after) {
  if (sc.optimize_interval == 0 || after <= sc.burn_in) return false;
  if (sc.reestimate_phase == ReestimatePhase::FromStart) return crossed(before, after, sc.optimize_interval);
  return crossed(std::max(before, sc.burn_in) - sc.burn_in, after - sc.burn_in, sc.optimize_interval);
}

// Whether a trace point follows the step that took the sweeps from `before` to `after`.
inline bool trace_due(const GibbsSchedule& sc, std::uint64_t before, std::uint64_t after) {
  const std::uint64_t n = sc.check_every;
  if (n == 0 || after <= before) return false;
  if (sc.trace_last && after == sc.iters) return true;
  if (sc.trace_phase == TracePhase::Multiples) return crossed(before, after, n);
  // Sweep t is due when n divides t - 1, i.e. when a multiple of n lies in [before, after - 1].
  return before % n == 0 || crossed(before, after - 1, n);
}

namespace gibbs_detail {

// Appends a trace point at sweep s and hands it to the family's `traced`.
template <class Hooks>
double trace_point(Hooks& h, GibbsRun& run, std::uint64_t s) {
  const double value = h.trace_value(s);
  run.trace.push_back({s, value});
  if constexpr (requires { h.traced(s, value); }) h.traced(s, value);
  return value;
}

template <class Hooks>
struct Pass {
  const GibbsSchedule& schedule;
  Hooks& hooks;
  GibbsRun& run;
  std::optional<double>& compared;  // the value of the last trace point that counted
  std::uint64_t before;             // sweeps before this step
  std::uint64_t after;              // sweeps after it
};

// Runs step S when due; returns whether it ends the loop.
template <GibbsStep S, class Hooks>
bool step(Pass<Hooks>& p) {
  const GibbsSchedule& sc = p.schedule;
  Hooks& h = p.hooks;
  const std::uint64_t s = p.after;
  if constexpr (S == GibbsStep::Reestimate) {
    if (reestimation_due(sc, p.before, s)) h.reestimate(s);
  } else if constexpr (S == GibbsStep::ThetaDraw) {
    if (crossed(p.before, s, sc.theta_interval)) push_theta_draw(p.run.theta_draws, h.theta_draw(s), sc.theta_keep);
  } else if constexpr (S == GibbsStep::Update) {
    h.update(s);
  } else if constexpr (S == GibbsStep::Trace) {
    if (!trace_due(sc, p.before, s)) return false;
    const double value = trace_point(h, p.run, s);
    bool counts = true;
    if constexpr (requires { h.compares(s); }) counts = h.compares(s);
    if (!counts) return false;
    bool stop = false;
    if (p.compared) {
      if constexpr (requires { { h.stops(s, value, value) } -> std::convertible_to<bool>; })
        stop = h.stops(s, value, *p.compared);
      else
        stop = relative_change_below(value, *p.compared, sc.convergence_tol);
    }
    p.compared = value;
    if (!stop) return false;
    p.run.converged = true;
    if constexpr (requires { h.converged(s, value); }) h.converged(s, value);
    return true;
  } else if constexpr (S == GibbsStep::Report) {
    if (sc.progress_interval > 0 && (crossed(p.before, s, sc.progress_interval) || s == sc.iters)) h.report(s);
  } else if constexpr (S == GibbsStep::Stop) {
    if (h.stop_requested(s)) {
      p.run.converged = true;
      return true;
    }
  }
  return false;
}

}  // namespace gibbs_detail

// Runs the schedule: sweeps 1..iters in steps, each step polled first (an interrupt throws out
// of the loop), then the steps of `Order`; with Trace among them and trace_after set, one more
// trace point once the loop has ended.
template <GibbsStep... Order, class Hooks>
GibbsRun run_gibbs_schedule(const GibbsSchedule& schedule, Hooks& hooks, Progress& progress) {
  GibbsRun run;
  std::optional<double> compared;
  const std::uint64_t batch = std::max<std::uint64_t>(schedule.batch, 1);
  while (run.sweeps < schedule.iters) {
    const std::uint64_t before = run.sweeps;
    const std::uint64_t count = std::min(batch, schedule.iters - before);
    const std::uint64_t after = before + count;
    progress.poll();
    if constexpr (requires { hooks.sweep(after, count); })
      hooks.sweep(after, count);
    else
      hooks.sweep(after);
    run.sweeps = after;
    [[maybe_unused]] gibbs_detail::Pass<Hooks> pass{schedule, hooks, run, compared, before, after};
    if ((gibbs_detail::step<Order>(pass) || ...)) break;
  }
  if constexpr (((Order == GibbsStep::Trace) || ...)) {
    if (schedule.trace_after) gibbs_detail::trace_point(hooks, run, run.sweeps);
  }
  return run;
}

// The sampling phase that follows a schedule: num_samples snapshots, each after sample_interval
// more sweeps, their sums then divided by max(num_samples, 1).
struct SamplingPhase {
  std::uint64_t num_samples = 0;
  std::uint64_t sample_interval = 0;
  std::uint64_t first = 0;  // the sweeps before the phase: its sweeps are numbered on from first + 1
  std::uint64_t batch = 1;  // sweeps per step (at least 1; a snapshot's last step runs what is left)
  bool poll_snapshots = false;  // also a poll before every snapshot's sweeps, so that a phase of
                                // snapshots without sweeps (sample_interval 0) still polls
};

// Runs the phase: for each snapshot i (from 0), its sweeps in steps, each step polled first and
// run by hooks.sweep(s) or hooks.sweep(s, count) (s the number of the step's last sweep); then,
// when no sweep is left, hooks.release() if the family has one (memory only the sweeps need,
// handed back before the last snapshot, or at once when there is none); then
// hooks.snapshot(i), which adds the state to the sums. Last, every matrix of `sums` is divided
// by max(num_samples, 1). An interrupt thrown by a poll propagates.
template <class Hooks>
void run_sampling_phase(const SamplingPhase& phase, Hooks& hooks, Progress& progress,
                        std::initializer_list<Matrix*> sums) {
  const std::uint64_t batch = std::max<std::uint64_t>(phase.batch, 1);
  const auto release = [&] {
    if constexpr (requires { hooks.release(); }) hooks.release();
  };
  std::uint64_t s = phase.first;
  for (std::uint64_t i = 0; i < phase.num_samples; ++i) {
    if (phase.poll_snapshots) progress.poll();
    for (std::uint64_t left = phase.sample_interval; left > 0;) {
      const std::uint64_t count = std::min(batch, left);
      progress.poll();
      s += count;
      if constexpr (requires { hooks.sweep(s, count); })
        hooks.sweep(s, count);
      else
        hooks.sweep(s);
      left -= count;
    }
    if (i + 1 == phase.num_samples) release();
    hooks.snapshot(i);
  }
  if (phase.num_samples == 0) release();
  const double scale = static_cast<double>(std::max<std::uint64_t>(phase.num_samples, 1));
  for (Matrix* sum : sums)
    for (double& x : sum->data) x /= scale;
}

// Sweeps 1..iters with nothing scheduled between them, each polled first: sweep(s).
template <class Sweep>
void run_polled_sweeps(std::uint64_t iters, Progress& progress, Sweep&& sweep) {
  struct Hooks {
    Sweep& run;
    void sweep(std::uint64_t s) { run(s); }
  } hooks{sweep};
  run_gibbs_schedule<>(GibbsSchedule{.iters = iters}, hooks, progress);
}

}  // namespace merova
