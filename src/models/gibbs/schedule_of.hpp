// The schedule of a collapsed-Gibbs fit from its two records: the model's settings (what the
// constructor fixed) and the fit's options (what one fit call was given). Each field is read
// where the record has it under its usual name, so every family derives its schedule here:
//
//   options.iters                                   the sweeps
//   options.keep_theta_draws, num_theta_draws      the kept draws and their interval
//                                                   (theta_interval_for)
//   options.check_every, options.convergence_tol   the trace and its early stop
//   options.progress_interval                      the reports (absent: none)
//   settings.burn_in, settings.optimize_interval   the prior re-estimation (absent: none)
//
// A sampler takes the schedule's steps it runs and leaves the others unlisted; what no record
// holds (the sweeps per step, where the re-estimation interval counts from) it sets itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/numeric/dirichlet.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

template <class Settings, class Options>
GibbsSchedule schedule_of(const Settings& settings, const Options& options) {
  GibbsSchedule s;
  s.iters = options.iters;
  s.theta_keep = options.keep_theta_draws ? options.num_theta_draws : 0;
  s.theta_interval = theta_interval_for(options.iters, s.theta_keep);
  s.check_every = options.check_every;
  s.convergence_tol = options.convergence_tol;
  if constexpr (requires { options.progress_interval; }) s.progress_interval = options.progress_interval;
  if constexpr (requires { settings.burn_in; }) s.burn_in = settings.burn_in;
  if constexpr (requires { settings.optimize_interval; }) s.optimize_interval = settings.optimize_interval;
  return s;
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
