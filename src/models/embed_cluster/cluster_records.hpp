// The fitted models of Top2Vec and BERTopic as stored in their model files (cluster_state.hpp
// holds the whole records). Data only. Matrices are stored as rows of counted values; a matrix
// with no rows reads back 0 x 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/held.hpp"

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
  MatrixRows topic_vectors{&m.topic_vectors}, topic_word{&m.topic_word}, doc_topic{&m.doc_topic};
  MatrixRows word_embeddings{&m.word_embeddings}, doc_embeddings{&m.doc_embeddings};
  a(m.num_topics, m.doc_labels, topic_vectors, topic_word, doc_topic, word_embeddings, doc_embeddings);
}

struct BertopicModel {
  std::uint64_t num_topics = 0;          // K
  std::vector<std::int64_t> doc_labels;  // topic of each document, -1 for noise (D)
  Matrix topic_word;                     // K x V: ctfidf with negatives at 0, rows summing to 1
  Matrix doc_topic;                      // D x K
  Matrix ctfidf;                         // K x V: the class-based TF-IDF rows, unnormalised
  std::vector<double> idf;               // V class weights of the window terms
  bool reduce_frequent = false;          // window term counts square-rooted
  std::string weighting = "c-tf-idf";    // the weighting of ctfidf
  double min_similarity = 0.0;           // approximate_distribution's default floor
  bool operator==(const BertopicModel&) const = default;
};

template <class Archive>
void fields(Archive& a, BertopicModel& m) {
  MatrixRows topic_word{&m.topic_word}, doc_topic{&m.doc_topic}, ctfidf{&m.ctfidf};
  a(m.num_topics, m.doc_labels, topic_word, doc_topic, ctfidf, m.idf, m.reduce_frequent, m.weighting, m.min_similarity);
}

// Labels are -1 or below K; K topic rows; one document-topic row (of K values) per document
// and, for Top2Vec, one embedding per document or none, in the topic vectors' dimension.
void validate_record(const Top2VecModel& m);
// Labels are -1 or below K; K topic-word and ctfidf rows of one width; one document-topic row
// of K values per document.
void validate_record(const BertopicModel& m);

}  // namespace merova
