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
#include "models/lda/topic_model.hpp"

namespace merova {

struct MhFitParams {
  Corpus corpus;
  MultiplicativePcg128 generator{1};  // as the fit's own initialisation left it
  double alpha_sum = 1.0;             // alpha_k = alpha_sum / K
  std::uint64_t num_topics = 1;
  double beta = 0.01;
  std::uint64_t iters = 1000;
  std::uint64_t num_samples = 1;
  std::uint64_t sample_interval = 0;
  std::uint64_t burn_in = 200;
  std::uint64_t optimize_interval = 0;  // 0 = never
  std::uint64_t theta_interval = 0;     // 0 = no draws
  std::uint64_t num_theta_draws = 0;
  double token_total = 1.0;
  std::uint64_t progress_interval = 0;  // 0 = no reports
  std::uint64_t mh_steps = 2;           // LightLDA only
  bool use_warp = true;                 // false = LightLDA
  bool use_symmetric_alpha = false;
};

struct MhFitResult {
  Matrix word_topic;  // V x K
  Matrix doc_topic;   // D x K
  std::vector<ThetaDraw> theta_draws;
  TopicModel model;   // final state
  Corpus corpus;
};

// Polls `progress` before every sweep; it may throw to stop the fit (the exception propagates). The packed-count ValueError of
// a TopicModel conversion propagates as well.
MhFitResult fit_lda_mh(MhFitParams params, Progress& progress);

}  // namespace merova
