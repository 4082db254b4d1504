// The inference core behind KeyATM.fit for the base, covariate and CVB0 runs (the dynamic run
// has its own core, keyatm_dynamic.hpp). fit_key_atm looks at the options in this order:
// `covariates` present runs the covariate loop (keyatm_covariate.hpp); else `use_cvb0` runs the
// CVB0 path (keyatm_cvb0.hpp); else the base loop below.
//
// Base loop: build the sampler (one draw per token), then per sweep t = 1 .. iters
//   poll; sweep (keyatm_sweep.hpp) with every document's prior = the alpha vector;
//   with estimate_alpha, one slice-sampling pass over alpha (Gamma(1, 1) prior for keyword
//   topics, Gamma(2, 1) for regular ones, stride turbo_alpha_stride); alpha starts at 50 / K
//   then, else stays at K copies of `alpha`;
//   a theta draw on its interval;
//   at a trace iteration (progress_interval divides t, or t = iters): a model-fit point and a
//   progress report ({"ll", "perplexity"}), the alpha history (estimate_alpha), the keyword
//   rate history (keyword topics present), and the early-stop test.
// Everything draws from the options' one generator, so seed, inputs and num_threads fix the
// run. A stop request at a poll or report throws out of the core, which keeps nothing.
//
//   KeyAtmFit fit = fit_key_atm(std::move(options), progress);
//   Matrix phi = key_atm_topic_word(fit.final_sampler);       // keyatm_estimates.hpp
//   Matrix theta = key_atm_doc_topic(fit.final_sampler);
//   std::vector<double> rate = key_atm_keyword_rates(fit.final_sampler);  // keyatm_measures.hpp
//   auto draws = saved_theta_draws(std::move(fit.final_sampler.theta_draws), D, K);   // models/gibbs/schedule.hpp
#pragma once

#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/keyatm/keyatm_options.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace merova {

// The result of a base, covariate, CVB0 (or dynamic) run: its final sampler, with the outputs
// the run sets, and the options' corpus handed back as it came in.
//
//   field                     base               covariate          CVB0        dynamic
//   counts                    final Gibbs state  final Gibbs state  expected    final Gibbs state
//   log_likelihood_history    per trace point    per trace point    empty       per trace point
//   alpha_history             with estimate_alpha  empty            empty       empty
//   pi_history                with keyword topics  per trace point  empty       per trace point
//   theta_draws               thinned draws      thinned draws      empty       thinned draws
//   alpha_vector              final alpha        absent             absent      absent
//   covariate outputs         absent             set                absent      absent
//   time_model                absent             absent             absent      set
//   converged                 early stop         early stop         false       early stop
struct KeyAtmFit {
  KeyAtmSampler final_sampler;
  Corpus corpus;
};

KeyAtmFit fit_key_atm(KeyAtmFitOptions options, Progress& progress);

// The base loop alone (fit_key_atm without covariates or use_cvb0).
KeyAtmFit fit_key_atm_base(KeyAtmFitOptions options, Progress& progress);

}  // namespace merova
