#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/numeric/logistic.hpp"

namespace numeric_logistic_test {

using namespace merova;

// ln sigma(x) stays finite and accurate at both tails, where ln(1 / (1 + exp(-x))) taken directly
// overflows to -inf (x far below 0) or rounds to 0 before its last digits (x far above 0).
TEST(LogLogistic, AccurateAtBothTails) {
  struct Row {
    double x, expected;
  };
  const Row rows[] = {
      {0.0, -std::log(2.0)},
      {1.0, -std::log1p(std::exp(-1.0))},
      {-1.0, -1.0 - std::log1p(std::exp(-1.0))},
      {40.0, -std::exp(-40.0)},
      {-40.0, -40.0 - std::exp(-40.0)},
      {-800.0, -800.0},
      {800.0, 0.0},
  };
  for (const Row& r : rows) {
    const double got = log_logistic(r.x);
    EXPECT_TRUE(std::isfinite(got)) << r.x;
    EXPECT_NEAR(got, r.expected, 1e-15 * std::max(1.0, std::fabs(r.expected))) << r.x;
    // The two tails are one function: ln sigma(x) - ln sigma(-x) = x.
    EXPECT_NEAR(got - log_logistic(-r.x), r.x, 1e-12 * std::max(1.0, std::fabs(r.x))) << r.x;
  }
  EXPECT_LT(log_logistic(40.0), 0.0);  // not rounded to 0 where the direct form would be
}

}  // namespace numeric_logistic_test
