// exp_batch: within 2 ulp of exp over the range it serves, the edges of that range, and
// runs of every length (the vector body and its remainder); exp_shifted_sum against it; the
// interleaved exponentials of several blocks of four against one value at a time.
// Lanes4 values pass by value only between the inlined helpers of exp_batch.hpp and this file.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// Blocks of four lanes whose polynomials run interleaved give the bits of exp_lane one value at a
// time, in range and when any lane of the group lies below the range or is NaN (the group then
// takes the per-block path): a lane out of range must neither spoil its neighbours nor pass
// through the polynomial unguarded.
template <std::size_t N>
void expect_blocks_match_single_values(const std::vector<double>& values) {
  Lanes4 x[N];
  for (std::size_t i = 0; i < 4 * N; ++i) x[i / 4][i % 4] = values[i % values.size()];
  exp_lanes_nonpositive_n(x);
  for (std::size_t i = 0; i < 4 * N; ++i) {
    const double got = x[i / 4][i % 4], want = exp_lane(values[i % values.size()]);
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << N << " blocks, lane " << i;
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << N << " blocks, lane " << i;
  }
}

TEST(ExpBatch, InterleavedBlocksGiveTheBitsOfOneValueAtATime) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> cases{
      {0.0, -1e-3, -0.37, -2.5, -11.0, -40.0, -300.0, -707.9},          // all in range
      {-0.5, -1.5, -800.0, -3.0, -0.25, -6.0, -7.0, -8.0, -9.0},        // one lane below the range
      {-0.5, std::nan(""), -2.0, -708.5, -inf, -0.125, -1.0, -4.0, -5.0}, // NaN, -708.5 and -inf
  };
  for (const auto& values : cases) {
    expect_blocks_match_single_values<1>(values);
    expect_blocks_match_single_values<2>(values);
    expect_blocks_match_single_values<3>(values);
    expect_blocks_match_single_values<4>(values);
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
