// The PA model file (kind 20): a fit with its settings, as the 15 fields of the file, its
// checks, and the fit a loaded record holds.
#pragma once

#include <optional>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/pa.hpp"

namespace merova {

// A PA object's fit as its file keeps it: the fit (its alpha_sub and theta draws never saved),
// the constructor's settings and the `fitted` flag. The file keeps topic_word, doc_topic,
// super_sub, doc_super and the corpus as optional values; `held` says which it held (doc_super:
// whether it is there; a fit holds them all; files older than doc_super lack it).
struct PaState : PaFit {
  PaSettings settings;  // S, K (num_sub in the file), ...; a stored thread count of 0 reads back as 1
  bool fitted = false;
  HeldFields held{};

  bool operator==(const PaState&) const = default;
};

template <class Archive>
void fields(Archive& a, PaState& s) {
  PaSettings& o = s.settings;
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixFlat> doc_topic{&s.doc_topic, &s.held};
  Held<Matrix, MatrixFlat> super_sub{&s.super_sub, &s.held};
  OptionalAs<Matrix, MatrixFlat> doc_super{&s.doc_super};
  Held<Corpus> corpus{&s.corpus, &s.held};
  a(o.num_super, o.num_topics, o.alpha, o.beta, o.seed, s.fitted, topic_word, doc_topic, super_sub, doc_super, corpus,
    s.topic_names, s.fit_history, s.converged, o.num_threads);
}

// Checks a decoded record before any object is built from it: settings the constructor
// accepts (S >= 1, K >= 2, alpha and beta positive and finite; a thread count of 0 is read as
// 1); a fitted record holds its corpus, topic_word, doc_topic and super_sub; present arrays are
// K x V, D x K, S x K and D x S against the corpus; K names or none; trace points in
// increasing sweep order from 1. Faults are DecodeErrors.
void validate_record(const PaState& s);

// The constructor's checks in their order, on its keywords and on the settings a file held:
// num_super >= 1 (which the constructor converts as a count), num_sub >= 2, alpha and beta
// finite and > 0; num_threads 0 is stored as 1.
PaSettings checked_pa_settings(PaSettings s, SettingsFrom from = SettingsFrom::Keywords);

// The fit a fitted record holds (nullopt for an unfitted one), its settings read back: empty
// topic names become the defaults, no theta draws, doc_super absent when the file has none; the
// held arrays' value counts are checked first (their ValueErrors propagate).
std::optional<PaState> pa_fit_of(PaState&& s);

}  // namespace merova
