// Four doubles as one value (the compiler's vector extension): one AVX register where the code
// is built for AVX2, two SSE registers otherwise, with the same lane-wise IEEE operations either
// way, so a kernel written in them gives the same bits in every build. For the short K-long
// loops of the topic kernels, where the compiler's own vectorisation of a runtime-length loop
// spends much of its time on set-up and remainders. Comparisons give lane masks, and `?:` on
// them selects lane by lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The helpers below are inlined into their callers, so the calling convention that GCC notes
// for passing these types by value never applies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace merova {

using Lanes4 = double __attribute__((vector_size(32)));
using Lanes4Int = std::int64_t __attribute__((vector_size(32)));

inline Lanes4 lanes4(double x) { return Lanes4{x, x, x, x}; }

inline Lanes4 load4(const double* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(double* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); }

// The lanes combined as (l0 + l1) + (l2 + l3), the order of lane_sums.hpp.
inline double lanes4_sum(Lanes4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Lane-wise x > m ? x : m (a NaN in x keeps m).
inline Lanes4 lanes4_max(Lanes4 x, Lanes4 m) { return x > m ? x : m; }

}  // namespace merova

#pragma GCC diagnostic pop
