// The PT model file (kind 11): the record's 14 fields in file order, its checks, and the
// conversions between it and a fitted object (settings + PtFit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/hierarchical/pt.hpp"

namespace merova {

struct PtState {
  PtSettings settings;  // the constructor's; a stored thread count of 0 reads back as 1
  bool fitted = false;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;   // K, or empty for the defaults
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;

  bool operator==(const PtState&) const = default;
};

template <class Archive>
void fields(Archive& a, PtState& s) {
  PtSettings& o = s.settings;
  a(o.num_topics, o.num_pseudo, o.alpha, o.beta, o.pseudo_doc_prior, o.seed, s.fitted, s.topic_word, s.doc_topic,
    s.corpus, s.topic_names, s.fit_history, s.converged, o.num_threads);
}

// Checks a decoded record before any object is built from it: settings the constructor
// accepts (K >= 2, P >= 1, alpha, beta and pseudo_doc_prior positive and finite; a thread
// count of 0 is read as 1); a fitted record holds its corpus and both arrays; present arrays
// are K x V and D x K against the corpus; K names or none; trace points in increasing sweep
// order from 1. Faults are DecodeErrors; the arrays' value counts are left to their conversions.
void validate_record(const PtState& s);

// The record of a fitted object.
PtState pt_state_of(const PtSettings& settings, const PtFit& fit);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults, no theta draws; the arrays are rebuilt first (their ValueErrors propagate).
std::optional<PtFit> pt_fit_of(PtState&& s);

}  // namespace merova
