// HDBSCAN with exact Euclidean distances: core distances, the minimum spanning tree of the
// mutual-reachability graph by Prim's algorithm, the single-linkage tree, the condensed tree
// at min_cluster_size, stabilities and excess-of-mass selection (the root is never selected).
// Distances are computed when needed instead of being held as an n x n matrix, so memory
// stays linear in n; each distance is one sum over the entries in ascending order, the same
// bits as a stored matrix would hold. Rows and Prim steps are spread over a team in fixed
// blocks; the labels never depend on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "models/reduce/distance.hpp"
#include "models/reduce/kd_tree.hpp"
#include "models/reduce/knn_graph.hpp"
#include "models/reduce/points.hpp"

namespace merova {

// An edge of the spanning tree: `from` was already in the tree, `to` joined through it.
struct MstEdge {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  double weight = 0.0;  // mutual-reachability distance
  bool operator==(const MstEdge&) const = default;
};

// Merge k of the single-linkage tree is node n + k; nodes below n are the points.
struct LinkageMerge {
  std::uint64_t left = 0;   // component that held the edge's `from`
  std::uint64_t right = 0;  // component that held the edge's `to`
  double distance = 0.0;
  std::uint64_t size = 0;   // points below the merge
};

// A record of the condensed tree: a point (child < n) or a cluster (child >= n) leaving
// `parent` at `lambda` = 1 / distance (+inf for distance 0). The root cluster is n.
struct CondensedEdge {
  std::uint64_t parent = 0;
  std::uint64_t child = 0;
  double lambda = 0.0;
  std::uint64_t child_size = 0;
};

// Core distances are kth_neighbour_distances (knn_graph.hpp) at position min_samples under
// the Euclidean metric: the same distances, each row's selection exact.

// The n - 1 edges of Prim's tree over max(core_i, core_j, d(i, j)), from point 0, in joining
// order; ties go to the lowest index, and a vertex keeps the earlier tree vertex on equal
// distances. Polls every 1024 steps. A step's relaxation is split over the team only when
// every thread gets at least `work_per_thread` entry operations (a team's start costs more
// than a small step).
std::vector<MstEdge> hdbscan_mst(const PackedRows& rows, const std::vector<double>& core, Progress& progress,
                                 int num_threads = 0, std::size_t work_per_thread = std::size_t{1} << 20);

// The single-linkage merges of the spanning tree (sorted here by weight, stably).
std::vector<LinkageMerge> single_linkage(std::vector<MstEdge> edges, std::size_t n);

// `start` and every node below it in level order, left before right.
std::vector<std::uint64_t> hierarchy_descendants(const std::vector<LinkageMerge>& merges, std::size_t n,
                                                 std::uint64_t start);

// The condensed tree at min_cluster_size m (>= 2), in creation order.
std::vector<CondensedEdge> condense_tree(const std::vector<LinkageMerge>& merges, std::size_t n, std::size_t m);

// Excess-of-mass selection over the condensed tree and the point labels: -1 for noise,
// selected clusters numbered from 0 in ascending cluster id.
std::vector<std::int64_t> select_cluster_labels(const std::vector<CondensedEdge>& condensed, std::size_t n);

// The edges of a spanning tree in the order Prim's algorithm from point 0 adds them: each
// step joins the outside vertex of the lightest tree edge leaving the joined part, ties to
// the lowest index, with `from` the joined end. On distinct weights this is hdbscan_mst's
// result when `tree` is the minimum spanning tree (Prim only ever takes a lightest edge
// across its cut, which lies in the minimum spanning tree).
std::vector<MstEdge> prim_order(const std::vector<ReachEdge>& tree, std::size_t n);

// Which search finds the core distances and the spanning tree: the kd-tree for points of at
// most kHdbscanTreeMaxDims entries (Auto), or one of the two by force (tests and benchmarks).
enum class HdbscanSearch { Auto, Dense, Tree };
inline constexpr std::size_t kHdbscanTreeMaxDims = 16;

// One label per point. min_cluster_size below 2 counts as 2, min_samples 0 as 1; n <=
// either gives all -1 without reading the points. Rows are read at the first row's width
// (callers pass finite rows of one width).
std::vector<std::int64_t> hdbscan_labels(const PointRows& points, std::uint64_t min_cluster_size,
                                         std::uint64_t min_samples, Progress& progress, int num_threads = 0,
                                         HdbscanSearch search = HdbscanSearch::Auto);

}  // namespace merova
