// Gamma (Marsaglia-Tsang) and standard normal (Box-Muller, cosine branch) variates.
#pragma once

#include <cmath>

#include "core/base/error.hpp"
#include "core/random/chacha.hpp"
#include "core/random/pcg.hpp"
#include "core/random/uniform.hpp"

namespace merova {

inline constexpr double kTwoPi = 6.283185307179586;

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

// Smallest positive normal double, 2^-1022: the floor that only keeps the logarithm finite.
inline constexpr double kSmallestNormal = 0x1.0p-1022;

// Standard normal from two fresh uniforms. u1 is floored at `u1_floor`: the default 1e-12
// bounds |z| by about 7.43; kSmallestNormal lets the tail reach about 37.6.
template <class Rng>
inline double sample_normal(Rng& rng, double u1_floor = 1e-12) {
  const double u1 = std::fmax(uniform01(rng), u1_floor);
  const double u2 = uniform01(rng);
  return std::cos(kTwoPi * u2) * std::sqrt(-2.0 * std::log(u1));
}

inline double sample_normal_chacha(ChaCha8& rng) { return sample_normal(rng); }

// Standard normals into `out`, two per pair of uniforms (u1, u2): r = sqrt(-2 ln max(u1, 1e-15)),
// positions 2j and 2j + 1 get r cos(2 pi u2) and r sin(2 pi u2). For an odd length the last
// sine is drawn but not stored.
template <class Rng>
inline void fill_normal_pairs(Rng& rng, std::span<double> out) {
  for (std::size_t j = 0; j < out.size(); j += 2) {
    const double u1 = uniform01(rng);
    const double u2 = uniform01(rng);
    const double r = std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-15)));
    const double angle = kTwoPi * u2;
    out[j] = r * std::cos(angle);
    if (j + 1 < out.size()) out[j + 1] = r * std::sin(angle);
  }
}

}  // namespace merova
