// The settings of the embedding-cluster models (Top2Vec and BERTopic): the shared record of
// reduction and clustering options, BERTopic's additions, the checks the constructors run (in
// their fixed order, each a ValueError with the library's message), the conversions to the
// reducer's and clusterers' own settings, and the diagnostics a fit reports after clustering.
//
//   EmbeddingClusterOptions o;             // the constructor's values, as given
//   o.clusterer = "kmeans"; o.num_clusters = 20;
//   o = check_embedding_cluster_options(o, std::nullopt, "umap");
//   Matrix layout = umap_embed(points, o.n_components, umap_options_of(o), progress);
//   auto labels = cluster_points(layout, cluster_settings_of(o), progress);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/reduce/clusterers.hpp"
#include "models/reduce/umap.hpp"

namespace merova {

enum class ReducerKind : std::uint8_t { Pca = 0, Umap = 1 };

// "pca" or "umap".
const char* reducer_name(ReducerKind kind);

struct EmbeddingClusterOptions {
  std::uint64_t n_components = 5;       // reduce only when 0 < n_components < embedding width
  std::uint64_t min_cluster_size = 15;  // >= 2
  std::uint64_t min_samples = 15;       // min_cluster_size when not given; no range test
  ReducerKind reducer = ReducerKind::Umap;
  std::uint64_t n_neighbors = 15;
  std::string clusterer = "hdbscan";    // "hdbscan", "louvain", "leiden", "kmeans", "gmm", "agglomerative"
  std::optional<std::int64_t> num_clusters;  // >= 1, present only for "kmeans", "gmm", "agglomerative"
  double resolution = 1.0;              // positive finite
  std::uint64_t knn_neighbors = 15;     // >= 1
  bool diagnostics = true;
  CheckedUmapOptions umap;  // min_dist, spread, n_epochs, negative_sample_rate, repulsion_strength, metric
  std::uint64_t seed = 13;
  bool operator==(const EmbeddingClusterOptions&) const = default;
};

struct BertopicOptions {
  std::optional<std::uint64_t> nr_topics;  // merge down to this many topics after the fit
  std::uint64_t window = 4;                // >= 1
  std::uint64_t stride = 1;                // >= 1
  bool bm25 = false;
  bool reduce_frequent = false;
  std::string weighting = "c-tf-idf";      // "c-tf-idf" or "tfidf-idf"
  double min_similarity = 0.0;             // finite
  bool operator==(const BertopicOptions&) const = default;
};

// "pca" -> Pca, "umap" -> Umap (case-sensitive); else "unknown reducer {}; expected 'pca' or 'umap'".
ReducerKind parse_reducer(std::string_view text);

// The clusterer and the num_clusters it keeps: absent for "hdbscan", "louvain" and "leiden"
// (whatever was given); required and >= 1 for "kmeans", "gmm" and "agglomerative".
std::pair<std::string, std::optional<std::int64_t>> parse_clusterer(std::string_view text,
                                                                     std::optional<std::int64_t> num_clusters);

// resolution > 0 and finite ("resolution must be a positive finite number, got {}"), then
// knn_neighbors >= 1 ("knn_neighbors must be >= 1").
std::pair<double, std::uint64_t> check_graph_options(double resolution, std::uint64_t knn_neighbors);

// ASCII-lower-cased "c-tf-idf", "c_tf_idf", "ctfidf", "c-tfidf" -> "c-tf-idf"; "tfidf-idf",
// "tfidf_idf", "tfidf-idfi", "tfidf_idfi" -> "tfidf-idf"; else a ValueError showing the
// lower-cased text.
std::string normalize_weighting(std::string_view text);

// The constructor checks shared by both classes, in order: min_samples defaults to
// min_cluster_size, min_cluster_size >= 2, the reducer, the clusterer, the graph options
// (whatever the clusterer), the UMAP options (whatever the reducer). `given` holds every other
// value as converted; `reducer` and `min_samples` come as given. Returns the stored options.
EmbeddingClusterOptions check_embedding_cluster_options(EmbeddingClusterOptions given,
                                                        std::optional<std::uint64_t> min_samples,
                                                        std::string_view reducer);

// BERTopic's checks, after the shared ones: min_similarity finite ("min_similarity must be
// finite"), the weighting normalised, window and stride floored at 1.
BertopicOptions check_bertopic_options(BertopicOptions given);

// What the fits hand to umap_embed and cluster_points.
UmapOptions umap_options_of(const EmbeddingClusterOptions& o);
ClusterSettings cluster_settings_of(const EmbeddingClusterOptions& o);

// The largest topic's share of the documents labelled 0 .. num_topics - 1 (0 when none is).
double largest_topic_share(const std::vector<std::int64_t>& labels, std::uint64_t num_topics);

// What BERTopic's greedy merge to nr_topics did, when it merged: the target asked for, the
// topics the clusterer found and the largest one's share before the merge.
struct TopicMerge {
  std::uint64_t nr_topics = 0;
  std::uint64_t clustered = 0;
  double largest_share = 0.0;
};

// The diagnostics warnings of a fit that found num_topics >= 1 topics, in the order they are
// issued (none for no labels): the dominant-cluster warning (graph-like clusterers, 200 or more
// documents, fewer than 3 topics or the largest holding 60% of the assigned documents), the
// noise warning (more than half the documents at -1, any clusterer) and the over-split warning
// (graph-like, 200 or more documents, 21 or more topics and more than one per ten documents).
// "hdbscan", "louvain" and "leiden" are graph-like. `model` is "Top2Vec" or "BERTopic". The
// labels are the final ones; after a merge (`merge` given, with more clustered topics than
// num_topics) the dominant-cluster warning says what the merge did instead of blaming the
// clustering.
std::vector<std::string> cluster_diagnostics(std::string_view model, std::string_view clusterer,
                                             std::uint64_t num_topics, const std::vector<std::int64_t>& labels,
                                             const std::optional<TopicMerge>& merge = std::nullopt);

}  // namespace merova
