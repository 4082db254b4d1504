/*
 * Packs rows into panels of eight and sums products or squared differences of query rows against
 * them, one vector lane per pair. Callers pack first, then send either eight queries against one
 * panel or one query against a run of panels; the public functions turn the kind of sum into a
 * template argument before the loops start. Lanes past the last row hold zeros, so their results
 * are sums against a zero row and the caller has to ignore them. A separate screen picks out the
 * single-precision scores that reach a bound.
 */
#include "models/reduce/distance.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/vector_clones.hpp"

// The lane type is passed between inlined helpers only; its ABI never crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace merova {

namespace {

typedef double Lanes __attribute__((vector_size(kPanelLanes * sizeof(double))));

// Copying through memcpy puts no alignment demand on p, which may point at a plain double array.
inline Lanes load_lanes(const double* p) {
  Lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store_lanes(double* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// The scalar q is spread over the eight lanes. Squaring drops the sign of q - x, so swapping query
// and candidate gives the same bits.
template <PairSum Kind>
inline Lanes term(double q, Lanes x) {
  if constexpr (Kind == PairSum::Dot) {
    return q * x;
  } else {
    const Lanes t = q - x;
    return t * t;
  }
}

// Clones for wider vector units: each lane is one pair summed in entry order, so every clone
// gives the same bits.
template <PairSum Kind>
MEROVA_VECTOR_CLONES void tile_8x8(const double* const* q,
                                const double* panel,
                                std::size_t width,
                                double* out) {
  // One accumulator per query: each panel entry is loaded once and serves all eight queries, 64
  // pairs in a single walk over the width.
  Lanes acc[8] = {};
  for (std::size_t k = 0; k < width; ++k) {
    const Lanes x = load_lanes(panel + k * kPanelLanes);
    for (int a = 0; a < 8; ++a) acc[a] += term<Kind>(q[a][k], x);
  }
  for (int a = 0; a < 8; ++a) store_lanes(out + a * kPanelLanes, acc[a]);
}

template <PairSum Kind>
MEROVA_VECTOR_CLONES void row_panels(const double* q,
                                  const double* data,
                                  std::size_t width,
                                  std::size_t count,
                                  double* out) {
  const std::size_t stride = width * kPanelLanes;
  std::size_t p = 0;
  // Four panels share one walk over the query. With count = 6, this loop takes panels 0 to 3 and
  // the loop after it takes 4 and 5 singly.
  for (; p + 4 <= count; p += 4) {
    const double* base = data + p * stride;
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t k = 0; k < width; ++k) {
      const double qk = q[k];
      const double* col = base + k * kPanelLanes;
      a0 += term<Kind>(qk, load_lanes(col));
      a1 += term<Kind>(qk, load_lanes(col + stride));
      a2 += term<Kind>(qk, load_lanes(col + 2 * stride));
      a3 += term<Kind>(qk, load_lanes(col + 3 * stride));
    }
    store_lanes(out + p * kPanelLanes, a0);
    store_lanes(out + (p + 1) * kPanelLanes, a1);
    store_lanes(out + (p + 2) * kPanelLanes, a2);
    store_lanes(out + (p + 3) * kPanelLanes, a3);
  }
  for (; p < count; ++p) {
    const double* base = data + p * stride;
    Lanes a0 = {};
    for (std::size_t k = 0; k < width; ++k) a0 += term<Kind>(q[k], load_lanes(base + k * kPanelLanes));
    store_lanes(out + p * kPanelLanes, a0);
  }
}

typedef float Floats8 __attribute__((vector_size(8 * sizeof(float))));
typedef int Ints8 __attribute__((vector_size(8 * sizeof(int))));
typedef long long Longs4 __attribute__((vector_size(4 * sizeof(long long))));

// Reads eight scores and eight bounds per step, so both arrays must reach a multiple of 8. `out`
// needs room for cols entries, since every position may pass.
MEROVA_AVX2_CLONES std::size_t screen_lanes(const float* scores, float row_bound, const float* col_bounds,
                                            std::size_t cols, std::uint32_t* out) {
  std::size_t hits = 0;
  const Floats8 rb = {row_bound, row_bound, row_bound, row_bound, row_bound, row_bound, row_bound, row_bound};
  for (std::size_t l = 0; l < cols; l += 8) {
    Floats8 v, cb;
    __builtin_memcpy(&v, scores + l, sizeof v);
    __builtin_memcpy(&cb, col_bounds + l, sizeof cb);
    // Each comparison gives an all-ones or all-zero integer per lane; comparing with NaN gives
    // zero.
    const Ints8 pass = (v >= rb) | (v >= cb);
    // Viewing the eight 32-bit masks as four 64-bit words lets one OR chain tell whether the block
    // has a hit, so blocks without one skip the lane loop.
    const Longs4 any = reinterpret_cast<const Longs4&>(pass);
    if ((any[0] | any[1] | any[2] | any[3]) == 0) continue;
    for (int t = 0; t < 8; ++t)
      if (pass[t]) out[hits++] = static_cast<std::uint32_t>(l + t);
  }
  return hits;
}

}  // namespace

std::size_t screen_scores(const float* scores, float row_bound, const float* col_bounds, std::size_t cols,
                          std::uint32_t* out) {
  return screen_lanes(scores, row_bound, col_bounds, cols, out);
}

void PackedRows::copy_row(std::size_t j, double* out) const {
  // Row 10 is lane 2 of panel 1; its entries lie kPanelLanes apart from there.
  const double* base = panel(j / kPanelLanes) + j % kPanelLanes;
  for (std::size_t k = 0; k < width; ++k) out[k] = base[k * kPanelLanes];
}

PackedRows pack_rows(const PointRows& points, std::size_t width, bool unit) {
  PackedRows out;
  out.n = points.size();
  out.width = width;
  // Rounded up to whole panels: n = 10 gives 2 panels and room for 16 rows, the last 6 staying
  // zero.
  const std::size_t padded = out.panels() * kPanelLanes;
  out.data.assign(checked_size("points", {padded, width}), 0.0);
  for (std::size_t j = 0; j < out.n; ++j) {
    const auto row = points.row(j);
    double norm = 1.0;
    if (unit) {
      double sq = 0.0;
      // The norm covers entries that the width may cut off below: (3, 4) packed at width 1 stores
      // 3 / 5 = 0.6.
      for (double x : row) sq += x * x;
      norm = sq > 0.0 ? std::sqrt(sq) : 1.0;
    }
    double* base = out.data.data() + (j / kPanelLanes) * width * kPanelLanes + j % kPanelLanes;
    const std::size_t len = std::min(width, row.size());
    for (std::size_t k = 0; k < len; ++k) base[k * kPanelLanes] = unit ? row[k] / norm : row[k];
  }
  return out;
}

PackedRows pack_rows_subset(const PackedRows& rows, std::span<const std::size_t> subset) {
  PackedRows out;
  out.n = subset.size();
  out.width = rows.width;
  out.data.assign(out.panels() * kPanelLanes * rows.width, 0.0);
  // Indices must be below rows.n, which is not checked here; a repeated index yields a repeated
  // row. Values are copied as packed, so unit rows stay as they were scaled.
  for (std::size_t t = 0; t < subset.size(); ++t) {
    const std::size_t j = subset[t];
    const double* src = rows.panel(j / kPanelLanes) + j % kPanelLanes;
    double* dst = out.data.data() + (t / kPanelLanes) * rows.width * kPanelLanes + t % kPanelLanes;
    for (std::size_t k = 0; k < rows.width; ++k) dst[k * kPanelLanes] = src[k * kPanelLanes];
  }
  return out;
}

void sum_tile_8x8(PairSum kind, const double* const* queries, const PackedRows& rows, std::size_t p,
                  double* out) {
  if (kind == PairSum::Dot)
    tile_8x8<PairSum::Dot>(queries, rows.panel(p), rows.width, out);
  else
    tile_8x8<PairSum::SquaredDiff>(queries, rows.panel(p), rows.width, out);
}

void sum_row_panels(PairSum kind, const double* query, const PackedRows& rows, std::size_t first,
                    std::size_t last, double* out) {
  // Besides skipping empty ranges, this keeps last - first from wrapping round as an unsigned
  // value.
  if (last <= first) return;
  if (kind == PairSum::Dot)
    row_panels<PairSum::Dot>(query, rows.panel(first), rows.width, last - first, out);
  else
    row_panels<PairSum::SquaredDiff>(query, rows.panel(first), rows.width, last - first, out);
}

double pair_sum(PairSum kind, std::span<const double> a, std::span<const double> b) {
  // Surplus entries of the longer row are ignored here, whereas a panel holds zeros in their
  // place: the squared difference of (1, 2) and (1) is 0 here and 4 at a packed width of 2.
  const std::size_t len = std::min(a.size(), b.size());
  double acc = 0.0;
  if (kind == PairSum::Dot) {
    for (std::size_t k = 0; k < len; ++k) acc += a[k] * b[k];
  } else {
    for (std::size_t k = 0; k < len; ++k) {
      const double t = a[k] - b[k];
      acc += t * t;
    }
  }
  return acc;
}

}  // namespace merova
