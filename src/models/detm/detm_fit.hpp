// A DETM fit from its two records: the settings (what the constructor fixed) and the fit's
// options (what one fit call was given), over documents and time slices checked model-side.
// The binding converts the arguments in its order and calls, in turn, time_slices (the
// slices against the documents), detm_fit_input (the embedded corpus with its slices, and the
// settings only a fit uses) and fit_detm_state.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/detm/detm_state.hpp"
#include "models/detm/fit.hpp"
#include "models/dtm/time_slices.hpp"

namespace merova {

// The arguments of one fit call; the defaults are the keyword table's.
struct DetmFitOptions {
  std::uint64_t iters = 100;               // epochs
  std::optional<double> convergence_tol;  // absent: the settings'
};

// The training input of a fit, made by detm_fit_input only: the corpus over the embeddings'
// vocabulary, the embeddings (one row per word) and each document's slice.
class DetmFitInput {
 public:
  const Corpus& corpus() const { return corpus_; }

 private:
  friend DetmFitInput detm_fit_input(Corpus corpus, Matrix word_embeddings, TimeSlices slices,
                                     const DetmSettings& settings);
  friend DetmState fit_detm_state(DetmFitInput input, const DetmSettings& settings, const DetmFitOptions& options,
                                  Progress& progress);
  DetmFitInput(Corpus corpus, Matrix word_embeddings, TimeSlices slices)
      : corpus_(std::move(corpus)), word_embeddings_(std::move(word_embeddings)), slices_(std::move(slices)) {}
  Corpus corpus_;
  Matrix word_embeddings_;
  TimeSlices slices_;
};

// Checks the settings only a fit uses (check_detm_fit_settings) and that there is a slice per
// document.
DetmFitInput detm_fit_input(Corpus corpus, Matrix word_embeddings, TimeSlices slices,
                            const DetmSettings& settings);

// The training core's options of a fit over `num_times` slices.
DetmOptions detm_options(const DetmSettings& settings, const DetmFitOptions& options, std::size_t num_times);

// Trains from the settings' seed and keeps the corpus, its vocabulary and default topic names
// with the result. A stop (the reporter's, or an interrupt) throws out and returns nothing.
DetmState fit_detm_state(DetmFitInput input, const DetmSettings& settings, const DetmFitOptions& options,
                         Progress& progress);

}  // namespace merova
