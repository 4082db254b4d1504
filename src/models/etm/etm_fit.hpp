// An ETM fit from its two records: the settings (what the constructor fixed, the prior already
// parsed) and the fit's options (what one fit call was given), over the embedded corpus. The
// binding converts the arguments, calls etm_fit_input (the settings only the amortised fit
// uses) and fit_etm_state, which derives the chosen path's options record and trains.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/etm/em.hpp"
#include "models/etm/etm_state.hpp"
#include "models/etm/vae_fit.hpp"

namespace merova {

// The arguments of one fit call; absent, the path's epoch count or iteration limit and the
// settings' tolerance.
struct EtmFitOptions {
  std::optional<std::uint64_t> iters;
  std::optional<double> convergence_tol;
};

inline constexpr std::uint64_t kEtmDefaultEmIters = 100;
inline constexpr std::uint64_t kEtmDefaultVaeEpochs = 150;

// The training input of a fit, made by etm_fit_input only: the corpus over the embeddings'
// vocabulary and the embeddings (one row per word).
class EtmFitInput {
 public:
  const Corpus& corpus() const { return corpus_; }

 private:
  friend EtmFitInput etm_fit_input(Corpus corpus, Matrix word_embeddings, const EtmSettings& settings);
  friend EtmState fit_etm_state(EtmFitInput input, const EtmSettings& settings, const EtmFitOptions& options,
                                Progress& progress);
  EtmFitInput(Corpus corpus, Matrix word_embeddings)
      : corpus_(std::move(corpus)), word_embeddings_(std::move(word_embeddings)) {}
  Corpus corpus_;
  Matrix word_embeddings_;
};

// Runs check_etm_vae_settings when the settings select the amortised path.
EtmFitInput etm_fit_input(Corpus corpus, Matrix word_embeddings, const EtmSettings& settings);

// The options records of the two paths.
EtmEmOptions etm_em_options(const EtmSettings& settings, const EtmFitOptions& options);
EtmVaeOptions etm_vae_options(const EtmSettings& settings, const EtmFitOptions& options);

// Trains the settings' path from their seed and keeps the corpus, its vocabulary and default
// topic names with the result. A stop (the reporter's, or an interrupt) throws out and returns
// nothing.
EtmState fit_etm_state(EtmFitInput input, const EtmSettings& settings, const EtmFitOptions& options,
                       Progress& progress);

}  // namespace merova
