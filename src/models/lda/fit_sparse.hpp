// The fit driver of the sparse collapsed-Gibbs sampler: batches of sweeps with thinned theta
// draws, Dirichlet prior re-estimation, a log-likelihood trace with early stopping and progress
// reports, then a sampling phase whose snapshots are averaged into the estimates.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/sparse_fit.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/lda/lda_fit.hpp"

namespace merova {

// Runs the fit of `docs` from `model` (initialised for them: init_topic_model_random or _spectral)
// and `generator` (as the initialisation left it) on `schedule` (schedule_of the two records), with
// document blocks of options.num_threads seeded from settings.seed and, on two threads or more,
// turbo_merge_every sweeps per batch. `progress.poll()` before every batch of sweeps (both
// phases) and `progress.report(sweeps, iters, {{"ll", LL / tokens}})` may throw to stop: the
// exception propagates.
SparseFitResult fit_lda_sparse(std::span<const DocIds> docs, TopicModel model, MultiplicativePcg128 generator,
                               const LdaSettings& settings, const LdaFitOptions& options, GibbsSchedule schedule,
                               Progress& progress);

// The document-topic proportions (n_dk + alpha_k) / (N_d + alpha_sum) of a model as a draw,
// formed on up to `num_threads` threads.
ThetaDraw theta_draw_from_model(const TopicModel& m, std::span<const DocIds> docs, std::int64_t num_threads = 1);

}  // namespace merova
