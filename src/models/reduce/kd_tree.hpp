// A kd-tree over a point set of few dimensions, for the exact searches of the density
// clusterer: the k-th nearest distance of every point and the minimum spanning tree of the
// mutual-reachability graph by Boruvka's algorithm. Every distance is the sum over the entries
// in ascending order followed by one square root, as the brute-force kernels compute it, and
// a cell's lower bound is summed the same way from the gaps to its box, so it never exceeds a
// distance of a point inside: the searches prune without changing a single result bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "models/reduce/points.hpp"

namespace merova {

struct KdTree {
  std::size_t n = 0;
  std::size_t dim = 0;
  std::vector<std::uint32_t> perm;  // tree position -> point index
  std::vector<double> coords;       // the points in tree order, dim entries each
  // Node t (root 0, children 2t + 1 and 2t + 2) covers positions [begin[t], end[t]); its
  // box is lo/hi[t * dim + k]. Nodes whose children would be empty are leaves.
  std::vector<std::uint32_t> begin, end;
  std::vector<double> lo, hi;
  std::vector<std::uint32_t> min_index;  // the smallest point index below each node
  std::size_t nodes() const { return begin.size(); }
  bool leaf(std::size_t t) const { return 2 * t + 1 >= begin.size() || begin[2 * t + 1] == end[2 * t + 1]; }
  // The squared distance sum of the query q to the box of node t (a lower bound of the sum
  // to any point inside).
  double box_sum(const double* q, std::size_t t) const {
    const double* l = lo.data() + t * dim;
    const double* h = hi.data() + t * dim;
    double acc = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
      const double g = q[k] < l[k] ? l[k] - q[k] : (q[k] > h[k] ? q[k] - h[k] : 0.0);
      acc += g * g;
    }
    return acc;
  }
};

// Builds the tree over the points read at `dim` entries (leaves of at most 16 points, each
// cell split at the median of its widest side; with no entries, one leaf). Fewer than
// 2^32 - 1 points.
KdTree build_kd_tree(const PointRows& points, std::size_t dim);

// For every point (in point order), the Euclidean distance to its kth nearest other point
// (1 <= kth < n), duplicates counting at distance 0: the values of kth_neighbour_distances.
std::vector<double> kd_kth_neighbour_distances(const KdTree& tree, std::size_t kth, Progress& progress,
                                               int num_threads = 0);

// An undirected edge of the mutual-reachability graph, a < b.
struct ReachEdge {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  double weight = 0.0;
};

// The minimum spanning tree of the graph weighted max(core_a, core_b, d(a, b)) under the total
// order (weight, a, b): Boruvka's rounds, each component's lightest edge out found by a search
// of the tree that skips cells inside the component and cells that cannot beat the best edge
// so far. n - 1 edges in no particular order; identical for any thread count.
std::vector<ReachEdge> kd_boruvka_mst(const KdTree& tree, const std::vector<double>& core, Progress& progress,
                                      int num_threads = 0);

}  // namespace merova
