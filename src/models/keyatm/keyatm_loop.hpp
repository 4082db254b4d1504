// The sweep schedule the three Gibbs loops of KeyATM (base, covariate, dynamic) share; each
// loop supplies its prior rows and the steps of its own between the shared ones:
//
//   for t = 1 .. iters:
//     poll; hooks.before_sweep(t); sweep with the prior rows; hooks.after_sweep(t);
//     theta draw (theta_draw_limit, theta_draw_interval) with the prior rows;
//     hooks.after_draw(t);
//     at a trace iteration: hooks.publish(t) (the loop's current prior into the sampler),
//       the model-fit point and progress report, hooks.histories(t), the early-stop test.
//
// The prior-row pointers may be re-aimed by the hooks (the vector keeps its size). The
// retained draws end in the sampler's theta_draws.
#pragma once

#include <span>
#include <vector>

#include "core/base/progress.hpp"
#include "models/keyatm/keyatm_measures.hpp"
#include "models/keyatm/keyatm_options.hpp"
#include "models/keyatm/keyatm_state.hpp"
#include "models/keyatm/keyatm_sweep.hpp"

namespace merova {

template <class Hooks>
void run_key_atm_gibbs(KeyAtmBuild& b, std::span<const DocIds> docs, const std::vector<const double*>& rows,
                       const KeyAtmFitOptions& o, MultiplicativePcg128& rng, Progress& progress, Hooks& hooks) {
  KeyAtmSampler& s = b.sampler;
  KeyAtmSweeper sweeper = make_key_atm_sweeper(s, docs.size(), o.num_threads);
  std::vector<ThetaDraw> draws;
  const std::uint64_t T = o.iters;
  for (std::uint64_t t = 1; t <= T; ++t) {
    progress.poll();
    hooks.before_sweep(t);
    sweep_key_atm(sweeper, s, docs, b.token_assignments, b.word_keyword_slots, rows, rng);
    hooks.after_sweep(t);
    record_key_atm_theta_draw(o.theta_draw_limit, o.theta_draw_interval, draws, t, s.doc_topic_counts, rows);
    hooks.after_draw(t);
    if (!key_atm_trace_due(t, T, o.progress_interval)) continue;
    hooks.publish(t);
    key_atm_record_fit_point(s, t, T, progress);
    hooks.histories(t);
    if (key_atm_converged(s, o.convergence_tol)) {
      s.converged = true;
      break;
    }
  }
  s.theta_draws = std::move(draws);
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
