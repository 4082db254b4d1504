// What a fitted MGLDA keeps, as one record: the eleven constructor settings, the labels, the
// training corpus and the estimates of the last fit. The field list is also the layout of the
// MGLDA model file (kind 50); matrices are stored row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/multiview/mglda_sampler.hpp"

namespace merova {

// The settings lead the record, field by field (a nested record adds no bytes of its own).
template <class Archive>
void fields(Archive& a, MgLdaSettings& s) {
  a(s.num_global_topics, s.num_local_topics, s.window, s.alpha_global, s.alpha_local, s.alpha_mix_global,
    s.alpha_mix_local, s.beta_global, s.beta_local, s.gamma, s.seed);
}

// Both topic counts >= 1, window 1 ... 256 and the seven priors finite and > 0, as the
// constructor admits them. Faults are DecodeErrors.
void validate_record(const MgLdaSettings& s);

struct MgLdaState {
  MgLdaSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;  // Kg + Kl, global first
  std::vector<std::string> doc_names;    // D
  std::vector<std::string> vocabulary;   // V, the corpus vocabulary
  std::optional<Corpus> corpus;          // the documents flattened, one word-id list each
  std::optional<Matrix> global_topic_word;  // Kg x V
  std::optional<Matrix> local_topic_word;   // Kl x V
  std::optional<Matrix> topic_word;         // (Kg + Kl) x V
  std::optional<Matrix> doc_topic;          // D x (Kg + Kl)
  std::optional<Matrix> global_doc_topic;   // D x Kg
  std::optional<double> global_fraction;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> fit_history;
  std::optional<bool> converged;

  bool operator==(const MgLdaState&) const = default;
};

template <class Archive>
void fields(Archive& a, MgLdaState& s) {
  a(s.settings, s.fitted, s.topic_names, s.doc_names, s.vocabulary, s.corpus, s.global_topic_word, s.local_topic_word, s.topic_word, s.doc_topic, s.global_doc_topic,
    s.global_fraction, s.fit_history, s.converged);
}

// Checks a decoded record before an object is built from it (its settings are checked as they
// are read): when fitted, the corpus present, the
// vocabulary equal to the corpus's, D document names, Kg + Kl topic names (or none) and the
// five matrices present and shaped Kg x V, Kl x V, (Kg + Kl) x V, D x (Kg + Kl) and D x Kg.
// Faults are DecodeErrors.
void validate_record(const MgLdaState& s);

// "global_0" ... "global_{Kg-1}", then "local_0" ... "local_{Kl-1}".
std::vector<std::string> mg_lda_topic_names(std::uint64_t kg, std::uint64_t kl);

// The fitted record of a fit: the settings, the corpus (its vocabulary and document names
// copied into the labels), default topic names and the estimates.
MgLdaState mg_lda_state_of(const MgLdaSettings& settings, Corpus&& corpus, MgLdaFit&& fit);

// A loaded record made whole: empty topic names become the defaults, absent scalars their
// defaults (global_fraction 0, no history, not converged).
void complete_mg_lda_state(MgLdaState& s);

}  // namespace merova
