// The fit driver of the CVB0 engine: deterministic sweeps of the responsibilities after their
// random start, a trace of the MAP model's log-likelihood, and a stop on the responsibilities'
// movement.
#pragma once

#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/cvb0.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/lda/lda_fit.hpp"

namespace merova {

struct Cvb0FitResult {
  Matrix word_topic;  // V x K
  Matrix doc_topic;   // D x K
  std::vector<TracePoint> trace;
  TopicModel model;   // MAP assignments
  bool converged = false;
};

// Fits `corpus` from `generator` (as the fit's own initialisation left it) on `schedule`
// (schedule_of the two records), with a trace of the MAP model's log-likelihood; it stops once the mean movement of
// a sweep falls below options.convergence_tol (0: never), not on the trace. Polls `progress`
// before every sweep; it may throw to stop the fit (the exception propagates).
Cvb0FitResult fit_lda_cvb0(const Corpus& corpus, MultiplicativePcg128 generator, const LdaSettings& settings,
                           const LdaFitOptions& options, GibbsSchedule schedule, Progress& progress);

}  // namespace merova
