// The HDP model file (kind 8): the record's 15 fields in file order, its checks, and the
// conversions between it and a fitted object (its settings + HdpFit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/hierarchical/hdp.hpp"

namespace merova {

struct HdpState {
  HdpSettings settings;  // the configured start values
  bool fitted = false;
  std::uint64_t num_topics = 0;  // K found by the fit
  double fitted_alpha = 0.1;     // the concentrations at the end of the fit
  double fitted_gamma = 0.1;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::optional<Corpus> corpus;
  std::vector<HdpTracePoint> trace;
  std::vector<std::string> topic_names;   // K, or empty for the defaults

  bool operator==(const HdpState&) const = default;
};

template <class Archive>
void fields(Archive& a, HdpState& s) {
  a(s.settings.alpha, s.settings.gamma, s.settings.beta, s.settings.seed, s.settings.resample_conc,
    s.settings.concentration_max, s.fitted, s.num_topics, s.fitted_alpha, s.fitted_gamma, s.topic_word, s.doc_topic,
    s.corpus, s.trace, s.topic_names);
}

// Checks a decoded record before any object is built from it: settings the constructor
// accepts; a fitted record holds its corpus and both arrays, with fitted concentrations that
// are positive and finite; present arrays are K x V and D x K against the corpus; K names or
// none; trace points in increasing sweep order from 1, the last one ending with K topics.
// Faults are DecodeErrors; the arrays' value counts are left to their conversions.
void validate_record(const HdpState& s);

// The record of a fitted object.
HdpState hdp_state_of(const HdpSettings& settings, const HdpFit& fit);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults, no theta draws; the arrays are rebuilt first (their ValueErrors propagate).
std::optional<HdpFit> hdp_fit_of(HdpState&& s);

}  // namespace merova
