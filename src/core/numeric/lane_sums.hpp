// Sums and dot products of short runs (one token's or one word's K topic weights) in four
// interleaved lanes, so the additions do not wait on each other: element i goes to lane i % 4
// over the first n - n % 4 elements, the lanes combine as (l0 + l1) + (l2 + l3), and the last
// n % 4 elements follow in order. The order is fixed, so results depend on the inputs alone;
// they differ from a running sum only by rounding.
#pragma once

#include <cstddef>

namespace merova {

inline double lane_sum(const double* x, std::size_t n) {
  double l[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t body = n - n % 4;
  for (std::size_t i = 0; i < body; i += 4)
    for (std::size_t j = 0; j < 4; ++j) l[j] += x[i + j];
  double s = (l[0] + l[1]) + (l[2] + l[3]);
  for (std::size_t i = body; i < n; ++i) s += x[i];
  return s;
}

inline double lane_dot(const double* a, const double* b, std::size_t n) {
  double l[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t body = n - n % 4;
  for (std::size_t i = 0; i < body; i += 4)
    for (std::size_t j = 0; j < 4; ++j) l[j] += a[i + j] * b[i + j];
  double s = (l[0] + l[1]) + (l[2] + l[3]);
  for (std::size_t i = body; i < n; ++i) s += a[i] * b[i];
  return s;
}

inline double lane_squared_distance(const double* a, const double* b, std::size_t n) {
  double l[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t body = n - n % 4;
  for (std::size_t i = 0; i < body; i += 4)
    for (std::size_t j = 0; j < 4; ++j) {
      const double r = a[i + j] - b[i + j];
      l[j] += r * r;
    }
  double s = (l[0] + l[1]) + (l[2] + l[3]);
  for (std::size_t i = body; i < n; ++i) {
    const double r = a[i] - b[i];
    s += r * r;
  }
  return s;
}

}  // namespace merova
