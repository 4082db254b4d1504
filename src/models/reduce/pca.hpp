// Randomized PCA: a Gaussian sketch of the centred points, two power iterations, a modified
// Gram-Schmidt basis and the exact eigen-decomposition of the small Gram matrix. The scores
// are fixed by the points, n_components and the seed; the products are spread over a team in
// fixed tiles, each entry summed in one order, so the thread count never changes a bit.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/reduce/points.hpp"

namespace merova {

// The points (rows read at the first row's width: missing entries 0, extra ones ignored)
// projected on their leading n_components principal axes: n x n_components scores, no sign
// convention. No rows, n_components 0 or an empty first row give n empty rows
// (n x 0); n_components >= the width gives the centred rows followed by zeros. Components
// past the sketch width min(d, n_components + 10, n) are zero. MemoryError naming
// `argument` (the caller's name for n_components) when the result cannot be held.
Matrix pca_reduce(const PointRows& points, std::uint64_t n_components, std::uint64_t seed, Progress& progress,
                  int num_threads = 0, std::string_view argument = "n_components");

// The memory check of pca_reduce for n points of width d, alone: MemoryError naming `argument`
// (the caller's name for n_components), or `points_argument` for the copy of the points, when
// the reduction could not be held.
void check_pca_memory(std::size_t n, std::size_t d, std::uint64_t n_components,
                      std::string_view argument = "n_components", std::string_view points_argument = "points");

}  // namespace merova
