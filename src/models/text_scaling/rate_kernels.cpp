// The exponential sums of the Poisson blocks. Comparisons are assumed not to trap (they never
// do here), so exp_lane's range selects become blends and the lane loops vectorise; the AVX2
// and the default build compute the same operations lane by lane, hence the same bits.
#pragma GCC optimize("no-trapping-math")

#include <cstddef>

#include "core/numeric/exp_batch.hpp"
#include "core/base/vector_clones.hpp"
#include "models/text_scaling/wordfish.hpp"

namespace merova {

namespace {
constexpr std::size_t kLanes = 8;

// Combines the lanes as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
inline double combine(const double* l) { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }
}  // namespace

MEROVA_AVX2_CLONES RateMoments rate_moments(const double* x, const double* base,
                                             std::size_t n, double slope,
                                             double shift) {
  double a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {};
  const std::size_t body = n - n % kLanes;
  for (std::size_t k = 0; k < body; k += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double xv = x[k + l];
      const double e = exp_lane(slope * xv + (base[k + l] + shift));
      const double xe = xv * e;
      a0[l] += e;
      a1[l] += xe;
      a2[l] += xv * xe;
    }
  }
  RateMoments m{combine(a0), combine(a1), combine(a2)};
  for (std::size_t k = body; k < n; ++k) {
    const double xv = x[k];
    const double e = exp_lane(slope * xv + (base[k] + shift));
    const double xe = xv * e;
    m.m0 += e;
    m.m1 += xe;
    m.m2 += xv * xe;
  }
  return m;
}

MEROVA_AVX2_CLONES double rate_sum(const double* x, const double* base, std::size_t n,
                                    double slope, double shift) {
  double a0[kLanes] = {};
  const std::size_t body = n - n % kLanes;
  for (std::size_t k = 0; k < body; k += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) a0[l] += exp_lane(slope * x[k + l] + (base[k + l] + shift));
  double s = combine(a0);
  for (std::size_t k = body; k < n; ++k) s += exp_lane(slope * x[k] + (base[k] + shift));
  return s;
}

}  // namespace merova
