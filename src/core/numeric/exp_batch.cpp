// Floating-point comparisons are assumed not to trap (they never do here), so the range
// selects below become lane-wise blends and the loop vectorises; no result changes.
#pragma GCC optimize("no-trapping-math")

#include "core/numeric/exp_batch.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace merova {

namespace {

inline double exp_one(double x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0.693145751953125;  // ln 2 with trailing zero bits: n * kLn2Hi is exact
  constexpr double kLn2Lo = 1.4286068203094173e-06;
  constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits
  const double lo = x < -708.0 ? -708.0 : x;
  const double xc = lo > 709.0 ? 709.0 : lo;
  const double t = xc * kLog2e + kShifter;
  const double n = t - kShifter;
  const std::int64_t bits = ((std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(kShifter)) + 1023) << 52;
  const double r = (xc - n * kLn2Hi) - n * kLn2Lo;  // |r| <= ln 2 / 2
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const double v = p * std::bit_cast<double>(bits);
  const double low = x >= -708.0 ? v : (x != x ? x : 0.0);  // NaN stays NaN
  return x > 709.0 ? std::numeric_limits<double>::infinity() : low;
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void exp_batch(std::span<double> x) {
  double* v = x.data();
  for (std::size_t i = 0; i < x.size(); ++i) v[i] = exp_one(v[i]);
}

}  // namespace merova
