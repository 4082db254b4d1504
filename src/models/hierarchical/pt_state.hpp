// The PT model file (kind 11): a fit with its settings, as the 14 fields of the file, its
// checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/pt.hpp"

namespace merova {

// A PT object's fit as its file keeps it: the fit (its theta draws never saved), the
// constructor's settings and the `fitted` flag. The file keeps topic_word, doc_topic and the
// corpus as optional values; `held` says which it held (a fit holds all three).
struct PtState : PtFit {
  PtSettings settings;  // the constructor's; a stored thread count of 0 reads back as 1
  bool fitted = false;
  HeldFields held{};

  bool operator==(const PtState&) const = default;
};

template <class Archive>
void fields(Archive& a, PtState& s) {
  PtSettings& o = s.settings;
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixFlat> doc_topic{&s.doc_topic, &s.held};
  Held<Corpus> corpus{&s.corpus, &s.held};
  a(o.num_topics, o.num_pseudo, o.alpha, o.beta, o.pseudo_doc_prior, o.seed, s.fitted, topic_word, doc_topic,
    corpus, s.topic_names, s.fit_history, s.converged, o.num_threads);
}

// Checks a decoded record before any object is built from it: settings the constructor
// accepts (K >= 2, P >= 1, alpha, beta and pseudo_doc_prior positive and finite; a thread
// count of 0 is read as 1); a fitted record holds its corpus and both arrays; present arrays
// are K x V and D x K against the corpus; K names or none; trace points in increasing sweep
// order from 1. Faults are DecodeErrors; the arrays' value counts are left to their conversions.
void validate_record(const PtState& s);

// The constructor's checks in their order, on its keywords and on the settings a file held:
// num_topics >= 2, num_pseudo >= 1 (which the constructor converts as a count), alpha, beta and
// pseudo_doc_prior finite and > 0; num_threads 0 is stored as 1.
PtSettings checked_pt_settings(PtSettings s, SettingsFrom from = SettingsFrom::Keywords);

// The fit a fitted record holds (nullopt for an unfitted one), its settings read back: empty
// topic names become the defaults, no theta draws; the held arrays' value counts are checked
// first (their ValueErrors propagate).
std::optional<PtState> pt_fit_of(PtState&& s);

}  // namespace merova
