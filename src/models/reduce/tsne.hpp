// Barnes-Hut t-SNE in single precision: exact neighbours at 3 x perplexity (the search of
// knn_graph.hpp on squared distances), per-point bandwidths bisected to the perplexity, the
// symmetric sparse affinities, and gradient descent with momentum, per-entry gains and early
// exaggeration, the repulsion summed over a space-partitioning tree (2^d children a cell) for
// layouts of 1 to 3 dimensions and exactly above that. The initial layout comes from a
// ChaCha12 keyed from the operating system's entropy, so two runs differ; given a seed (a test
// hook) the layout is fixed by the points, the settings and the seed, for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/reduce/points.hpp"

namespace merova {

struct TsneOptions {
  std::size_t n_components = 2;
  float perplexity = 30.0f;
  std::uint64_t iterations = 1000;
  float theta = 0.5f;                    // Barnes-Hut accuracy: a cell of width w at distance r counts as one when w < theta r
  float learning_rate = 200.0f;
  float momentum = 0.5f;                 // for the first momentum_switch iterations
  float final_momentum = 0.8f;
  std::uint64_t momentum_switch = 250;
  float exaggeration = 12.0f;            // affinities multiplied for the first exaggeration_iterations
  std::uint64_t exaggeration_iterations = 250;
  std::optional<std::uint64_t> seed;     // tests only: a fixed generator instead of the entropy source
};

// The largest output dimension laid out with the tree; above it the repulsion is exact
// (a tree cell would have 2^d children).
inline constexpr std::size_t kTsneTreeMaxDims = 3;

// n x n_components coordinates, row-major, for n >= 2 points read at the first row's width
// (each entry rounded to single precision first). Uses min(n - 1, floor(3 x perplexity))
// neighbours, at least 1. Polls once per iteration. MemoryError naming the argument when the
// working memory cannot be held.
std::vector<float> tsne_embed(const PointRows& points, const TsneOptions& options, Progress& progress,
                              int num_threads = 0);

// The perplexity `project` runs n >= 4 rows with: min(max(requested, 1), max(floor((n - 1) / 3), 1))
// in double precision, then rounded to single precision (100 rows: 50 -> 33).
float tsne_perplexity(std::size_t n, double requested);

// ValueError "perplexity must be a number, got NaN" for a NaN perplexity, which would pass the
// clamp and leave the bandwidth bisection without a target.
void check_tsne_perplexity(double perplexity);

// The "tsne" method of `project`: no rows give 0 x n_components; 1 to 3 rows the PCA scores
// (pca_reduce with pca_seed); otherwise tsne_embed with the clamped perplexity and the
// settings above, widened to double.
Matrix tsne_reduce(const PointRows& points, std::uint64_t n_components, double perplexity, std::uint64_t pca_seed,
                   Progress& progress, int num_threads = 0, std::optional<std::uint64_t> engine_seed = std::nullopt);

}  // namespace merova
