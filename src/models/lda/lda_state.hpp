// Everything a fitted LDA keeps, as one record: the constructor's settings, the averaged
// estimates, the terminal count state, the training corpus, the names, the trace and the
// retained theta draws. The field list below is also the layout of the LDA model file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/retained.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "models/gibbs/samplers.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// The constructor's settings.
struct LdaSettings {
  std::uint64_t num_topics = 1;
  std::optional<double> alpha_sum;
  double beta = 0.01;
  std::uint64_t optimize_interval = 50;
  std::uint64_t burn_in = 200;
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;
  std::uint64_t mh_steps = 2;
  GibbsSampler sampler = GibbsSampler::Sparse;
  bool use_symmetric_alpha = false;
  bool use_spectral_init = false;
  bool operator==(const LdaSettings&) const = default;
};

// The constructor's checks in their order, on its keywords (num_topics as a signed count, the
// sampler and init by name) and on the settings a file held: num_topics >= 1 (a negative one is
// refused with its value), beta and alpha_sum positive finite, a known sampler (mh_steps >= 1 for
// lightlda), init "random" or "spectral"; then num_threads 0 is stored as 1 (a file's 0 is
// refused).
LdaSettings checked_lda_settings(LdaSettings s, std::int64_t num_topics, std::string_view sampler,
                                 std::string_view init, SettingsFrom from = SettingsFrom::Keywords);

struct LdaState {
  // alpha_sum absent: K (alpha_k = 1). The sampler is kept as three flags; mh_steps is not kept.
  LdaSettings settings;
  std::optional<std::array<bool, 3>> unknown_sampler_flags;  // not stored: more than one flag set in a file
  bool fitted = false;
  std::optional<Matrix> topic_word;  // K x V, kept flat
  std::optional<Matrix> doc_topic;   // D x K, kept flat
  std::optional<TopicModel> topic_model;
  // The training corpus, shared with the Corpus object a fit was given (its record never
  // changes), so a fit holds the corpus once, not twice. Saved as an optional corpus.
  std::shared_ptr<const Corpus> corpus;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  std::optional<Array3F32> theta_draws;  // draws x D x K
};

// Field by field, the training corpora by their contents.
bool operator==(const LdaState& a, const LdaState& b);

// The parts a method needs, or the RuntimeError naming what is missing.
const TopicModel& lda_topic_model(const LdaState& s);
const Corpus& lda_corpus(const LdaState& s);
const Matrix& lda_topic_word(const LdaState& s);
const Matrix& lda_doc_topic(const LdaState& s);

template <class Archive>
void fields(Archive& a, LdaState& s) {
  LdaSettings& o = s.settings;
  StoredFlags<GibbsSampler, 3> sampler{&o.sampler, &s.unknown_sampler_flags,
                                       {GibbsSampler::LightLda, GibbsSampler::Warp, GibbsSampler::Cvb0},
                                       GibbsSampler::Sparse};
  // Value counts are checked in validate_record, after the settings.
  OptionalAs<Matrix, MatrixFlat> topic_word{&s.topic_word}, doc_topic{&s.doc_topic};
  a(o.num_topics, o.alpha_sum, o.beta, o.optimize_interval, o.burn_in, o.seed, o.num_threads, s.fitted, topic_word,
    doc_topic, s.topic_model, s.corpus, o.use_symmetric_alpha, s.topic_names, s.fit_history, s.converged,
    o.use_spectral_init, sampler, s.theta_draws);
}

// Checks a decoded state before any object is built from it: K >= 1, positive finite priors,
// at most one sampler flag, every present array shaped against K, V and D (V and D from the
// training corpus when there is one), the count state over the same K, V and documents with
// every assignment below K and its packed rows well formed and equal to the counts of the
// assignments, the theta draws D x K, and K topic names (or none). Faults are DecodeErrors.
void validate_record(const LdaState& s);

}  // namespace merova
