// The loops shared by the sparse products and the NMF update kernels: contiguous ranges of
// rows or columns on the team, and the row update o += x * B[j, :] over a sparse line.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/numeric/axpy.hpp"

namespace merova {

// Runs body(begin, end) over `parts` contiguous ranges of [0, n) on the pool.
template <class Body>
void for_ranges(std::size_t n, std::size_t parts, int threads, Body&& body) {
  if (n == 0) return;
  parts = std::clamp<std::size_t>(parts, 1, n);
  parallel_for(
      parts, [&](std::size_t p) { body(even_range_begin(n, parts, p), even_range_begin(n, parts, p + 1)); },
      threads);
}

// Runs body(begin, end) over `parts` contiguous ranges of [0, n) holding about equal shares of
// the work, item i costing ptr[i + 1] - ptr[i] + extra (ptr: n + 1 offsets, as a CSR row
// index): the columns of a document-term matrix differ in length by orders of magnitude.
template <class Body>
void for_work_ranges(const std::uint64_t* ptr, std::size_t n, std::size_t extra, std::size_t parts, int threads,
                     Body&& body) {
  if (n == 0) return;
  parts = std::clamp<std::size_t>(parts, 1, n);
  const double total = static_cast<double>(ptr[n] - ptr[0]) + static_cast<double>(n) * static_cast<double>(extra);
  auto work_before = [&](std::size_t i) {
    return static_cast<double>(ptr[i] - ptr[0]) + static_cast<double>(i) * static_cast<double>(extra);
  };
  std::vector<std::size_t> cut(parts + 1, n);
  cut[0] = 0;
  for (std::size_t p = 1; p < parts; ++p) {
    const double share = total * static_cast<double>(p) / static_cast<double>(parts);
    std::size_t lo = cut[p - 1], hi = n;  // the first i >= lo whose work before it reaches the share
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (work_before(mid) < share)
        lo = mid + 1;
      else
        hi = mid;
    }
    cut[p] = lo;
  }
  parallel_for(
      parts, [&](std::size_t p) { body(cut[p], cut[p + 1]); }, threads);
}

// o += vals[e] * base[idx[e], :] (rows of width q) for e in [e0, e1) in order, with base's exact
// zeros skipped when `skip_zero`; the row four entries ahead is prefetched. Four entries go in
// one pass over `o` where no skip can apply (their values are finite, or nothing is skipped).
inline void sparse_line_axpy(double* o, const std::uint64_t* idx, const double* vals, std::uint64_t e0,
                             std::uint64_t e1, const double* base, std::size_t q, bool skip_zero) {
  std::uint64_t e = e0;
  for (; e + 4 <= e1; e += 4) {
    for (std::uint64_t f = e + 4; f < std::min(e + 8, e1); ++f) __builtin_prefetch(base + idx[f] * q);
    const double* v = vals + e;
    if (!skip_zero ||
        (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]))) {
      axpy4(o, base + idx[e] * q, base + idx[e + 1] * q, base + idx[e + 2] * q, base + idx[e + 3] * q, v, q);
    } else {
      for (std::uint64_t f = e; f < e + 4; ++f) axpy_skip_zero(o, base + idx[f] * q, vals[f], q);
    }
  }
  for (; e < e1; ++e) {
    if (skip_zero)
      axpy_skip_zero(o, base + idx[e] * q, vals[e], q);
    else
      axpy(o, base + idx[e] * q, vals[e], q);
  }
}

}  // namespace merova
