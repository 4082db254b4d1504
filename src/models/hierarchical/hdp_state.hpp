// The HDP model file (kind 8): a fit with its settings, as the 15 fields of the file, its
// checks, and the fit a loaded record holds.
#pragma once

#include <optional>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/hierarchical/hdp.hpp"

namespace merova {

// An HDP object's fit as its file keeps it: the fit (its theta draws never saved; alpha and
// gamma the concentrations at its end), the constructor's settings (the start values) and the
// `fitted` flag. The file keeps topic_word, doc_topic and the corpus as optional values; `held`
// says which it held (a fit holds all three).
struct HdpState : HdpFit {
  HdpSettings settings;
  bool fitted = false;
  HeldFields held{};

  bool operator==(const HdpState&) const = default;
};

template <class Archive>
void fields(Archive& a, HdpState& s) {
  HdpSettings& o = s.settings;
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixFlat> doc_topic{&s.doc_topic, &s.held};
  Held<Corpus> corpus{&s.corpus, &s.held};
  a(o.alpha, o.gamma, o.beta, o.seed, o.resample_conc, o.concentration_max, s.fitted, s.num_topics, s.alpha, s.gamma,
    topic_word, doc_topic, corpus, s.trace, s.topic_names);
}

// Checks a decoded record before any object is built from it: settings the constructor
// accepts; a fitted record holds its corpus and both arrays, with fitted concentrations that
// are positive and finite; present arrays are K x V and D x K against the corpus; K names or
// none; trace points in increasing sweep order from 1, the last one ending with K topics.
// Faults are DecodeErrors; the arrays' value counts are left to hdp_fit_of.
void validate_record(const HdpState& s);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults, no theta draws; the held arrays' value counts are checked first (their ValueErrors
// propagate).
std::optional<HdpState> hdp_fit_of(HdpState&& s);

}  // namespace merova
