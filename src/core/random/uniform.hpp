// Conversions from a generator's raw 64-bit outputs to uniform numbers. Every draw of the
// library goes through these, so streams are fixed for a given generator state.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.hpp"

namespace merova {

// (x >> 11) * 2^-53: in [0, 1); exactly 0 only when the top 53 bits are zero.
template <class Rng>
inline double uniform01(Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

// (x >> 12) * 2^-52: in [0, 1) on a 52-bit grid (the draws of the UMAP layout).
template <class Rng>
inline double uniform01_52(Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 12) * 0x1.0p-52;
}

// In [low, high); draws again when rounding lands on `high`. Needs low < high with a finite
// difference: anything else could never produce a value, so it is refused instead of looping.
template <class Rng>
inline double uniform_in_range(Rng& rng, double low, double high) {
  const double span = high - low;
  ensure(low < high && std::isfinite(span), "uniform_in_range needs low < high with a finite difference");
  for (;;) {
    const double r = uniform01_52(rng) * span + low;
    if (r < high) return r;
  }
}

// Unbiased integer in [0, n) by widening multiplication with rejection. n = 0 has no valid
// result and is refused (the zone computation would be undefined).
template <class Rng>
inline std::uint64_t uniform_below(Rng& rng, std::uint64_t n) {
  ensure(n != 0, "uniform_below needs n >= 1");
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
  }
}

// x mod n for a fixed n >= 1 by widening multiplications instead of a division: with the
// 128-bit reciprocal c = ceil(2^128 / n), x mod n = ((c x mod 2^128) n) >> 128, exact for every
// 64-bit x and n.
class FixedModulus {
 public:
  explicit FixedModulus(std::uint64_t n) : n_(n), c_(n == 0 ? 0 : ~static_cast<unsigned __int128>(0) / n + 1) {
    ensure(n != 0, "FixedModulus needs n >= 1");
  }
  std::uint64_t of(std::uint64_t x) const {
    const unsigned __int128 low = c_ * x;
    const unsigned __int128 bottom = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(low)) * n_) >> 64;
    const unsigned __int128 top = (low >> 64) * n_;
    return static_cast<std::uint64_t>((top + bottom) >> 64);
  }

 private:
  std::uint64_t n_;
  unsigned __int128 c_;
};

// The draw of a collapsed-Gibbs step over unnormalised weights, given r = u * (their sum):
// the first index at which r minus the running sum (in index order) is <= 0, or the last
// index when none is (rounding, or a NaN sum). `weights` is not empty.
inline std::size_t pick_by_subtraction(std::span<const double> weights, double r) {
  for (std::size_t i = 0; i < weights.size(); ++i) {
    r -= weights[i];
    if (r <= 0.0) return i;
  }
  return weights.size() - 1;
}

// The same draw with a strict test: the first index at which r minus the running sum is < 0,
// or the last index when none before it is. `weights` is not empty.
inline std::size_t pick_by_subtraction_strict(std::span<const double> weights, double r) {
  for (std::size_t i = 0; i + 1 < weights.size(); ++i) {
    r -= weights[i];
    if (r < 0.0) return i;
  }
  return weights.size() - 1;
}

// The draw over running sums already formed (the last one the total): the first index whose
// sum is >= u times the total, or the last index when none is (a NaN total). Not empty.
inline std::size_t pick_by_cumulative(std::span<const double> cumulative, double u) {
  const double target = u * cumulative.back();
  for (std::size_t i = 0; i < cumulative.size(); ++i)
    if (cumulative[i] >= target) return i;
  return cumulative.size() - 1;
}

// The draw over the positive weights alone, given target = u * (their sum): the first index at
// which their running sum in index order exceeds the target (strictly), or the last positive
// index when none does (0 when none is positive).
inline std::size_t pick_by_positive_sum(std::span<const double> weights, double target) {
  double sum = 0.0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!(weights[i] > 0.0)) continue;
    last = i;
    sum += weights[i];
    if (sum > target) return i;
  }
  return last;
}

// x truncated toward zero as an unsigned 64-bit integer, saturating: 0 for x <= 0 (and NaN),
// the largest value from 2^64 on.
inline std::uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  return x >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(x);
}

// floor(u * n) of one uniform u = uniform01(rng), converted with saturation and taken modulo n:
// the uniform index of the samplers that draw a topic from one real (u * n may round up to n).
template <class Rng>
inline std::uint64_t uniform_index_scaled(Rng& rng, std::uint64_t n) {
  ensure(n != 0, "uniform_index_scaled needs n >= 1");
  return saturating_u64(uniform01(rng) * static_cast<double>(n)) % n;
}

}  // namespace merova
