// The schedule of a collapsed-Gibbs fit from its records: the model's settings (what the
// constructor fixed) and the fit's options (what one fit call was given), or the one record of
// a family that keeps both together. Each field is read from the record that has it under its
// usual name (one record at most may hold a field), so every family derives its schedule here:
//
//   iters                               the sweeps (exactly one record holds them)
//   keep_theta_draws, num_theta_draws   the kept draws and their interval (theta_interval_for)
//   check_every, convergence_tol        the trace and its early stop
//   progress_interval                   the reports
//   report                              or a report after every sweep when set
//   burn_in, optimize_interval          the prior re-estimation
//
// (absent: none of it), and, for the fits that average snapshots after it, the sampling phase
// (sampling_phase_of):
//
//   options.num_samples, options.sample_interval    the snapshots and the sweeps before each
//
// A sampler takes the schedule's steps it runs and leaves the others unlisted; what no record
// holds (the sweeps per step, where the re-estimation interval counts from, a report or a trace
// point after every sweep) it sets itself.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>

#include "core/numeric/dirichlet.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

namespace schedule_detail {

template <class R> concept holds_iters = requires(const R& r) { r.iters; };
template <class R> concept holds_draws = requires(const R& r) { r.keep_theta_draws; r.num_theta_draws; };
template <class R> concept holds_check_every = requires(const R& r) { r.check_every; };
template <class R> concept holds_tolerance = requires(const R& r) { r.convergence_tol; };
template <class R> concept holds_progress = requires(const R& r) { r.progress_interval; };
template <class R> concept holds_report = requires(const R& r) { { r.report } -> std::convertible_to<bool>; };
template <class R> concept holds_burn_in = requires(const R& r) { r.burn_in; };
template <class R> concept holds_optimize = requires(const R& r) { r.optimize_interval; };

template <class R>
void read_record(GibbsSchedule& s, const R& r) {
  if constexpr (holds_iters<R>) s.iters = r.iters;
  if constexpr (holds_draws<R>) s.theta_keep = r.keep_theta_draws ? r.num_theta_draws : 0;
  if constexpr (holds_check_every<R>) s.check_every = r.check_every;
  if constexpr (holds_tolerance<R>) s.convergence_tol = r.convergence_tol;
  if constexpr (holds_progress<R>) s.progress_interval = r.progress_interval;
  if constexpr (holds_report<R>) s.progress_interval = r.report ? 1 : 0;
  if constexpr (holds_burn_in<R>) s.burn_in = r.burn_in;
  if constexpr (holds_optimize<R>) s.optimize_interval = r.optimize_interval;
}

}  // namespace schedule_detail

template <class... Records>
GibbsSchedule schedule_of(const Records&... records) {
  using namespace schedule_detail;
  static_assert((0 + ... + int{holds_iters<Records>}) == 1, "one record holds the sweeps");
  static_assert((0 + ... + int{holds_draws<Records>}) <= 1 && (0 + ... + int{holds_check_every<Records>}) <= 1 &&
                    (0 + ... + int{holds_tolerance<Records>}) <= 1 && (0 + ... + (int{holds_progress<Records>} + int{holds_report<Records>})) <= 1 &&
                    (0 + ... + int{holds_burn_in<Records>}) <= 1 && (0 + ... + int{holds_optimize<Records>}) <= 1,
                "one record at most holds each field of the schedule");
  GibbsSchedule s;
  (read_record(s, records), ...);
  s.theta_interval = theta_interval_for(s.iters, s.theta_keep);
  return s;
}

// The sampling phase that follows `schedule`, from the fit's options: options.num_samples
// snapshots, each after options.sample_interval sweeps, numbered on from the schedule's sweeps
// and run in its steps (batch).
template <class Options>
SamplingPhase sampling_phase_of(const GibbsSchedule& schedule, const Options& options) {
  return SamplingPhase{.num_samples = options.num_samples,
                       .sample_interval = options.sample_interval,
                       .first = schedule.iters,
                       .batch = schedule.batch};
}

// The draws a schedule keeps at most: theta_keep, or fewer when the sweeps hold fewer intervals.
inline std::uint64_t kept_draws(const GibbsSchedule& s) {
  return s.theta_interval > 0 ? std::min(s.theta_keep, s.iters / s.theta_interval) : 0;
}

// What a progress report divides the log-likelihood by: the corpus's tokens, at least 1.
inline double token_total(std::span<const DocIds> docs) {
  std::uint64_t tokens = 0;
  for (const DocIds& doc : docs) tokens += doc.size();
  return static_cast<double>(std::max<std::uint64_t>(tokens, 1));
}

}  // namespace merova
