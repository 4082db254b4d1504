// Community detection on the k-nearest-neighbour graph of a point set: multi-level Louvain
// modularity optimisation with a resolution, and Leiden's refinement before every aggregation.
// The neighbour search is the exact search of knn_graph.hpp keyed by squared distance (a square
// root could tie two distinct squares), parallel over query rows; the levels run serially on
// one seeded generator, every result-deciding traversal in sorted order, so the labels depend on
// the points, the resolution, the neighbour count and the seed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/reduce/points.hpp"

namespace merova {

// An undirected weighted graph: node i's neighbours are nbr[start[i] .. start[i + 1]), sorted by
// index, never i itself; each edge stands in both endpoints' lists with the same weight.
struct CommunityGraph {
  std::size_t n = 0;
  std::vector<std::size_t> start{0};
  std::vector<std::uint32_t> nbr;
  std::vector<double> weight;
  std::vector<double> self_loop;  // one per node
};

// The union of every point's k = max(1, min(knn_neighbors, n - 1)) nearest others (ties to the
// lower index) as unit-weight edges; a pair that took each other is one edge of weight 1.
// MemoryError naming knn_neighbors when the neighbour lists cannot be held.
CommunityGraph knn_unit_graph(const PointRows& points, std::uint64_t knn_neighbors, Progress& progress,
                              int num_threads = 0);

// A permutation of 0 .. n - 1 by a Fisher-Yates shuffle from the top (n - 1 draws for n >= 2).
std::vector<std::size_t> shuffled_node_order(std::size_t n, ChaCha8& rng);

// Louvain (refine false) or Leiden (refine true) on a graph, one community label per node,
// dense from 0 in ascending order of the last level's community ids. Polls once per pass.
std::vector<std::int64_t> cluster_communities(const CommunityGraph& graph, double resolution, std::uint64_t seed,
                                              bool refine, Progress& progress);

// The modularity of a labelling at the resolution: sum over communities of
// w_in / 2m - resolution (tot / 2m)^2, w_in counting both directions of every inner edge.
double graph_modularity(const CommunityGraph& graph, const std::vector<std::int64_t>& labels, double resolution);

// knn_unit_graph, then cluster_communities. n = 0 gives [], n = 1 gives [0].
std::vector<std::int64_t> graph_cluster(const PointRows& points, double resolution, std::uint64_t knn_neighbors,
                                        std::uint64_t seed, bool refine, Progress& progress, int num_threads = 0);

}  // namespace merova
