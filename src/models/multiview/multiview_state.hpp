// The model files of AuthorTopic (kind 49) and PolylingualLDA (kind 39): each record's fields in
// file order, the checks a decoded record passes before an object is built from it, and the
// conversions between a record and an object's settings and fitted model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/multiview/author_topic.hpp"
#include "models/multiview/pltm.hpp"

namespace merova {

// ---- AuthorTopic ----------------------------------------------------------------------------

// A fitted author-topic model: the fit with its author vocabulary, topic names and corpus.
struct AuthorTopicModel {
  std::vector<std::string> authors;
  std::vector<std::string> topic_names;
  Corpus corpus;
  AuthorTopicFit fit;
};

struct AuthorTopicState {
  std::uint64_t num_topics = 0;
  double alpha = 0.0;
  double beta = 0.0;
  std::uint64_t seed = 0;
  bool fitted = false;
  std::vector<std::string> authors;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> num_authors;
  std::optional<std::vector<double>> alpha_vector;
  std::optional<double> alpha_sum;
  std::optional<Matrix> topic_word;
  std::optional<Matrix> doc_topic;
  std::optional<Matrix> author_topic;
  std::optional<std::vector<std::uint32_t>> author_doc_counts;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> fit_history;
  std::optional<bool> converged;

  bool operator==(const AuthorTopicState&) const = default;
};

template <class Archive>
void fields(Archive& a, AuthorTopicState& s) {
  a(s.num_topics, s.alpha, s.beta, s.seed, s.fitted, s.authors, s.topic_names, s.corpus, s.num_authors,
    s.alpha_vector, s.alpha_sum, s.topic_word, s.doc_topic, s.author_topic, s.author_doc_counts, s.fit_history,
    s.converged);
}

// K >= 1, alpha and beta finite and > 0. A fitted record also needs its corpus and topic_word,
// A distinct ascending author labels and num_authors = A, K topic names, K finite positive
// alpha_vector entries and a finite positive alpha_sum, and the arrays shaped K x V
// (topic_word), D x K (doc_topic), A x K (author_topic), A (author_doc_counts) against the
// corpus; an absent field counts as empty. Faults are DecodeErrors.
void validate_record(const AuthorTopicState& s);

AuthorTopicState author_topic_state_of(const AuthorTopicSettings& settings, const AuthorTopicModel& model);

// What a record restores: the settings, the fitted model when the record is fitted, and the
// number of authors it names (shown by an unfitted object's repr).
struct AuthorTopicRestored {
  AuthorTopicSettings settings;
  std::optional<AuthorTopicModel> model;
  std::size_t num_authors = 0;
};
AuthorTopicRestored author_topic_from_state(AuthorTopicState&& s);

// ---- PolylingualLDA -------------------------------------------------------------------------

// A fitted polylingual model: the fit with its topic names, language names and corpora.
struct PltmModel {
  std::vector<std::string> topic_names;
  std::vector<std::string> languages;
  std::vector<Corpus> corpora;
  PltmFit fit;
};

struct PltmState {
  std::uint64_t num_topics = 0;
  std::optional<double> alpha;
  double beta = 0.0;
  std::uint64_t iters = 0;
  bool optimize_alpha = false;
  std::uint64_t optimize_interval = 0;
  std::uint64_t optimize_burn_in = 0;
  std::uint64_t seed = 0;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::vector<std::string> languages;
  std::vector<Corpus> corpora;
  std::optional<std::vector<std::uint64_t>> vocab_sizes;
  std::optional<std::vector<double>> learned_alpha;
  std::optional<double> alpha_sum;
  std::optional<std::vector<double>> betas;
  std::optional<std::vector<Matrix>> topic_word;
  std::optional<Matrix> doc_topic;

  bool operator==(const PltmState&) const = default;
};

template <class Archive>
void fields(Archive& a, PltmState& s) {
  a(s.num_topics, s.alpha, s.beta, s.iters, s.optimize_alpha, s.optimize_interval, s.optimize_burn_in, s.seed,
    s.fitted, s.topic_names, s.languages, s.corpora, s.vocab_sizes, s.learned_alpha, s.alpha_sum, s.betas,
    s.topic_word, s.doc_topic);
}

// K >= 2, alpha (when set) and beta finite and > 0, one corpus per language name. A fitted
// record also needs topic_word, at least one language, distinct language names, K topic
// names, one vocab_sizes entry (the corpus's vocabulary size), one finite positive beta and
// one K x V_l matrix per language, corpora of equal document counts D, doc_topic D x K,
// K finite positive learned_alpha values and a finite positive alpha_sum; an absent field
// counts as empty. Faults are DecodeErrors.
void validate_record(const PltmState& s);

PltmState pltm_state_of(const PltmSettings& settings, const PltmModel& model);

struct PltmRestored {
  PltmSettings settings;
  std::optional<PltmModel> model;
  std::size_t num_languages = 0;
};
PltmRestored pltm_from_state(PltmState&& s);

}  // namespace merova
