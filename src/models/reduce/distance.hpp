// Exact pairwise distances for the neighbour searches and the density clusterer. Rows are
// packed in panels of kPanelLanes rows, stored entry-major inside a panel, so one query meets
// eight candidates per vector operation while every distance is still one sum over the
// entries in ascending order: the bits of a pair never depend on blocking, vector width or
// thread count, and a pair computed from either side gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "models/reduce/points.hpp"

namespace merova {

inline constexpr std::size_t kPanelLanes = 8;

// What a kernel sums over the entries k of a query q and a candidate x.
enum class PairSum {
  Dot,          // sum of q[k] * x[k]
  SquaredDiff,  // sum of (q[k] - x[k])^2
};

// Rows packed in panels: entry k of row j sits at ((j / 8) * width + k) * 8 + j % 8. Rows
// shorter than `width` are zero-padded, longer ones cut; the lanes of the last panel past n
// are zero.
struct PackedRows {
  std::size_t n = 0;
  std::size_t width = 0;
  std::vector<double> data;

  std::size_t panels() const { return (n + kPanelLanes - 1) / kPanelLanes; }
  const double* panel(std::size_t p) const { return data.data() + p * width * kPanelLanes; }
  // Copies row j into out[0 .. width).
  void copy_row(std::size_t j, double* out) const;
};

// Packs the rows of `points` (all, or those listed in `subset`, in that order) at `width`.
// With `unit`, each row is first divided by its Euclidean norm (over all of its own entries)
// when the squared norm is positive; an all-zero row stays zero.
PackedRows pack_rows(const PointRows& points, std::size_t width, bool unit);
PackedRows pack_rows_subset(const PackedRows& rows, std::span<const std::size_t> subset);

// out[a * 8 + l] = the sum for query a (queries[a], each `width` contiguous entries) and lane
// l of panel `p`, for a < 8. All eight query pointers must be valid (repeat one to pad).
void sum_tile_8x8(PairSum kind, const double* const* queries, const PackedRows& rows, std::size_t p,
                  double* out);
// out[(p - first) * 8 + l] = the sum for one query and lane l of panels first .. last - 1.
void sum_row_panels(PairSum kind, const double* query, const PackedRows& rows, std::size_t first,
                    std::size_t last, double* out);

// Screening of a tile of single-precision scores: writes to `out` the positions l < cols
// (cols a multiple of 8) with scores[l] >= row_bound or scores[l] >= col_bounds[l], in
// ascending order, and returns their count. A NaN score or bound never passes.
std::size_t screen_scores(const float* scores, float row_bound, const float* col_bounds, std::size_t cols,
                          std::uint32_t* out);

// The same sum for two unpacked rows over their common prefix, in ascending order: the
// reference the packed kernels agree with bit for bit.
double pair_sum(PairSum kind, std::span<const double> a, std::span<const double> b);

}  // namespace merova
