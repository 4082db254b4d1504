// The fitted models of Top2Vec and BERTopic as stored in their model files. Data only.
// Matrices are stored as rows of counted values; a matrix with no rows reads back 0 x 0.
#pragma once

#include <cstdint>
#include <optional>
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

// The settings Top2Vec and BERTopic files keep after their fixed fields (older files lack them
// and load with these defaults, the constructor's).
struct ClusterMoreSettings {
  double resolution = 1.0;
  std::uint64_t knn_neighbors = 15;
  bool diagnostics = true;
  double min_dist = 0.0;
  double spread = 1.0;
  std::uint64_t n_epochs = 0;
  std::uint64_t negative_sample_rate = 5;
  double repulsion_strength = 1.0;
  std::string metric = "cosine";
  bool operator==(const ClusterMoreSettings&) const = default;
};

template <class Archive>
void fields(Archive& a, ClusterMoreSettings& s) {
  a(s.resolution, s.knn_neighbors, s.diagnostics, s.min_dist, s.spread, s.n_epochs, s.negative_sample_rate,
    s.repulsion_strength, s.metric);
}

// A Top2Vec object as its model file holds it.
struct Top2VecState {
  std::uint64_t n_components = 5;
  bool reducer_umap = true;  // false: "pca"
  std::uint64_t n_neighbors = 15;
  std::uint64_t min_cluster_size = 15;
  std::uint64_t min_samples = 15;
  std::string clusterer = "hdbscan";
  std::optional<std::int64_t> num_clusters;
  std::uint64_t seed = 13;
  bool fitted = false;
  bool has_word_embeddings = false;
  std::vector<std::string> topic_names;
  std::optional<Top2VecModel> model;
  std::vector<std::string> vocabulary;
  std::vector<std::vector<std::uint32_t>> docs;
  std::optional<ClusterMoreSettings> more;
};

template <class Archive>
void fields(Archive& a, Top2VecState& s) {
  a(s.n_components, s.reducer_umap, s.n_neighbors, s.min_cluster_size, s.min_samples, s.clusterer, s.num_clusters,
    s.seed, s.fitted, s.has_word_embeddings, s.topic_names, s.model, s.vocabulary, s.docs);
  a.extension("T2VSETS1", s.more);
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
  a(m.num_topics, m.doc_labels, m.topic_word, m.doc_topic, m.ctfidf, m.idf, m.reduce_frequent, m.weighting,
    m.min_similarity);
}

// A BERTopic object as its model file holds it.
struct BertopicState {
  std::uint64_t n_components = 5;
  bool reducer_umap = true;  // false: "pca"
  std::uint64_t n_neighbors = 15;
  std::uint64_t min_cluster_size = 15;
  std::uint64_t min_samples = 15;
  std::optional<std::uint64_t> nr_topics;
  std::uint64_t window = 4;
  std::uint64_t stride = 1;
  bool bm25 = false;
  bool reduce_frequent = false;
  std::string weighting = "c-tf-idf";
  double min_similarity = 0.0;
  std::string clusterer = "hdbscan";
  std::optional<std::int64_t> num_clusters;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<BertopicModel> model;
  std::vector<std::string> vocabulary;
  std::vector<std::vector<std::uint32_t>> docs;
  std::optional<ClusterMoreSettings> more;
};

template <class Archive>
void fields(Archive& a, BertopicState& s) {
  a(s.n_components, s.reducer_umap, s.n_neighbors, s.min_cluster_size, s.min_samples, s.nr_topics, s.window,
    s.stride, s.bm25, s.reduce_frequent, s.weighting, s.min_similarity, s.clusterer, s.num_clusters, s.seed, s.fitted,
    s.topic_names, s.model, s.vocabulary, s.docs);
  a.extension("T2VSETS1", s.more);
}

// Labels are -1 or below K; K topic rows; one document-topic row (of K values) per document
// and, for Top2Vec, one embedding per document or none, in the topic vectors' dimension.
void validate_record(const Top2VecModel& m);
// A fitted model agrees with the documents and the vocabulary: D labels and documents, word
// ids below V, K x V topic words, V word embeddings exactly when has_word_embeddings, and
// topic names (if any) one per topic.
void validate_record(const Top2VecState& s);
// Labels are -1 or below K; K topic-word and ctfidf rows of one width; one document-topic row
// of K values per document.
void validate_record(const BertopicModel& m);
// A fitted model agrees with the documents and the vocabulary: D labels and documents, word
// ids below V, topic-word and ctfidf rows of V values, V class weights.
void validate_record(const BertopicState& s);

}  // namespace merova
