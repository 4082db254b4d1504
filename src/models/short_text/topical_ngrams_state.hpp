// The TopicalNGrams model file (kind 54): a fit with its settings (or the settings of an unfitted
// object), as the 21 fields of the file, its checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/validate.hpp"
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

// The constructor's checks in their order, on its keywords and on the settings a file held:
// num_topics >= 1, the five priors (alpha_sum, beta, gamma, delta1, delta2) finite and > 0,
// min_count >= 1 (the constructor converts num_topics as a count and stores a min_count of 0
// as 1).
TopicalNGramsSettings checked_topical_ngrams_settings(const TopicalNGramsSettings& s,
                                                      SettingsFrom from = SettingsFrom::Keywords);

// A fitted object: the sampler's result, the order-preserving tokens, the phrase table and the
// training corpus.
struct TopicalNGramsObjectFit {
  TopicalNGramsFit result;
  std::vector<PhraseDoc> tokens;
  std::vector<PhraseCount> phrases;
  Corpus corpus;
};

// A TopicalNGrams object's fit as its file keeps it: the fit, the constructor's settings and the
// `fitted` flag. The file keeps the corpus without its labels (one empty label per document on
// load), and the fit's estimates as optional values; `held` says which it held (a fit holds
// them all). The history is not kept.
struct TopicalNGramsState : TopicalNGramsObjectFit {
  TopicalNGramsSettings settings;
  bool fitted = false;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, TopicalNGramsState& s) {
  TopicalNGramsSettings& o = s.settings;
  Corpus& c = s.corpus;
  TopicalNGramsFit& r = s.result;
  Held<Matrix, MatrixRows> topic_word{&r.topic_word, &s.held};
  Held<Matrix, MatrixRows> doc_topic{&r.doc_topic, &s.held};
  Held<std::vector<std::vector<std::uint64_t>>> assignments{&r.assignments, &s.held};
  Held<std::vector<std::vector<std::uint8_t>>> bigram_status{&r.bigram_status, &s.held};
  Held<std::vector<std::uint64_t>> doc_lengths{&r.doc_lengths, &s.held};
  a(o.num_topics, o.alpha_sum, o.beta, o.gamma, o.delta1, o.delta2, o.min_count, o.seed, s.fitted, c.vocabulary,
    c.docs, c.doc_names, c.doc_freqs, c.word_counts, s.tokens, topic_word, doc_topic, assignments, bigram_status,
    doc_lengths, s.phrases);
}

// Checks a decoded record before any object is built from it: the constructor's ranges (K >= 1,
// finite positive priors, min_count >= 1); a corpus of D names, V counts and ids below V; tokens
// that spell the corpus's documents (a first token never adjacent); phrases of at least 2 words
// below V under a topic below K with a positive count; a fitted record holds every fit field
// (topic_word K x V, doc_topic D x K, a topic below K and a status 0 or 1 per token, the
// documents' lengths), an unfitted one none. Faults are DecodeErrors.
void validate_record(const TopicalNGramsState& s);

// The record of an object without a fit: its settings, nothing else (no fit member held).
TopicalNGramsState topical_ngrams_unfitted(const TopicalNGramsSettings& settings);

// The fit a fitted (validated) record holds, nullopt for an unfitted one: the corpus gets its
// empty labels, the result K, V and alpha_sum / K.
std::optional<TopicalNGramsState> topical_ngrams_fit_of(TopicalNGramsState&& s);

}  // namespace merova
