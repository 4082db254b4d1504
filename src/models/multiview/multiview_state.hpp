// The model files of AuthorTopic (kind 49) and PolylingualLDA (kind 39): each record is the
// fitted model with its settings, as the fields of its file, with the checks a decoded record
// passes before an object is built from it.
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
#include "models/multiview/author_topic.hpp"
#include "models/multiview/pltm.hpp"

namespace merova {

// ---- AuthorTopic ----------------------------------------------------------------------------

// The constructor's checks in their order, on its keywords and on the settings a file held:
// alpha (`alpha` as given, else 50 / K) and beta finite and > 0 (and K >= 1, which the
// constructor converts as a count).
AuthorTopicSettings checked_author_topic_settings(AuthorTopicSettings s, std::optional<double> alpha,
                                                  SettingsFrom from = SettingsFrom::Keywords);

// A fitted author-topic model: the fit with its author vocabulary, topic names and corpus.
struct AuthorTopicModel {
  std::vector<std::string> authors;
  std::vector<std::string> topic_names;
  Corpus corpus;
  AuthorTopicFit fit;
};

// The model with the constructor's settings and the `fitted` flag. The file keeps the corpus and
// the fit's members as optional values: `held` says whether it held the corpus and topic_word
// (a fit holds both); the others are always written, and a file without one reads
// it back empty (0, false).
struct AuthorTopicState : AuthorTopicModel {
  AuthorTopicSettings settings;
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, AuthorTopicState& s) {
  AuthorTopicSettings& o = s.settings;
  AuthorTopicFit& f = s.fit;
  Held<Corpus> corpus{&s.corpus, &s.held};
  AlwaysHeld<std::uint64_t> num_authors{&f.num_authors};
  AlwaysHeld<std::vector<double>> alpha_vector{&f.alpha_vector};
  AlwaysHeld<double> alpha_sum{&f.alpha_sum};
  Held<Matrix, MatrixRows> topic_word{&f.topic_word, &s.held};
  AlwaysHeld<Matrix, MatrixRows> doc_topic{&f.doc_topic};
  AlwaysHeld<Matrix, MatrixRows> author_topic{&f.author_topic};
  AlwaysHeld<std::vector<std::uint32_t>> author_doc_counts{&f.author_doc_counts};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&f.fit_history};
  AlwaysHeld<bool> converged{&f.converged};
  a(o.num_topics, o.alpha, o.beta, o.seed, s.fitted, s.authors, s.topic_names, corpus, num_authors, alpha_vector,
    alpha_sum, topic_word, doc_topic, author_topic, author_doc_counts, fit_history, converged);
}

// K >= 1, alpha and beta finite and > 0. A fitted record also needs its corpus and topic_word,
// A distinct ascending author labels and num_authors = A, K topic names, K finite positive
// alpha_vector entries and a finite positive alpha_sum, and the arrays shaped K x V
// (topic_word), D x K (doc_topic), A x K (author_topic), A (author_doc_counts) against the
// corpus; an absent field counts as empty. Faults are DecodeErrors.
void validate_record(const AuthorTopicState& s);

// ---- PolylingualLDA -------------------------------------------------------------------------

// The constructor's checks in their order, on its keywords and on the settings a file held:
// num_topics >= 2, alpha (when set) and beta finite and > 0, iters >= 1.
PltmSettings checked_pltm_settings(PltmSettings s, SettingsFrom from = SettingsFrom::Keywords);

// A fitted polylingual model: the fit with its topic names, language names and corpora.
struct PltmModel {
  std::vector<std::string> topic_names;
  std::vector<std::string> languages;
  std::vector<Corpus> corpora;
  PltmFit fit;
};

// The model with the constructor's settings and the `fitted` flag. The file keeps the fit's
// members as optional values: `held` says whether it held topic_word (a fit does);
// the others are always written, and a file without one reads it back empty (0).
struct PltmState : PltmModel {
  PltmSettings settings;
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, PltmState& s) {
  PltmSettings& o = s.settings;
  PltmFit& f = s.fit;
  AlwaysHeld<std::vector<std::uint64_t>> vocab_sizes{&f.vocab_sizes};
  AlwaysHeld<std::vector<double>> learned_alpha{&f.learned_alpha};
  AlwaysHeld<double> alpha_sum{&f.alpha_sum};
  AlwaysHeld<std::vector<double>> betas{&f.betas};
  Held<std::vector<Matrix>, Each<MatrixRows>> topic_word{&f.topic_word, &s.held};
  AlwaysHeld<Matrix, MatrixRows> doc_topic{&f.doc_topic};
  a(o.num_topics, o.alpha, o.beta, o.iters, o.optimize_alpha, o.optimize_interval, o.optimize_burn_in, o.seed,
    s.fitted, s.topic_names, s.languages, s.corpora, vocab_sizes, learned_alpha, alpha_sum, betas, topic_word,
    doc_topic);
}

// K >= 2, alpha (when set) and beta finite and > 0, iters >= 1, one corpus per language name. A fitted
// record also needs topic_word, at least one language, distinct language names, K topic
// names, one vocab_sizes entry (the corpus's vocabulary size), one finite positive beta and
// one K x V_l matrix per language, corpora of equal document counts D, doc_topic D x K,
// K finite positive learned_alpha values and a finite positive alpha_sum; an absent field
// counts as empty. Faults are DecodeErrors.
void validate_record(const PltmState& s);

}  // namespace merova
