// The LabeledLDA model file (kind 3): the record's 13 fields in file order, its checks, and
// the conversions between it and a fitted object (settings + LabeledFit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/labeled_lda/labeled_fit.hpp"

namespace merova {

struct LabeledState {
  LabeledSettings settings;  // alpha, beta and seed; the file keeps no sampler or thread count
  bool fitted = false;
  std::uint64_t num_topics = 0;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::vector<std::string> labels;        // K, distinct
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;   // K, or empty for the default names
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  std::optional<Array3F32> theta_draws;  // draws x D x K

  bool operator==(const LabeledState&) const = default;
};

template <class Archive>
void fields(Archive& a, LabeledState& s) {
  LabeledSettings& o = s.settings;
  a(o.alpha, o.beta, o.seed, s.fitted, s.num_topics, s.topic_word, s.doc_topic, s.labels, s.corpus, s.topic_names,
    s.fit_history, s.converged, s.theta_draws);
}

// Checks a decoded record before any object is built from it: alpha and beta finite and > 0,
// K >= 1, K distinct labels, K topic names (or none), and every present array shaped against
// K, V and D (V and D from the corpus when there is one). The arrays' value counts are left to
// their conversions ("corrupt saved 2-D array: ..."). Faults are DecodeErrors.
void validate_record(const LabeledState& s);

// The record of a fitted object.
LabeledState labeled_state_of(const LabeledSettings& settings, const LabeledFit& fit);

// The fit a record holds: empty topic names become the defaults; the arrays are rebuilt
// (their ValueErrors propagate).
LabeledFit labeled_fit_of(LabeledState&& s);

}  // namespace merova
