// The fitted models of Top2Vec and BERTopic as stored in their model files. Data only.
// Matrices are stored as rows of counted values; a matrix with no rows reads back 0 x 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

struct Top2VecModel {
  std::uint64_t num_topics = 0;          // K
  std::vector<std::int64_t> doc_labels;  // topic of each document, -1 for noise (D)
  Matrix topic_vectors;                  // K x E, in the embedding space
  Matrix topic_word;                     // K x V
  Matrix doc_topic;                      // D x K
  Matrix word_embeddings;                // aligned to the vocabulary
  Matrix doc_embeddings;                 // D x E
  bool operator==(const Top2VecModel&) const = default;
};

template <class Archive>
void fields(Archive& a, Top2VecModel& m) {
  a(m.num_topics, m.doc_labels, m.topic_vectors, m.topic_word, m.doc_topic, m.word_embeddings, m.doc_embeddings);
}

struct BertopicModel {
  std::uint64_t num_topics = 0;          // K
  std::vector<std::int64_t> doc_labels;  // topic of each document, -1 for noise (D)
  Matrix topic_word;                     // K x V
  Matrix doc_topic;                      // D x K
  // What approximate_distribution and transform compare token windows with: a topic matrix,
  // weights used with it and a flag passed to the comparison.
  Matrix window_topics;
  std::vector<double> window_weights;
  bool window_flag = false;
  std::string text;              // a text value of the fitted model
  double min_similarity = 0.0;  // approximate_distribution's default
  bool operator==(const BertopicModel&) const = default;
};

template <class Archive>
void fields(Archive& a, BertopicModel& m) {
  a(m.num_topics, m.doc_labels, m.topic_word, m.doc_topic, m.window_topics, m.window_weights, m.window_flag,
    m.text, m.min_similarity);
}

// Labels are -1 or below K; K topic rows; one document-topic row (of K values) and, for
// Top2Vec, one embedding per labelled document, in the topic vectors' dimension.
void validate_record(const Top2VecModel& m);
void validate_record(const BertopicModel& m);

}  // namespace merova
