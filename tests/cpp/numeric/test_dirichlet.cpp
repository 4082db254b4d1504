#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numeric/dirichlet.hpp"
#include "core/numeric/special.hpp"

namespace numeric_dirichlet_test {

using namespace merova;

namespace {
using Docs = std::vector<std::vector<std::uint32_t>>;
}

TEST(DirichletFixedPoint, ClampsRunawayStepsAndStopsOnSmallChange) {
  // Counts that push c upward without bound: the first step exceeds 1e6, so the start returns.
  const std::vector<std::uint32_t> counts = {0, 1000000};
  const std::vector<std::uint32_t> lengths = {0, 1};
  EXPECT_EQ(fixed_point_symmetric_dirichlet(counts, lengths, 1.0, 5e5), 5e5);
  // Empty histograms: num = 0, the total stays.
  EXPECT_EQ(fixed_point_symmetric_dirichlet(std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{}, 3.0, 2.5), 2.5);
  // A converging case is a fixed point of the update.
  // Four documents of length 4, each split 3 + 1 over two of four topics.
  const std::vector<std::uint32_t> c2 = {0, 4, 0, 4};
  const std::vector<std::uint32_t> l2 = {0, 0, 0, 0, 4};
  const double x = fixed_point_symmetric_dirichlet(c2, l2, 4.0, 1.0);
  ASSERT_TRUE(std::isfinite(x));
  ASSERT_LT(x, 1e6);
  SparseHistogram hc = {{1, 4}, {3, 4}}, hl = {{4, 4}};
  const double again = x * digamma_histogram_sum(hc, x / 4.0) / (4.0 * digamma_histogram_sum(hl, x));
  EXPECT_NEAR(again, x, 1e-6 * x);
}

TEST(DirichletAlpha, AsymmetricStepFollowsTheFormula) {
  const Docs docs = {{0, 1, 2}, {3, 4}, {}};
  const Docs z = {{0, 0, 1}, {1, 1}, {}};
  std::vector<double> alpha = {0.5, 0.25, 0.25};  // topic 2 unused
  double alpha_sum = 1.0;
  optimize_alpha(alpha, alpha_sum, z, docs);
  const double a0 = 1.0;
  const double den = (digamma(3 + a0) - digamma(a0)) + (digamma(2 + a0) - digamma(a0)) - 1.0;
  const double n0 = (digamma(2 + 0.5) - digamma(0.5)) + 1.001;
  const double n1 = (digamma(1 + 0.25) - digamma(0.25)) + (digamma(2 + 0.25) - digamma(0.25)) + 1.001;
  EXPECT_NEAR(alpha[0], 0.5 * n0 / den, 1e-12);
  EXPECT_NEAR(alpha[1], 0.25 * n1 / den, 1e-12);
  EXPECT_NEAR(alpha[2], 0.25 * 1.001 / den, 1e-12);  // unused topic still scaled, not zeroed
  EXPECT_NEAR(alpha_sum, alpha[0] + alpha[1] + alpha[2], 1e-15);
}

TEST(DirichletAlpha, EmptyDocumentsAndTinyAlphaEdgeCases) {
  std::vector<double> alpha = {0.3, 0.7};
  double sum = 1.0;
  optimize_alpha(alpha, sum, Docs{{}, {}}, Docs{{}, {}});
  EXPECT_EQ(alpha, (std::vector<double>{0.3, 0.7}));
  optimize_symmetric_alpha(alpha, sum, Docs{{}, {}}, Docs{{}, {}});
  EXPECT_EQ(sum, 1.0);
  EXPECT_EQ(alpha, (std::vector<double>{0.5, 0.5}));
  // Never below 1e-10.
  std::vector<double> tiny = {1e-300, 1.0};
  double tsum = 1.0;
  optimize_alpha(tiny, tsum, Docs{{1, 1, 1, 1}}, Docs{{0, 1, 2, 3}});
  EXPECT_GE(tiny[0], 1e-10);
}

TEST(DirichletBeta, NoEntriesKeepsTheTotal) {
  double beta = 0.1, beta_sum = 0.4;
  const std::vector<std::vector<std::uint32_t>> rows(4);
  const std::vector<std::uint32_t> totals = {0, 0};
  optimize_beta(beta, beta_sum, rows, 1, totals, 4);
  EXPECT_EQ(beta_sum, 0.4);
  EXPECT_EQ(beta, 0.1);
  // With counts the total moves and beta = total / V.
  const std::vector<std::vector<std::uint32_t>> rows2 = {{(3u << 1) | 0, 0}, {(1u << 1) | 1}, {(2u << 1) | 1}, {}};
  const std::vector<std::uint32_t> totals2 = {3, 3};
  optimize_beta(beta, beta_sum, rows2, 1, totals2, 4);
  EXPECT_NE(beta_sum, 0.4);
  EXPECT_DOUBLE_EQ(beta, beta_sum / 4.0);
}

}  // namespace numeric_dirichlet_test
