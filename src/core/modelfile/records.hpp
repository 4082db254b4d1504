// Field lists of the nested records that belong to no single model family: the training
// Corpus kept in model files. (The family-owned nested records are defined beside their
// models: TopicModel in models/lda, GsdmmModel in models/short_text, ...)
#pragma once

#include "core/corpus/corpus.hpp"

namespace merova {

// vocabulary, docs, doc_names, doc_labels, doc_freqs, word_counts.
template <class Archive>
void fields(Archive& a, Corpus& c) {
  a(c.vocabulary, c.docs, c.doc_names, c.doc_labels, c.doc_freqs, c.word_counts);
}

// One name and one label per document, two counts per word, every id below the vocabulary
// size, at most 2^32 words. The counts are not recomputed: a text corpus keeps counts taken
// before pruning.
void validate_record(const Corpus& c);

}  // namespace merova
