// The exponential of a run of values, for the weights of softmax-like loops (topic
// distributions of one token or one word), where one libm call per value dominates the cost.
//
// exp_batch is written in plain IEEE operations (Cody-Waite reduction by ln 2, a degree-13
// Taylor polynomial, the power of two put into the exponent bits), so it gives the same bits
// on every CPU, and runs four values at a time where the CPU has AVX2 (the two builds of the
// loop compute the same operations lane by lane). Its error is within 2 ulp of exp; arguments
// below -708 give 0 (exp would give a subnormal or 0 there), above 709 give +inf; NaN stays NaN.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "core/numeric/lanes4.hpp"

namespace merova {

// x[i] = exp(x[i]) for every i.
void exp_batch(std::span<double> x);

// x[i] = exp(x[i] - shift) for every i, as exp_batch computes it, and the sum of the results
// taken in index order: the weights and total of a draw from log weights (shift their largest).
// The in-order sum runs beside the exponentials of the next values, not after all of them.
double exp_shifted_sum(std::span<double> x, double shift);

// The helpers are inlined into their callers (see lanes4.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace exp_detail {

template <class T>
struct Bits {
  using type = std::int64_t;
  static double splat(double c) { return c; }
};
template <>
struct Bits<Lanes4> {
  using type = Lanes4Int;
  static Lanes4 splat(double c) { return lanes4(c); }
};

// x[i] = e^x[i] for x[i] in [-708, 709], lane-wise for Lanes4. Each step of the polynomial runs
// over all N values before the next, so that N independent chains overlap instead of one
// waiting on its own latency; every value goes through the same operations whatever N.
template <class T, std::size_t N>
[[gnu::always_inline]] inline void exp_in_range_n(T (&x)[N]) {
  using I = typename Bits<T>::type;
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0.693145751953125;  // ln 2 with trailing zero bits: n * kLn2Hi is exact
  constexpr double kLn2Lo = 1.4286068203094173e-06;
  constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits
  constexpr double kCoef[] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
                              1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,     1.0 / 120.0,
                              1.0 / 24.0,        1.0 / 6.0,        0.5,             1.0,
                              1.0};
  T r[N], p[N];
  I bits[N];
  for (std::size_t i = 0; i < N; ++i) {
    const T t = x[i] * kLog2e + kShifter;
    const T n = t - kShifter;
    bits[i] = ((std::bit_cast<I>(t) - std::bit_cast<std::int64_t>(kShifter)) + 1023) << 52;
    r[i] = (x[i] - n * kLn2Hi) - n * kLn2Lo;  // |r| <= ln 2 / 2
    p[i] = Bits<T>::splat(1.0 / 6227020800.0);
  }
  for (double c : kCoef)
    for (std::size_t i = 0; i < N; ++i) p[i] = p[i] * r[i] + c;
  for (std::size_t i = 0; i < N; ++i) x[i] = p[i] * std::bit_cast<T>(bits[i]);
}

// e^xc for xc in [-708, 709], lane-wise for Lanes4.
template <class T>
[[gnu::always_inline]] inline T exp_in_range(T xc) {
  T x[1] = {xc};
  exp_in_range_n(x);
  return x[0];
}

}  // namespace exp_detail

// The same for one value, for kernels that fuse it into their own loops (a loop vectorises
// where its translation unit assumes comparisons do not trap, as exp_batch.cpp does).
inline double exp_lane(double x) {
  const double lo = x < -708.0 ? -708.0 : x;
  const double v = exp_detail::exp_in_range(lo > 709.0 ? 709.0 : lo);
  const double low = x >= -708.0 ? v : (x != x ? x : 0.0);  // NaN stays NaN
  return x > 709.0 ? std::numeric_limits<double>::infinity() : low;
}

// exp_lane for arguments that are at most 0 or NaN (weights in log space shifted by their
// largest), where the upper bound never applies: the same bits with two selects fewer, for one
// value or four lanes. Four lanes that all lie in range (nearly always: a weight below e^-708
// of the largest is rare) skip the selects of the lower bound too.
template <class T>
[[gnu::always_inline]] inline T exp_lane_nonpositive(T x) {
  using B = exp_detail::Bits<T>;
  const auto in_range = x >= -708.0;  // false for NaN
  if constexpr (!std::is_same_v<T, double>) {
    if (in_range[0] && in_range[1] && in_range[2] && in_range[3]) return exp_detail::exp_in_range(x);
  }
  const T v = exp_detail::exp_in_range(x < -708.0 ? B::splat(-708.0) : x);
  return in_range ? v : (x != x ? x : B::splat(0.0));
}

// exp_lane_nonpositive of N blocks of four lanes in place, their polynomials interleaved when
// every lane lies in range (the same bits as one block at a time).
template <std::size_t N>
[[gnu::always_inline]] inline void exp_lanes_nonpositive_n(Lanes4 (&x)[N]) {
  auto ok = x[0] >= -708.0;  // false for NaN
  for (std::size_t i = 1; i < N; ++i) ok &= x[i] >= -708.0;
  if (ok[0] && ok[1] && ok[2] && ok[3]) {
    exp_detail::exp_in_range_n(x);
    return;
  }
  for (std::size_t i = 0; i < N; ++i) x[i] = exp_lane_nonpositive(x[i]);
}

#pragma GCC diagnostic pop

}  // namespace merova
