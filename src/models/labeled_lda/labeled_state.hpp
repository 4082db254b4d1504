// The LabeledLDA model file (kind 3): a fit with its settings, as the 13 fields of the file,
// its checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/labeled_lda/labeled_fit.hpp"

namespace merova {

// A LabeledLDA object's fit as its file keeps it: the fit, the constructor's settings and the
// `fitted` flag. The file keeps alpha, beta and seed of the settings (no sampler or thread
// count); topic_word and doc_topic as optional K x V and D x K arrays.
struct LabeledState : LabeledFit {
  LabeledSettings settings;
  bool fitted = false;

  bool operator==(const LabeledState&) const = default;
};

template <class Archive>
void fields(Archive& a, LabeledState& s) {
  LabeledSettings& o = s.settings;
  OptionalAs<Matrix, MatrixFlat> topic_word{&s.topic_word}, doc_topic{&s.doc_topic};
  a(o.alpha, o.beta, o.seed, s.fitted, s.num_topics, topic_word, doc_topic, s.labels, s.corpus, s.topic_names,
    s.fit_history, s.converged, s.theta_draws);
}

// Checks a decoded record before any object is built from it: alpha and beta finite and > 0,
// K >= 1, K distinct labels, K topic names (or none), and every present array shaped against
// K, V and D (V and D from the corpus when there is one). The arrays' value counts are left to
// labeled_fit_of ("corrupt saved 2-D array: ..."). Faults are DecodeErrors.
void validate_record(const LabeledState& s);

// The fit a record holds: empty topic names become the defaults; the arrays' value counts are
// checked (their ValueErrors propagate).
LabeledState labeled_fit_of(LabeledState&& s);

}  // namespace merova
