// What a fitted MGLDA keeps, as one record: the estimates of the last fit with its eleven
// constructor settings, the labels and the training corpus. The field list is also the layout of the
// MGLDA model file (kind 50); matrices are stored row by row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/multiview/mglda_sampler.hpp"

namespace merova {

// The settings lead the record, field by field (a nested record adds no bytes of its own).
template <class Archive>
void fields(Archive& a, MgLdaSettings& s) {
  a(s.num_global_topics, s.num_local_topics, s.window, s.alpha_global, s.alpha_local, s.alpha_mix_global,
    s.alpha_mix_local, s.beta_global, s.beta_local, s.gamma, s.seed);
}

// The constructor's checks in their order, on its keywords and on the settings a file held:
// both topic counts >= 1, window 1 ... 256 and the seven priors (alpha_global, alpha_local,
// alpha_mix_global, alpha_mix_local, beta_global, beta_local, gamma) finite and > 0.
MgLdaSettings checked_mglda_settings(MgLdaSettings s, SettingsFrom from = SettingsFrom::Keywords);
// The same checks on a file's settings; faults are DecodeErrors.
void validate_record(const MgLdaSettings& s);

// The fit (its settings lead the file), the labels and the training corpus. The file keeps the
// corpus, the five matrices and the three scalars of the fit as optional values: `held` says
// which of the corpus and the matrices it held (a fit holds them all); the scalars are always
// written, and files without them read back global_fraction 0, no history and not
// converged.
struct MgLdaState : MgLdaFit {
  bool fitted = false;
  std::vector<std::string> topic_names;  // Kg + Kl, global first
  std::vector<std::string> doc_names;    // D
  std::vector<std::string> vocabulary;   // V, the corpus vocabulary
  Corpus corpus;                         // the documents flattened, one word-id list each
  HeldFields held{};

  bool operator==(const MgLdaState&) const = default;
};

template <class Archive>
void fields(Archive& a, MgLdaState& s) {
  Held<Corpus> corpus{&s.corpus, &s.held};
  Held<Matrix, MatrixRows> global_topic_word{&s.global_topic_word, &s.held};
  Held<Matrix, MatrixRows> local_topic_word{&s.local_topic_word, &s.held};
  Held<Matrix, MatrixRows> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixRows> doc_topic{&s.doc_topic, &s.held};
  Held<Matrix, MatrixRows> global_doc_topic{&s.global_doc_topic, &s.held};
  AlwaysHeld<double> global_fraction{&s.global_fraction};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&s.fit_history};
  AlwaysHeld<bool> converged{&s.converged};
  a(s.settings, s.fitted, s.topic_names, s.doc_names, s.vocabulary, corpus, global_topic_word, local_topic_word,
    topic_word, doc_topic, global_doc_topic, global_fraction, fit_history, converged);
}

// Checks a decoded record before an object is built from it (its settings are checked as they
// are read): when fitted, the corpus present, the
// vocabulary equal to the corpus's, D document names, Kg + Kl topic names (or none) and the
// five matrices present and shaped Kg x V, Kl x V, (Kg + Kl) x V, D x (Kg + Kl) and D x Kg.
// Faults are DecodeErrors.
void validate_record(const MgLdaState& s);

// "global_0" ... "global_{Kg-1}", then "local_0" ... "local_{Kl-1}".
std::vector<std::string> mg_lda_topic_names(std::uint64_t kg, std::uint64_t kl);

// The fitted record of a fit on `corpus`: its labels are default topic and document names and
// the corpus's vocabulary.
MgLdaState mg_lda_state_of(Corpus&& corpus, MgLdaFit&& fit);

// The fit a loaded record holds (nullopt for an unfitted one): empty topic names become the
// defaults.
std::optional<MgLdaState> mg_lda_fit_of(MgLdaState&& s);

}  // namespace merova
