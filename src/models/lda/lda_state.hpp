// Everything a fitted LDA keeps, as one record: the constructor's settings, the averaged
// estimates, the terminal count state, the training corpus, the names, the trace and the
// retained theta draws. The field list below is also the layout of the LDA model file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

struct LdaState {
  std::uint64_t num_topics = 1;
  std::optional<double> alpha_sum;  // absent: K (alpha_k = 1)
  double beta = 0.01;
  std::uint64_t optimize_interval = 50;
  std::uint64_t burn_in = 200;
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;
  bool fitted = false;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::optional<TopicModel> topic_model;
  std::optional<Corpus> corpus;
  bool use_symmetric_alpha = false;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  bool use_spectral_init = false;
  bool use_lightlda = false;
  bool use_warp = false;
  bool use_cvb0 = false;
  std::optional<SavedArray3F32> theta_draws;  // draws x D x K

  bool operator==(const LdaState&) const = default;
};

template <class Archive>
void fields(Archive& a, LdaState& s) {
  a(s.num_topics, s.alpha_sum, s.beta, s.optimize_interval, s.burn_in, s.seed, s.num_threads, s.fitted,
    s.topic_word, s.doc_topic, s.topic_model, s.corpus, s.use_symmetric_alpha, s.topic_names, s.fit_history,
    s.converged, s.use_spectral_init, s.use_lightlda, s.use_warp, s.use_cvb0, s.theta_draws);
}

// Checks a decoded state before any object is built from it: K >= 1, positive finite priors,
// at most one sampler flag, every present array shaped against K, V and D (V and D from the
// training corpus when there is one), the count state over the same K, V and documents with
// every assignment below K and its packed rows well formed and equal to the counts of the
// assignments, the theta draws D x K, and K topic names (or none). Faults are DecodeErrors.
void validate_record(const LdaState& s);

// The sampler name of the flags: "lightlda", "warp", "cvb0" or "sparse".
const char* lda_sampler_name(const LdaState& s);

}  // namespace merova
