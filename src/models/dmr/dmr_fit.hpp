// The fit of Dirichlet-multinomial regression: a collapsed-Gibbs LDA whose document-topic
// prior is one row per document, alpha_dk = exp(lambda_k . x_d + o_dk) + alpha_epsilon,
// with lambda refitted by L-BFGS (covariate_prior.hpp) on a schedule while the sampler runs.
// Three drivers share that schedule: the sparse sampler (serial or block-parallel), WarpLDA
// and CVB0; each returns the same result record.
//
//   DmrState s = fit_dmr(std::move(corpus), settings, options, covariates, names, offset, progress);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/dmr/dmr_state.hpp"
#include "models/gibbs/fold_in.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// What DMR.fit passes besides the settings.
struct DmrFitOptions {
  std::uint64_t iters = 1000;
  std::uint64_t num_samples = 5;
  std::uint64_t sample_interval = 25;
  std::uint64_t progress_interval = 0;  // 0 = no reports
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;
  std::uint64_t check_every = 10;
  std::uint64_t num_threads = 1;        // sparse: < 2 serial, else blocks per batch
  bool standard_errors = true;          // false skips them (the information matrix is too large)
};

// Everything a driver owns for one fit.
struct DmrFitJob {
  Corpus corpus;
  TopicModel topic_model;              // sparse: randomly initialised, alpha_sum K (used by the trace)
  MultiplicativePcg128 generator{1};   // sparse: as the initialisation left it; warp/cvb0: fresh
  Matrix lambda;                       // K x P starting weights
  Matrix features;                     // D x P design rows, column 0 = 1
  std::vector<double> prior_mean;      // P values: ln alpha, then zeros
  std::optional<Matrix> offset;        // D x K
  DmrSettings settings;                // the seed is also the source of the sparse batch seeds
  DmrFitOptions options;
  // The sweeps, the lambda refits (after burn_in, every optimize_interval sweeps), the kept
  // draws, the reports ("pass 0 without a reporter") and the trace (sparse only).
  GibbsSchedule schedule;
  double token_count = 1.0;            // max(tokens, 1): divides the reported "ll"
};

struct DmrFitResult {
  Matrix phi;    // V x K mean topic-word estimate
  Matrix theta;  // D x K mean document-topic estimate
  std::vector<ThetaDraw> theta_draws;  // oldest first
  Matrix lambda;                       // K x P final weights
  std::vector<TracePoint> trace;
  TopicModel topic_model;              // terminal count state
  std::optional<Matrix> standard_errors;  // K x P
  bool converged = false;
  Corpus corpus;
};

// The drivers. Progress is polled once per sweep and reported every progress_interval sweeps
// and after the last main sweep ("ll": the penalised log posterior of lambda per token); a
// stop request throws out of the driver, which then stores nothing. Warp and CVB0 answer the
// packed-count ValueError when their final state does not fit a TopicModel.
DmrFitResult fit_dmr_sparse(DmrFitJob job, Progress& progress);
DmrFitResult fit_dmr_warp(DmrFitJob job, Progress& progress);
DmrFitResult fit_dmr_cvb0(DmrFitJob job, Progress& progress);

// The whole fit: design rows (an intercept column before the D x F covariates), prior mean
// and starting lambda (ln alpha, 0, ...), the generator seeded from the settings' seed, the
// random start for the sparse sampler, the driver of the settings' sampler, and the fitted
// state ("intercept" then `feature_names`, or "feature_0" ...). The caller has checked the
// shapes: D >= 1 covariate rows, names F, offset D x K.
DmrState fit_dmr(Corpus corpus, const DmrSettings& settings, const DmrFitOptions& options, const Matrix& covariates,
                 std::optional<std::vector<std::string>> feature_names, std::optional<Matrix> offset,
                 Progress& progress);

// Prior rows of documents outside the fit from the fitted weights (K x P, column 0 the
// intercept) and `epsilon`, without any offset: with `covariates` (D' x (P - 1)) row d is
// exp(clamp(lambda_k0 + sum_f lambda_kf x_d,f-1)) + epsilon; without them each of the
// `num_docs` rows is the baseline exp(clamp(lambda_k0)) + epsilon.
Matrix dmr_transform_alpha(const Matrix& lambda, const Matrix* covariates, std::size_t num_docs, double epsilon);

// Topic proportions of new documents (word ids below V) against the fitted topic_word, each
// document folded in with its own prior row and a MultiplicativePcg128 seeded from
// options.seed + its position; parallel over documents, independent of the thread count.
// Polls `progress` as gibbs_fold_in_rows does.
Matrix dmr_transform(const DmrState& state, const std::vector<std::vector<std::uint32_t>>& docs,
                     const Matrix* covariates, const FoldInOptions& options, Progress& progress);

}  // namespace merova
