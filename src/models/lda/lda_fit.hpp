// LDA's settings and its fit: builds the count state and the generator, initialises (random or
// spectral), runs the chosen sampler's driver and assembles the LdaState of the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/lda/lda_state.hpp"

namespace merova {

// A state holding the settings the file keeps (mh_steps is not kept: 2) and no results.
LdaState lda_state_with_settings(const LdaSettings& settings);

// alpha_sum, or K when the settings leave it out (alpha_k = 1).
double lda_alpha_sum(const LdaSettings& settings);

// The arguments of one fit call; the defaults are the keyword table's.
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

// The corpus of a fit, checked against the settings by lda_fit_corpus: the only way to make one.
class LdaFitCorpus {
 public:
  const Corpus& operator*() const { return *corpus_; }
  const Corpus* operator->() const { return corpus_.get(); }

 private:
  friend LdaFitCorpus lda_fit_corpus(std::shared_ptr<const Corpus> corpus, const LdaSettings& settings);
  friend LdaState fit_lda(LdaFitCorpus corpus, const LdaSettings& settings, const LdaFitOptions& options,
                          Progress& progress);
  explicit LdaFitCorpus(std::shared_ptr<const Corpus> corpus) : corpus_(std::move(corpus)) {}
  std::shared_ptr<const Corpus> corpus_;
};

// Refuses a corpus LDA cannot fit with these settings: no documents (ValueError "corpus contains
// no documents"), or fewer distinct words than topics (ValueError naming num_topics and the
// vocabulary size).
LdaFitCorpus lda_fit_corpus(std::shared_ptr<const Corpus> corpus, const LdaSettings& settings);

// Fits LDA on the checked corpus, which the state keeps as it is. Progress may throw to stop the
// fit; nothing is returned then. The packing-limit ValueError propagates.
LdaState fit_lda(LdaFitCorpus corpus, const LdaSettings& settings, const LdaFitOptions& options, Progress& progress);

}  // namespace merova
