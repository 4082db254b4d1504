// Running sums over short vectors, i ascending: the plain serial order (lane_sums.hpp holds the
// four-lane order for the hot loops that want it).
#pragma once

#include <cstddef>

namespace merova {

// sum of a[i] * b[i], i ascending.
inline double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace merova
