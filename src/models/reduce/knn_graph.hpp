// The exact neighbour graph and the fuzzy simplicial set of the UMAP reduction: brute-force
// nearest neighbours (no approximate index), per-point distance scales (smooth kNN), one-sided
// membership strengths, their fuzzy union and the pruning of edges too weak to be sampled.
// The searches run in parallel over query rows; every result is identical for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/progress.hpp"
#include "models/reduce/distance.hpp"
#include "models/reduce/points.hpp"

namespace merova {

enum class KnnMetric {
  Cosine,            // max(1 - u_i . u_j, 0) on the rows scaled to unit length
  Euclidean,         // sqrt of the summed squared differences
  SquaredEuclidean,  // the summed squared differences
};

// The UMAP metric names: "euclidean" selects Euclidean, every other text cosine.
KnnMetric umap_metric(std::string_view metric);

// One point's neighbours, nearest first: entry 0 is the point itself at distance 0.0, then
// its nearest other points by ascending (distance, index).
struct NeighbourList {
  std::vector<std::uint32_t> indices;
  std::vector<double> distances;
};

// The neighbour lists of all n points, each of k entries in the order of NeighbourList,
// stored flat (list i occupies [i * k, (i + 1) * k)).
struct NeighbourLists {
  std::size_t n = 0;
  std::size_t k = 0;
  std::vector<std::uint32_t> indices;
  std::vector<double> distances;

  std::span<const std::uint32_t> indices_of(std::size_t i) const { return {indices.data() + i * k, k}; }
  std::span<const double> distances_of(std::size_t i) const { return {distances.data() + i * k, k}; }
};

// The rows an exact search reads: packed unit rows for cosine, the points otherwise. Pairs
// read the common prefix of their two rows; when Euclidean rows differ in length the search
// reads `points` (which must outlive it) pair by pair instead of the packed rows.
struct KnnSearch {
  KnnMetric metric = KnnMetric::Cosine;
  PackedRows packed;
  PointRows points;
  bool ragged = false;
};

// Fewer than 2^32 points (indices are 32-bit): a ValueError otherwise.
KnnSearch prepare_knn_search(const PointRows& points, KnnMetric metric);

// A search over rows packed by the caller (pack_rows, at any width; no unit scaling is
// applied here: pack cosine rows with `unit`).
KnnSearch packed_search(PackedRows rows, KnnMetric metric);

// The distance of rows i and j as the search computes it.
double knn_distance(const KnnSearch& search, std::size_t i, std::size_t j);

// Point i's list of k_nn entries (1 <= k_nn <= n): itself, then its k_nn - 1 nearest others.
NeighbourList knn_row_exact(std::size_t i, const KnnSearch& search, std::size_t k_nn);

// Every point's list, in parallel over blocks of query rows (polling between blocks). The
// caller has planned the n x k_nn lists against memory (see plan_neighbour_lists).
NeighbourLists knn_exact(const KnnSearch& search, std::size_t k_nn, Progress& progress,
                         int num_threads = 0);

// For every point, the value at 0-based position kth (kth < n) of its ascending distances to
// all points, itself (distance 0) at position 0: the distance of list entry kth, without
// holding the lists.
std::vector<double> kth_neighbour_distances(const KnnSearch& search, std::size_t kth, Progress& progress,
                                            int num_threads = 0);

// Charges the copies an exact search of n rows of `width` entries makes of them (the rows
// packed, and the screen's double and single-precision copies) to "points" in `plan`.
void plan_knn_search(MemoryPlan& plan, std::size_t n, std::size_t width);

// Charges the lists of n points with k_nn entries to `argument` in `plan`.
void plan_neighbour_lists(MemoryPlan& plan, std::string_view argument, std::size_t n, std::size_t k_nn);

// Mean of every list distance, the self entries' zeros included; 0 for no entries.
double mean_neighbour_distance(const NeighbourLists& lists);

// Per-point distance scales with local connectivity 1: rho, the smallest positive distance of
// the list (0 when none), and sigma, the bisected bandwidth at which the strengths of entries
// 1 .. k - 1 sum to `target` (log2 of k), floored at 1e-3 x the list's mean distance (rho > 0)
// or 1e-3 x `global_mean` (rho = 0).
struct SmoothKnn {
  std::vector<double> rho;
  std::vector<double> sigma;
};
SmoothKnn smooth_knn_distances(const NeighbourLists& lists, double target, double global_mean,
                               int num_threads = 0);

// One direction of an undirected graph edge; the graph holds (i, j, w) and (j, i, w).
struct FuzzyEdge {
  std::uint32_t head = 0;
  std::uint32_t tail = 0;
  double weight = 0.0;
  bool operator==(const FuzzyEdge&) const = default;
};

// Strengths w(i -> j) = 1 when d - rho_i <= 0 or sigma_i = 0, else exp(-(d - rho_i) / sigma_i),
// joined by fuzzy union a + b - ab over unordered pairs (first visit in point order, then list
// order), pruned below max weight / n_epochs (n_epochs >= 1), sorted by (head, tail). An empty
// result means no edge survived.
std::vector<FuzzyEdge> fuzzy_union_edges(const NeighbourLists& lists, const SmoothKnn& scales,
                                         std::uint64_t n_epochs);

// The whole stage: search, smooth kNN, strengths, union and pruning. k_nn is
// max(2, min(n_neighbors, n)); n_epochs is the layout's epoch count after its default.
// Fewer than two points, or no surviving edge, give the empty result (the empty graph).
// MemoryError naming n_neighbors when the lists cannot be held.
std::vector<FuzzyEdge> build_fuzzy_graph(const PointRows& points, std::uint64_t n_neighbors,
                                         std::string_view metric, std::uint64_t n_epochs,
                                         Progress& progress, int num_threads = 0);

}  // namespace merova
