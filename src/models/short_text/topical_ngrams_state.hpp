// The TopicalNGrams model file (kind 54): the record's 21 fields in file order, its checks, and
// the conversions between it and an object (which may be unfitted).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "models/short_text/topical_ngrams.hpp"

namespace merova {

// The constructor's settings.
struct TopicalNGramsSettings {
  std::uint64_t num_topics = 1;
  double alpha_sum = 50.0;
  double beta = 0.01;
  double gamma = 0.01;
  double delta1 = 1.0;
  double delta2 = 1.0;
  std::uint64_t min_count = 1;
  std::uint64_t seed = 13;
};

// The five priors by name, in the constructor's order (for the range checks).
inline std::array<std::pair<const char*, double>, 5> topical_ngrams_priors(const TopicalNGramsSettings& s) {
  return {{{"alpha_sum", s.alpha_sum}, {"beta", s.beta}, {"gamma", s.gamma}, {"delta1", s.delta1}, {"delta2", s.delta2}}};
}

// A fitted object: the sampler's result, the order-preserving tokens, the phrase table and the
// training corpus.
struct TopicalNGramsObjectFit {
  TopicalNGramsFit result;
  std::vector<PhraseDoc> tokens;
  std::vector<PhraseCount> phrases;
  Corpus corpus;
};

// The constructor's settings come first.
struct TopicalNGramsState {
  TopicalNGramsSettings settings;
  bool fitted = false;
  std::vector<std::string> vocabulary;
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::string> doc_names;
  std::vector<std::uint32_t> doc_freqs;
  std::vector<std::uint32_t> word_counts;
  std::vector<PhraseDoc> tokens;
  std::optional<Matrix> topic_word;  // K rows of V
  std::optional<Matrix> doc_topic;   // D rows of K
  std::optional<std::vector<std::vector<std::uint64_t>>> assignments;
  std::optional<std::vector<std::vector<std::uint8_t>>> bigram_status;
  std::optional<std::vector<std::uint64_t>> doc_lengths;
  std::vector<PhraseCount> phrases;

  bool operator==(const TopicalNGramsState&) const = default;
};

template <class Archive>
void fields(Archive& a, TopicalNGramsState& s) {
  TopicalNGramsSettings& o = s.settings;
  a(o.num_topics, o.alpha_sum, o.beta, o.gamma, o.delta1, o.delta2, o.min_count, o.seed, s.fitted, s.vocabulary,
    s.docs, s.doc_names, s.doc_freqs, s.word_counts, s.tokens, s.topic_word, s.doc_topic, s.assignments,
    s.bigram_status, s.doc_lengths, s.phrases);
}

// Checks a decoded record before any object is built from it: the constructor's ranges (K >= 1,
// finite positive priors, min_count >= 1); a corpus of D names, V counts and ids below V; tokens
// that spell the corpus's documents (a first token never adjacent); phrases of at least 2 words
// below V under a topic below K with a positive count; a fitted record holds every fit field
// (topic_word K x V, doc_topic D x K, a topic below K and a status 0 or 1 per token, the
// documents' lengths), an unfitted one none. Faults are DecodeErrors.
void validate_record(const TopicalNGramsState& s);

// The record of an object, fitted or not.
TopicalNGramsState topical_ngrams_state_of(const TopicalNGramsSettings& settings,
                                           const std::optional<TopicalNGramsObjectFit>& fit);

// The fit a fitted (validated) record holds, nullopt for an unfitted one; the history is empty.
std::optional<TopicalNGramsObjectFit> topical_ngrams_fit_of(TopicalNGramsState&& s);

}  // namespace merova
