// Gamma (Marsaglia-Tsang) and standard normal (Box-Muller, cosine branch) variates, and the
// linear walk of discrete draws.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/base/error.hpp"
#include "core/random/chacha.hpp"
#include "core/random/pcg.hpp"
#include "core/random/uniform.hpp"

namespace merova {

inline constexpr double kTwoPi = 6.283185307179586;

// The discrete draw of the collapsed-Gibbs samplers: subtracts weights[0], weights[1], ... from
// `target` (a uniform times their sum) and answers the first index where it is <= 0, or n - 1
// when rounding leaves it above 0 (n >= 1).
inline std::size_t linear_walk(const double* weights, std::size_t n, double target) {
  for (std::size_t i = 0; i < n; ++i) {
    target -= weights[i];
    if (target <= 0.0) return i;
  }
  return n - 1;
}

// The same index as linear_walk(weights, n, u x total) with total the weights summed in index
// order, for n >= 1 non-negative weights, found with short dependency chains: sums of blocks of
// eight, the block whose prefix sum passes u x (their total), then the weight inside it. Every
// prefix sum either way is within (n + 1) eps of the exact one (eps = 2^-53), and the walk's
// remainder falls monotonically, so a crossing that clears both neighbouring prefix sums by
// (8 n + 16) eps x total is the walk's answer. Otherwise (vanishingly rare), or for weights that
// are not finite or whose total lies outside [2^-900, 2^900], the sum and walk run as written.
// `blocks` holds (n + 7) / 8 values.
inline std::size_t walk_by_blocks(const double* w, std::size_t n, double u, double* blocks) {
  const std::size_t nb = (n + 7) / 8;
  double total = 0.0;
  for (std::size_t j = 0; j < nb; ++j) {
    const std::size_t b = 8 * j;
    double s;
    if (b + 8 <= n) {
      s = ((w[b] + w[b + 1]) + (w[b + 2] + w[b + 3])) + ((w[b + 4] + w[b + 5]) + (w[b + 6] + w[b + 7]));
    } else {
      s = 0.0;
      for (std::size_t i = b; i < n; ++i) s += w[i];
    }
    blocks[j] = s;
    total += s;
  }
  if (total >= 0x1p-900 && total <= 0x1p900) {
    const double target = u * total;
    double before = 0.0;
    std::size_t j = 0;
    for (; j < nb; ++j) {
      const double next = before + blocks[j];
      if (next >= target) break;
      before = next;
    }
    if (j < nb) {
      const double margin = total * (8.0 * static_cast<double>(n) + 16.0) * 0x1p-53;
      const std::size_t end = std::min(n, 8 * j + 8);
      for (std::size_t i = 8 * j; i < end; ++i) {
        const double after = before + w[i];
        if (after >= target) {
          if ((i == 0 || target - before > margin) && (i + 1 == n || after - target > margin)) return i;
          break;
        }
        before = after;
      }
    }
  }
  double exact = 0.0;
  for (std::size_t i = 0; i < n; ++i) exact += w[i];
  return linear_walk(w, n, u * exact);
}

// Gamma(shape, 1). Shape < 1 boosts a Gamma(shape + 1) draw by u^(1/shape), which consumes
// one extra uniform after all draws of the boosted variate. A shape that is not > 0 (or is
// NaN) has no gamma law and would recurse without end for -inf; it is refused.
template <class Rng>
double sample_gamma(double shape, Rng& rng) {
  ensure(shape > 0.0, "gamma shape must be > 0");
  if (shape < 1.0) {
    const double g = sample_gamma(shape + 1.0, rng);
    const double u = uniform01(rng);
    return g * std::pow(std::fmax(u, 1e-300), 1.0 / shape);
  }
  const double d = shape - 0.3333333333333333;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double u1 = std::fmax(uniform01(rng), 1e-300);
    const double u2 = uniform01(rng);
    const double z = std::cos(kTwoPi * u2) * std::sqrt(-2.0 * std::log(u1));
    const double t = 1.0 + c * z;
    const double v = t * t * t;
    if (v <= 0.0) continue;
    const double u3 = uniform01(rng);
    if (1.0 - 0.0331 * (z * z * z * z) > u3) return d * v;
    if (std::log(u3) < 0.5 * (z * z) + d * ((1.0 - v) + std::log(v))) return d * v;
  }
}

inline double sample_gamma_pcg(double shape, MultiplicativePcg128& rng) { return sample_gamma(shape, rng); }
inline double sample_gamma_chacha(double shape, ChaCha8& rng) { return sample_gamma(shape, rng); }

// Standard normal from two fresh uniforms; u1 is floored at 1e-12, so |z| <= about 7.43.
template <class Rng>
inline double sample_normal(Rng& rng) {
  const double u1 = std::fmax(uniform01(rng), 1e-12);
  const double u2 = uniform01(rng);
  return std::cos(kTwoPi * u2) * std::sqrt(-2.0 * std::log(u1));
}

inline double sample_normal_chacha(ChaCha8& rng) { return sample_normal(rng); }

}  // namespace merova
