// Running sums over short vectors, i ascending: the plain serial order (lane_sums.hpp holds the
// four-lane order for the hot loops that want it).
#pragma once

#include <cstddef>
#include <span>

namespace merova {

// sum of a[i] * b[i], i ascending.
inline double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The same over two spans of the first one's length.
inline double dot(std::span<const double> a, std::span<const double> b) { return dot(a.data(), b.data(), a.size()); }

// sum of (a[i] - b[i])^2, i ascending.
inline double squared_distance(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace merova
