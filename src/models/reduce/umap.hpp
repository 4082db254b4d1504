// The UMAP reduction: the fuzzy neighbour graph (knn_graph.hpp), the fit of the
// low-dimensional similarity curve 1 / (1 + a d^(2b)) to min_dist and spread, a spectral start
// (random when the graph is too sparse) and the epochs of edge-sampled stochastic gradient
// descent with negative sampling. Every random stream derives from the seed, so the result is
// fixed by the points, the settings and the seed; only the graph stage uses worker threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/reduce/knn_graph.hpp"
#include "models/reduce/points.hpp"

namespace merova {

struct UmapOptions {
  std::uint64_t n_neighbors = 15;
  double min_dist = 0.0;
  double spread = 1.0;
  std::uint64_t n_epochs = 0;  // 0: 500 epochs up to 10000 points, 200 above
  std::uint64_t negative_sample_rate = 5;
  double repulsion_strength = 1.0;
  std::string metric = "cosine";  // "cosine" or "euclidean"
  std::uint64_t seed = 0;
};

// The six validated settings, in validation-record order.
struct CheckedUmapOptions {
  std::string metric = "cosine";
  double min_dist = 0.0;
  double spread = 1.0;
  std::uint64_t n_epochs = 0;
  std::uint64_t negative_sample_rate = 5;
  double repulsion_strength = 1.0;
  bool operator==(const CheckedUmapOptions&) const = default;
};

// The settings of a reduction: the checked six, the neighbour count and the seed.
UmapOptions umap_options(const CheckedUmapOptions& checked, std::uint64_t n_neighbors, std::uint64_t seed);

// ValueError at the first failing test, in this order: min_dist (non-negative finite; -0
// passes), spread and repulsion_strength (positive finite), negative_sample_rate (>= 1),
// metric ("cosine" or "euclidean", case-sensitive). n_epochs is never refused.
CheckedUmapOptions check_umap_options(double min_dist, double spread, std::uint64_t n_epochs,
                                      std::uint64_t negative_sample_rate, double repulsion_strength,
                                      std::string_view metric);

// The epoch count used: n_epochs, or 500 for up to 10000 points and 200 above.
std::uint64_t umap_epoch_count(std::uint64_t n_epochs, std::size_t n_points);

struct UmapCurve {
  double a = 1.0;
  double b = 1.0;
};
// Damped Gauss-Newton fit of 1 / (1 + a x^(2b)) to the target curve on 300 samples of
// [0, 3 spread]; a ~ 1.933, b ~ 0.790 for min_dist 0 and spread 1.
UmapCurve fit_umap_curve(double min_dist, double spread);

// Modified Gram-Schmidt over the m rows (each of length n) of `rows`, in place; a row whose
// residual norm is <= 1e-12 is left unnormalised.
void orthonormalize_rows(double* rows, std::size_t m, std::size_t n);

// The layout before optimisation (n x k): spectral from the graph's normalised adjacency when
// fewer than half of the points are isolated and the result is not vanishingly small, random
// otherwise; then every column scaled to [0, 10] (5 when constant) and jittered by +-0.001.
Matrix umap_initial_layout(const std::vector<FuzzyEdge>& edges, std::size_t n, std::size_t k,
                           std::uint64_t seed, Progress& progress, int num_threads = 0);

// n_epochs (>= 1) epochs of stochastic gradient descent on `layout`, serially, polling once
// per epoch and every 65536 negative samples.
void umap_optimize_layout(Matrix& layout, const std::vector<FuzzyEdge>& edges, UmapCurve curve,
                          std::uint64_t n_epochs, std::uint64_t negative_sample_rate,
                          double repulsion_strength, std::uint64_t seed, Progress& progress);

// Charges the working memory of a reduction of n points to n_components and n_neighbors;
// the caller checks the plan (MemoryError naming the argument) before anything is allocated.
void plan_umap_memory(MemoryPlan& plan, std::size_t n, std::uint64_t n_components, std::uint64_t n_neighbors,
                      std::size_t width);

// The reduction to n_components (>= 1) dimensions with options that passed
// check_umap_options: n x n_components rows; all zeros for n <= n_components + 1 points or
// an empty graph. MemoryError naming the argument when the working memory cannot be held.
Matrix umap_embed(const PointRows& points, std::uint64_t n_components, const UmapOptions& options,
                  Progress& progress, int num_threads = 0);

}  // namespace merova
