// The PA model file (kind 20): the record's 15 fields in file order, its checks, and the
// conversions between it and a fitted object (settings + PaFit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/hierarchical/pa.hpp"

namespace merova {

struct PaState {
  PaSettings settings;  // S, K (num_sub in the file), ...; a stored thread count of 0 reads back as 1
  bool fitted = false;
  std::optional<SavedArray2> topic_word;  // K x V
  std::optional<SavedArray2> doc_topic;   // D x K
  std::optional<SavedArray2> super_sub;   // S x K
  std::optional<SavedArray2> doc_super;   // D x S; absent in files older than the field
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;   // K, or empty for the defaults
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;

  bool operator==(const PaState&) const = default;
};

template <class Archive>
void fields(Archive& a, PaState& s) {
  PaSettings& o = s.settings;
  a(o.num_super, o.num_topics, o.alpha, o.beta, o.seed, s.fitted, s.topic_word, s.doc_topic, s.super_sub, s.doc_super,
    s.corpus, s.topic_names, s.fit_history, s.converged, o.num_threads);
}

// Checks a decoded record before any object is built from it: settings the constructor
// accepts (S >= 1, K >= 2, alpha and beta positive and finite; a thread count of 0 is read as
// 1); a fitted record holds its corpus, topic_word, doc_topic and super_sub; present arrays are
// K x V, D x K, S x K and D x S against the corpus; K names or none; trace points in
// increasing sweep order from 1. Faults are DecodeErrors.
void validate_record(const PaState& s);

// The record of a fitted object.
PaState pa_state_of(const PaSettings& settings, const PaFit& fit);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults, no theta draws, doc_super absent when the file has none; the arrays are rebuilt
// first (their ValueErrors propagate).
std::optional<PaFit> pa_fit_of(PaState&& s);

}  // namespace merova
