// Floating-point comparisons are assumed not to trap (they never do here), so the range
// selects below become lane-wise blends and the loop vectorises; no result changes.
#pragma GCC optimize("no-trapping-math")

#include "core/numeric/exp_batch.hpp"

#include <cstddef>

#include "core/base/vector_clones.hpp"

namespace merova {

MEROVA_AVX2_CLONES void exp_batch(std::span<double> x) {
  double* v = x.data();
  for (std::size_t i = 0; i < x.size(); ++i) v[i] = exp_lane(v[i]);
}

MEROVA_AVX2_CLONES double exp_shifted_sum(std::span<double> x, double shift) {
  double* v = x.data();
  const std::size_t n = x.size();
  constexpr std::size_t kBlock = 8;  // exponentials of a block vectorise; its sum follows in order
  double total = 0.0;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (std::size_t k = 0; k < kBlock; ++k) v[i + k] = exp_lane(v[i + k] - shift);
    for (std::size_t k = 0; k < kBlock; ++k) total += v[i + k];
  }
  for (; i < n; ++i) {
    v[i] = exp_lane(v[i] - shift);
    total += v[i];
  }
  return total;
}

}  // namespace merova
