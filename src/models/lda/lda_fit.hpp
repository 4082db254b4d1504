// LDA's settings and its fit: builds the count state and the generator, initialises (random or
// spectral), runs the chosen sampler's driver and assembles the LdaState of the result.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/lda/lda_state.hpp"

namespace merova {

enum class LdaSampler { Sparse, LightLda, Warp, Cvb0 };

// The constructor's settings.
struct LdaSettings {
  std::uint64_t num_topics = 1;
  std::optional<double> alpha_sum;
  double beta = 0.01;
  std::uint64_t optimize_interval = 50;
  std::uint64_t burn_in = 200;
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;
  std::uint64_t mh_steps = 2;
  LdaSampler sampler = LdaSampler::Sparse;
  bool use_symmetric_alpha = false;
  bool use_spectral_init = false;
};

// The sampler of a name ("sparse"; "lightlda", "light", "alias"; "warp", "warplda"; "cvb0",
// "cvb"), or nullopt.
std::optional<LdaSampler> lda_sampler_from_name(std::string_view name);
const char* lda_sampler_name(LdaSampler s);

// The settings a state records (mh_steps is not recorded: 2).
LdaSettings lda_settings_of(const LdaState& s);
// A state holding `settings` and no results.
LdaState lda_state_with_settings(const LdaSettings& settings);

// The arguments of one fit call.
struct LdaFitOptions {
  std::uint64_t iters = 1000;
  std::uint64_t num_samples = 5;
  std::uint64_t sample_interval = 25;
  std::uint64_t progress_interval = 50;
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;
  std::uint64_t check_every = 10;
  std::uint64_t num_threads = 1;  // already resolved, >= 1
  std::uint64_t turbo_merge_every = 1;
};

// Fits LDA on `corpus` (at least one document, K <= V; checked by the caller). Progress may
// throw to stop the fit; nothing is returned then. The packing-limit ValueError propagates.
LdaState fit_lda(Corpus corpus, const LdaSettings& settings, const LdaFitOptions& options, Progress& progress);

}  // namespace merova
