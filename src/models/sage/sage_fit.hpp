// The SAGE fit: `iters` Gibbs sweeps with the deviation update after the burn-in every
// `optimize_interval` sweeps, thinned theta draws, progress reports and a trace with an optional
// early stop; then one more deviation update and `num_samples` averaged snapshots, each after
// `sample_interval` sweeps. Single-threaded; a stop request (thrown by progress.poll or
// progress.report) leaves the driver at once and nothing is returned.
//
//   SageFitResult r = fit_sage(sampler, corpus, group_of_document, rng, settings, progress);
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/lda/sweep_batch.hpp"
#include "models/sage/sage_sampler.hpp"

namespace merova {

struct SageFitSettings {
  std::uint64_t iters = 1000;
  std::uint64_t optimize_interval = 50;  // 0: only the update after the main loop
  std::uint64_t burn_in = 200;
  std::uint64_t lbfgs_iters = 20;
  std::uint64_t num_samples = 5;
  std::uint64_t sample_interval = 25;
  std::uint64_t progress_interval = 50;  // 0: never report
  std::uint64_t num_theta_draws = 0;     // 0: no draws kept
  std::uint64_t check_every = 10;        // 0: no trace
  double convergence_tol = 0.0;          // 0: never stop early
};

struct SageFitResult {
  Matrix topic_word;  // K*G x V
  Matrix kappa_topic, kappa_group, kappa_interaction;
  Matrix doc_topic;   // D x K averaged proportions
  std::vector<ThetaDraw> theta_draws;  // oldest first
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  bool kappa_ok = true;  // every deviation update succeeded
};

// Refuses (ValueError) a corpus of 2^32 or more tokens: the counts are 32-bit.
void check_sage_token_count(SageDocs docs);

// Runs the fit on a sampler whose background and start init_sage_assignments has filled.
SageFitResult fit_sage(SageSampler& sampler, const Corpus& corpus, std::span<const std::uint32_t> group_of_document,
                       MultiplicativePcg128& rng, const SageFitSettings& settings, Progress& progress);

}  // namespace merova
