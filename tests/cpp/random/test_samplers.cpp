// Variate samplers: exact streams (expected values from the independent Python reference
// described in test_generators.cpp, running the same draw sequence), draw accounting, and
// sample moments against the distributions' means and variances.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace random_samplers_test {

using namespace merova;

TEST(Samplers, KnownStreams) {
  MultiplicativePcg128 p = seed_rng_from_u64<MultiplicativePcg128>(7);
  EXPECT_DOUBLE_EQ(sample_gamma_pcg(0.5, p), 0.4048791945524315);
  EXPECT_DOUBLE_EQ(sample_gamma_pcg(1.0, p), 0.9589177960110882);
  EXPECT_DOUBLE_EQ(sample_gamma_pcg(2.5, p), 3.1542129912589987);
  EXPECT_DOUBLE_EQ(sample_gamma_pcg(30.0, p), 27.477516180607967);

  ChaCha8 c = seed_rng_from_u64<ChaCha8>(7);
  EXPECT_DOUBLE_EQ(sample_gamma_chacha(0.5, c), 1.3296616631134757);
  EXPECT_DOUBLE_EQ(sample_gamma_chacha(1.0, c), 0.2688156411070864);
  EXPECT_DOUBLE_EQ(sample_gamma_chacha(2.5, c), 1.658319691826198);
  EXPECT_DOUBLE_EQ(sample_gamma_chacha(30.0, c), 22.950803556461477);

  ChaCha8 n = seed_rng_from_u64<ChaCha8>(99);
  const double normals[4] = {0.5567014835423826, 0.241253325776433, -0.26005203347617145, -1.0295620647451116};
  for (double e : normals) EXPECT_DOUBLE_EQ(sample_normal_chacha(n), e);
}

TEST(Samplers, ShapeBelowOneUsesOneMoreUniform) {
  for (std::uint64_t seed : {1ull, 2ull, 3ull, 11ull}) {
    MultiplicativePcg128 a = seed_rng_from_u64<MultiplicativePcg128>(seed);
    MultiplicativePcg128 b = a;
    const double boosted = sample_gamma_pcg(1.5, a);
    const double u = uniform01(a);
    const double g = sample_gamma_pcg(0.5, b);
    EXPECT_EQ(g, boosted * std::pow(std::fmax(u, 1e-300), 2.0));
    EXPECT_TRUE(a.state() == b.state());  // same number of draws
  }
  // Normal: exactly two draws per call.
  ChaCha8 c = seed_rng_from_u64<ChaCha8>(5), d = c;
  sample_normal_chacha(c);
  d.next_u64();
  d.next_u64();
  EXPECT_EQ(c.next_u64(), d.next_u64());
}

TEST(Samplers, Moments) {
  constexpr int kN = 200000;
  for (double shape : {0.1, 0.5, 1.0, 3.7, 50.0}) {
    MultiplicativePcg128 p = seed_rng_from_u64<MultiplicativePcg128>(123);
    ChaCha8 c = seed_rng_from_u64<ChaCha8>(321);
    double sp = 0, sp2 = 0, sc = 0, sc2 = 0;
    for (int i = 0; i < kN; ++i) {
      const double x = sample_gamma_pcg(shape, p), y = sample_gamma_chacha(shape, c);
      ASSERT_TRUE(x >= 0 && std::isfinite(x));
      sp += x; sp2 += x * x; sc += y; sc2 += y * y;
    }
    // Gamma(k, 1): mean k, variance k; allow 5 standard errors.
    const double se_mean = std::sqrt(shape / kN);
    for (auto [s, s2] : {std::pair{sp, sp2}, std::pair{sc, sc2}}) {
      const double mean = s / kN, var = s2 / kN - mean * mean;
      EXPECT_NEAR(mean, shape, 5 * se_mean) << shape;
      EXPECT_NEAR(var / shape, 1.0, 0.05 + 5 * std::sqrt((6.0 / shape + 2.0) / kN)) << shape;
    }
  }
  ChaCha8 c = seed_rng_from_u64<ChaCha8>(2024);
  double s = 0, s2 = 0, s4 = 0, worst = 0;
  for (int i = 0; i < kN; ++i) {
    const double z = sample_normal_chacha(c);
    s += z; s2 += z * z; s4 += z * z * z * z; worst = std::fmax(worst, std::fabs(z));
  }
  EXPECT_NEAR(s / kN, 0.0, 5 / std::sqrt(double(kN)));
  EXPECT_NEAR(s2 / kN, 1.0, 5 * std::sqrt(2.0 / kN));
  EXPECT_NEAR(s4 / kN, 3.0, 5 * std::sqrt(96.0 / kN));
  EXPECT_LE(worst, std::sqrt(-2.0 * std::log(1e-12)));
}

TEST(Samplers, ShapeEdges) {
  ChaCha8 c = seed_rng_from_u64<ChaCha8>(3);
  // Shape 1: d = 2/3, c = 1/sqrt(6): first accepted value is d * v, so it lies in (0, inf).
  EXPECT_GT(sample_gamma_chacha(1.0, c), 0.0);
  EXPECT_TRUE(std::isfinite(sample_gamma_chacha(1e-12, c)));
  // Shapes with no gamma law are refused rather than recursing forever.
  EXPECT_THROW(sample_gamma_chacha(0.0, c), InternalError);
  EXPECT_THROW(sample_gamma_chacha(-1.0, c), InternalError);
  EXPECT_THROW(sample_gamma_chacha(-INFINITY, c), InternalError);
  EXPECT_THROW(sample_gamma_chacha(NAN, c), InternalError);
}

}  // namespace random_samplers_test
