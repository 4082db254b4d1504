// The tie rules of the hand-written draws over unnormalised weights: where r lands exactly on
// a running sum, on zero weights, or past the total.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <vector>

#include "core/random/uniform.hpp"

namespace random_draw_rules_test {

using namespace merova;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DrawCase {
  std::vector<double> weights;
  double r;              // the subtracted amount (u * total), or u for the cumulative draw
  std::size_t at_most;   // pick_by_subtraction: r - running <= 0
  std::size_t below;     // pick_by_subtraction_strict: r - running < 0
  std::size_t positive;  // pick_by_positive_sum: running sum of positives > r
};

void PrintTo(const DrawCase& c, std::ostream* os) {
  *os << c.weights.size() << " weights, r = " << c.r;
}

class DrawRules : public ::testing::TestWithParam<DrawCase> {};

INSTANTIATE_TEST_SUITE_P(
    Ties, DrawRules,
    ::testing::Values(
        // r equal to the first running sum: <= stops there, < and > go on.
        DrawCase{{1.0, 2.0, 3.0}, 1.0, 0, 1, 1},
        // r = 0: <= takes the first index even at weight 0; the positive-only sum skips zeros.
        DrawCase{{0.0, 2.0, 3.0}, 0.0, 0, 1, 1},
        // r inside the second weight.
        DrawCase{{1.0, 2.0, 3.0}, 2.5, 1, 1, 1},
        // r equal to the total: <= stops at the last, the strict rules fall back to the last.
        DrawCase{{1.0, 2.0, 3.0}, 6.0, 2, 2, 2},
        // r past the total and a trailing zero: fallbacks are the last index, or the last
        // positive one.
        DrawCase{{1.0, 2.0, 0.0}, 7.0, 2, 2, 1},
        // NaN r never passes a test.
        DrawCase{{1.0, 2.0, 3.0}, kNaN, 2, 2, 2},
        // No positive weight.
        DrawCase{{0.0, -1.0}, 0.5, 1, 1, 0}));

TEST_P(DrawRules, EachRuleResolvesTiesItsOwnWay) {
  const DrawCase c = GetParam();
  EXPECT_EQ(pick_by_subtraction(c.weights, c.r), c.at_most);
  EXPECT_EQ(pick_by_subtraction_strict(c.weights, c.r), c.below);
  EXPECT_EQ(pick_by_positive_sum(c.weights, c.r), c.positive);
}

TEST(DrawRules, CumulativeDrawTakesTheFirstSumReachingTheTarget) {
  const std::vector<double> cumulative = {1.0, 1.0, 3.0, 6.0};  // a zero weight at index 1
  EXPECT_EQ(pick_by_cumulative(cumulative, 0.0), 0u);
  EXPECT_EQ(pick_by_cumulative(cumulative, 1.0 / 3.0), 2u);  // target 2: past the zero weight
  EXPECT_EQ(pick_by_cumulative(cumulative, 0.5), 2u);
  EXPECT_EQ(pick_by_cumulative(cumulative, 1.0), 3u);
  EXPECT_EQ(pick_by_cumulative(std::vector<double>{1.0, kNaN}, 0.5), 1u);
}

}  // namespace

}  // namespace random_draw_rules_test
