// The fit driver of the two Metropolis-Hastings samplers (WarpLDA and LightLDA): serial sweeps
// with theta draws, prior re-estimation through a TopicModel copy and progress reports, then a
// sampling phase averaged into the estimates. No trace and no early stop.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/lda/lda_fit.hpp"

namespace merova {

struct MhFitResult {
  Matrix word_topic;  // V x K
  Matrix doc_topic;   // D x K
  std::vector<ThetaDraw> theta_draws;
  TopicModel model;   // final state
};

// Fits `corpus` with the settings' sampler (Warp or LightLda) from `generator` (as the fit's own
// initialisation left it) on `schedule` (schedule_of the two records). Polls `progress` before every
// sweep; it may throw to stop the fit (the exception propagates). The packed-count ValueError of
// a TopicModel conversion propagates as well.
MhFitResult fit_lda_mh(const Corpus& corpus, MultiplicativePcg128 generator, const LdaSettings& settings,
                       const LdaFitOptions& options, const GibbsSchedule& schedule, Progress& progress);

}  // namespace merova
