// exp_batch: within 2 ulp of exp over the range it serves, the edges of that range, and
// runs of every length (the vector body and its remainder); exp_shifted_sum against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/numeric/exp_batch.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova::numeric_exp_batch_test {
namespace {

// Distance in units in the last place between two positive finite doubles.
std::int64_t ulps(double a, double b) {
  std::int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x > y ? x - y : y - x;
}

TEST(ExpBatch, WithinTwoUlpOfExp) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  std::vector<double> x(4099);
  for (double scale : {1.0, 40.0, 700.0}) {
    for (double& v : x) v = (uniform01(rng) * 2.0 - 1.0) * scale;
    std::vector<double> y = x;
    exp_batch(y);
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] >= -708.0) {
        EXPECT_LE(ulps(y[i], std::exp(x[i])), 2) << x[i];
      }
  }
  std::vector<double> exact{0.0, -0.0, 1.0, -1.0, std::log(2.0)};
  exp_batch(exact);
  EXPECT_EQ(exact[0], 1.0);
  EXPECT_EQ(exact[1], 1.0);
  EXPECT_LE(ulps(exact[2], std::exp(1.0)), 1);
  EXPECT_LE(ulps(exact[3], std::exp(-1.0)), 1);
  EXPECT_LE(ulps(exact[4], 2.0), 1);
}

TEST(ExpBatch, EdgesAndEveryLength) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> edge{-inf, -800.0, -708.5, inf, 800.0, std::nan("")};
  exp_batch(edge);
  EXPECT_EQ(edge[0], 0.0);
  EXPECT_EQ(edge[1], 0.0);
  EXPECT_FALSE(std::signbit(edge[1]));
  EXPECT_EQ(edge[2], 0.0);
  EXPECT_EQ(edge[3], inf);
  EXPECT_EQ(edge[4], inf);
  EXPECT_TRUE(std::isnan(edge[5]));
  for (std::size_t n = 0; n < 19; ++n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = -0.37 * static_cast<double>(i);
    std::vector<double> y = x;
    exp_batch(y);
    for (std::size_t i = 0; i < n; ++i) EXPECT_LE(ulps(y[i], std::exp(x[i])), 2) << n << " " << i;
  }
}

TEST(ExpBatch, ShiftedSumGivesExpBatchOfTheDifferencesAndTheirInOrderSum) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(9);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 1000u}) {
    std::vector<double> x(n);
    for (double& v : x) v = uniform01(rng) * 60.0 - 50.0;
    const double shift = n == 0 ? 0.0 : *std::max_element(x.begin(), x.end());
    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = x[i] - shift;
    exp_batch(want);
    double total = 0.0;
    for (double w : want) total += w;
    EXPECT_EQ(exp_shifted_sum(x, shift), total) << n;
    EXPECT_EQ(x, want) << n;
  }
}

}  // namespace
}  // namespace merova::numeric_exp_batch_test
