// The three Gibbs loops of KeyATM (base, covariate, dynamic) on the shared schedule driver;
// each loop supplies its prior rows and its own steps between the shared ones. Per sweep t:
//
//   poll; loop.before_sweep(t); the sweep with the prior rows; loop.after_sweep(t);
//   loop.reestimate(t) where the loop has one, after burn_in sweeps on optimize_interval
//     (counted from the end of the burn-in);
//   a theta draw with the prior rows every theta_draw_interval sweeps, the newest
//     theta_draw_limit kept;
//   loop.after_draw(t);
//   at a trace sweep (progress_interval divides t, or t is the last): loop.publish(t) (the
//     loop's current prior into the sampler), the model-fit point and its progress report,
//     loop.histories(t), the early stop on the relative change of the log-likelihood.
//
// The prior-row pointers may be re-aimed by the hooks (the vector keeps its size). The
// retained draws end in the sampler's theta_draws, an early stop in its converged flag.
#pragma once

#include <span>
#include <vector>

#include "core/base/progress.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/keyatm/keyatm_measures.hpp"
#include "models/keyatm/keyatm_options.hpp"
#include "models/keyatm/keyatm_state.hpp"
#include "models/keyatm/keyatm_sweep.hpp"

namespace merova {

template <class Loop>
void run_key_atm_schedule(KeyAtmBuild& b, std::span<const DocIds> docs, const std::vector<const double*>& rows,
                          const KeyAtmFitOptions& o, MultiplicativePcg128& rng, Progress& progress, Loop& loop) {
  struct Hooks {
    Loop& loop;
    KeyAtmBuild& b;
    KeyAtmSweeper sweeper;
    std::span<const DocIds> docs;
    const std::vector<const double*>& rows;
    MultiplicativePcg128& rng;
    Progress& progress;
    std::uint64_t iters;
    void sweep(std::uint64_t t) {
      loop.before_sweep(t);
      sweep_key_atm(sweeper, b.sampler, docs, b.token_assignments, b.word_keyword_slots, rows, rng);
      loop.after_sweep(t);
    }
    void reestimate(std::uint64_t t) {
      if constexpr (requires { loop.reestimate(t); }) loop.reestimate(t);
    }
    ThetaDraw theta_draw(std::uint64_t) { return key_atm_theta_draw(b.sampler.doc_topic_counts, rows); }
    void update(std::uint64_t t) { loop.after_draw(t); }
    double trace_value(std::uint64_t t) {
      loop.publish(t);
      return key_atm_log_likelihood(b.sampler);
    }
    void traced(std::uint64_t t, double ll) {
      key_atm_record_fit_point(b.sampler, t, ll, iters, progress);
      loop.histories(t);
    }
  } hooks{loop, b, make_key_atm_sweeper(b.sampler, docs.size(), o.num_threads), docs, rows, rng, progress, o.iters};
  hooks.sweeper.batch.progress = &progress;  // the sweeps poll between documents too
  // The options' own draw fields; a trace point (with its report) every progress_interval
  // sweeps and at the last; the re-estimation, counted from the burn-in, only for a loop that
  // has one.
  GibbsSchedule schedule = schedule_of(o);
  schedule.theta_interval = o.theta_draw_interval;
  schedule.theta_keep = o.theta_draw_limit;
  schedule.check_every = o.progress_interval;
  schedule.trace_last = true;
  schedule.reestimate_phase = ReestimatePhase::FromBurnIn;
  if constexpr (!requires(Loop& l, std::uint64_t t) { l.reestimate(t); }) schedule.burn_in = schedule.optimize_interval = 0;
  GibbsRun run = run_gibbs_schedule<GibbsStep::Reestimate, GibbsStep::ThetaDraw, GibbsStep::Update, GibbsStep::Trace>(
      schedule, hooks, progress);
  b.sampler.theta_draws = std::move(run.theta_draws);
  if (run.converged) b.sampler.converged = true;
}

// Hooks that do nothing; loops override the steps they have.
struct KeyAtmNoHooks {
  void before_sweep(std::uint64_t) {}
  void after_sweep(std::uint64_t) {}
  void after_draw(std::uint64_t) {}
  void publish(std::uint64_t) {}
  void histories(std::uint64_t) {}
};

}  // namespace merova
