// The OnlineLDA drivers: `fit` sweeps the training documents for a number of passes in
// freshly shuffled minibatches, one stochastic update of lambda per minibatch; `partial_fit`
// folds one further minibatch into a fit with a single update; `transform` infers topic
// proportions of new documents without changing the fit.
//
//   OnlineLdaFit f = fit_online_lda(corpus, settings, options, progress);
//   Matrix theta = partial_fit_online_lda(f, id_lists);   // (B, K); f.lambda, f.updates move
//   Matrix rows = transform_online_lda(f, id_lists);      // (n, K), rows summing to 1
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/validate.hpp"
#include "models/online_lda/online_vb.hpp"

namespace merova {

// The constructor's settings (checked there and at load: check_online_lda_settings); the
// model file keeps num_topics, alpha_sum, the step settings (beta ... mean_change_tol),
// total_docs and seed in that order.
struct OnlineLdaSettings : OnlineStepSettings {
  std::uint64_t num_topics = 1;
  std::optional<double> alpha_sum;  // absent: every alpha entry is 1
  std::optional<double> total_docs;  // absent: the training corpus size
  std::uint64_t seed = 13;

  bool operator==(const OnlineLdaSettings&) const = default;
};

// The constructor's checks of the settings, which load runs on the stored ones as well: beta and
// alpha_sum positive and finite, tau finite and >= 0, kappa in (0.5, 1], batch_size and
// inner_iters >= 1, total_docs finite and >= 1; ValueError with the constructor's message. On
// the settings a file held, num_topics >= 1 first ("num_topics is 0").
void check_online_lda_settings(const OnlineLdaSettings& s, SettingsFrom from = SettingsFrom::Keywords);

// K entries of alpha_sum / K, or of 1.0 without alpha_sum.
std::vector<double> online_alpha(const OnlineLdaSettings& settings);

struct OnlineFitOptions {
  std::uint64_t iters = 100;     // passes
  double convergence_tol = 0.0;  // > 0: stop on a relative ELBO change below it, from pass 2
  std::int64_t num_threads = 0;  // team of the E-steps and row passes; results do not depend on it
};

// The whole fit on `corpus` (at least one document): lambda_kw = 1 + u from a
// MultiplicativePcg128 seeded from the settings' seed (topic by topic, words ascending), then
// per pass a Fisher-Yates shuffle of 0 .. D-1 from the same generator, minibatches of
// min(batch_size, D) consecutive documents of it, and the pass ELBO (minibatch bounds + the
// topic term of the final lambda) appended to fit_history. `progress.poll()` runs before every
// pass and the pass is reported as (pass, iters, {"ll": ELBO}); a tolerance stop reports
// (pass, pass, ...) instead and sets converged. doc_topic and doc_lengths describe the
// training documents, from a last E-step against the final lambda. A stop thrown by the
// progress object propagates. ValueError "lambda is too large to allocate" when K x V
// cannot be held.
OnlineLdaFit fit_online_lda(const Corpus& corpus, const OnlineLdaSettings& settings, const OnlineFitOptions& options,
                            Progress& progress);

// One update of `fit` with all of `docs` (word ids below V) as a single minibatch in input
// order, scaled by the fit's total_docs / B; lambda, updates and topic_word change, the rows
// describing the training documents stay. Returns the minibatch's (B, K) proportions.
// Polls `progress`; a stop throws out with `fit` unchanged.
Matrix partial_fit_online_lda(OnlineLdaFit& fit, std::span<const std::vector<std::uint32_t>> docs, Progress& progress,
                              std::int64_t num_threads = 0);

// The (n, K) proportions of `docs` against the fit's lambda (n = 0 gives 0 x K); polls
// `progress` (a stop throws out).
Matrix transform_online_lda(const OnlineLdaFit& fit, std::span<const std::vector<std::uint32_t>> docs,
                            Progress& progress, std::int64_t num_threads = 0);

}  // namespace merova
