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

}  // namespace merova
