// The clusterers of the embedding models behind one dispatch: HDBSCAN (hdbscan.hpp), Louvain
// and Leiden communities (graph_cluster.hpp), and the fixed-K clusterers of this file: k-means
// with k-means++ seeding, average-linkage agglomeration and a diagonal Gaussian mixture fitted
// by EM. Labels are one signed integer per point, dense from 0; -1 (noise) comes only from
// HDBSCAN. Every clusterer polls once per iteration (merge, pass) and spreads only
// independent outputs over the team, so labels depend on the points, settings and seed alone.
//
//   ClusterSettings s;                  // clusterer "hdbscan", min_cluster_size 15, ...
//   s.clusterer = "kmeans";
//   s.num_clusters = 20;
//   std::vector<std::int64_t> labels = cluster_points(points, s, progress, num_threads);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/reduce/points.hpp"

namespace merova {

// The settings cluster_points reads (each clusterer reads its own, see cluster_points).
struct ClusterSettings {
  std::string clusterer = "hdbscan";  // "hdbscan", "louvain", "leiden", "kmeans", "gmm", "agglomerative"
  std::optional<std::uint64_t> num_clusters;  // fixed-K clusterers; absent: min_cluster_size
  std::uint64_t min_cluster_size = 15;
  std::uint64_t min_samples = 15;
  double resolution = 1.0;            // Louvain and Leiden
  std::uint64_t knn_neighbors = 15;   // Louvain and Leiden
  std::uint64_t seed = 0;             // k-means, GMM, Louvain and Leiden
};

// Renumbers labels in place: the distinct labels >= 0, ascending, become 0, 1, ...; negative
// labels stay. [5, -1, 2, 5] becomes [1, -1, 0, 1].
void relabel_dense(std::vector<std::int64_t>& labels);

// The count the fixed-K clusterers use for a requested k: 1 for k = 0, else min(k, n).
std::size_t fixed_cluster_count(std::uint64_t k, std::size_t n);

// One label per point by the clusterer named in `settings` (compared byte for byte):
//   "gmm"           gmm_cluster's hard labels, made dense (num_clusters or min_cluster_size, seed)
//   "kmeans"        kmeans_labels (num_clusters or min_cluster_size, seed)
//   "louvain"       graph_cluster without refinement (resolution, knn_neighbors, seed)
//   "leiden"        graph_cluster with refinement (resolution, knn_neighbors, seed)
//   "agglomerative" agglomerative_labels (num_clusters or min_cluster_size)
//   anything else   hdbscan_labels (min_cluster_size, min_samples), after the ValueError
//                   "all points must share the same dimensionality" for rows of unequal width
// The other clusterers read rows at the first row's width (missing entries 0). MemoryError
// naming the argument when the working memory cannot be held.
std::vector<std::int64_t> cluster_points(const PointRows& points, const ClusterSettings& settings, Progress& progress,
                                         int num_threads = 0);

// k-means++ seeding: a first centre drawn uniformly, then each next one with probability
// proportional to its squared distance from the nearest chosen centre; stops early (fewer than
// k centres) when every point lies on a centre. Draws one index, then one real per further
// centre. Returns the chosen points' rows (at least 1 for n >= 1, k >= 1).
Matrix kmeans_plus_plus_init(const PointRows& points, std::size_t k, ChaCha8& rng, int num_threads = 0);

// Lloyd's k-means from k-means++ centres, at most 100 iterations (ends when no point moves;
// ties to the lower centre), labels made dense in centre order. K by fixed_cluster_count.
std::vector<std::int64_t> kmeans_labels(const PointRows& points, std::uint64_t k, std::uint64_t seed, Progress& progress,
                                        int num_threads = 0);

// Average-linkage agglomeration down to exactly K clusters (fixed_cluster_count), the closest
// pair first (ties: the first pair in (a, b) order); clusters numbered by their smallest
// member. Holds the n(n - 1)/2 distances of one triangle and each row's nearest partner.
std::vector<std::int64_t> agglomerative_labels(const PointRows& points, std::uint64_t k, Progress& progress,
                                               int num_threads = 0);

// A diagonal-covariance Gaussian mixture: hard labels (component indices, not made dense) and
// the n x K' responsibilities (rows sum to 1), both from the last E-step.
struct GmmResult {
  std::vector<std::int64_t> labels;
  Matrix responsibilities;
};

// EM from the k-means++ centres (K' <= K of them), variances floored at 1e-6 x the mean data
// variance, at most 100 iterations, converged when the log-likelihood changes by less than
// 1e-6 x (|ll| + 1).
GmmResult gmm_cluster(const PointRows& points, std::uint64_t k, std::uint64_t seed, Progress& progress,
                      int num_threads = 0);

}  // namespace merova
