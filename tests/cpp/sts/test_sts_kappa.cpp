// The Poisson lasso path, the ridge and lasso kappa estimators, and the seed levels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "models/sts/poisson_lasso.hpp"
#include "models/sts/sts_kappa.hpp"

namespace merova::sts_kappa_test {
namespace {

// Small hand-checked inputs and noiseless planted counts exercise the steps from document seeds to
// fitted kappa. Seeds become sorted levels, sentiment is averaged by level, and the estimators
// turn counts by group, word and topic into a topic matrix and a sentiment matrix. The lasso path
// is also tested alone, on plain regressions. Checks use exact values where the answer is known,
// score equations or reproduced rates for ridge, and signs for the lasso, whose penalty shrinks
// coefficients.
PollBudget quiet = PollBudget::idle();

// Values are given row by row and must number rows * cols; they replace the matrix's storage
// without a size check.
Matrix matrix_of(std::size_t rows, std::size_t cols, std::vector<double> values) {
  Matrix m(rows, cols);
  m.data = std::move(values);
  return m;
}

TEST(StsPoissonLasso, PathEdgeCases) {
  EXPECT_TRUE(sts_poisson_lasso_path(Matrix(), {}, {}, 250, 0.001, quiet).empty());
  const Matrix x = matrix_of(4, 2, {1, 0.5, 1, -0.5, 1, 1.5, 1, 0.0});
  const std::vector<double> ones(4, 1.0), zeros(4, 0.0);
  // Every offset 0 and every response 1: the gradient at 0 vanishes.
  EXPECT_EQ(sts_poisson_lasso_path(x, ones, zeros, 250, 0.001, quiet), std::vector<double>(2, 0.0));
  // At zero coefficients each rate is 1, so the raw gradients are 12 for the first column and 0.5
  // * 3 + 1.5 * 8 = 13.5 for the second. The column of ones is penalised too, which is why both
  // stay at 0 under the largest penalty.
  const std::vector<double> y = {4, 1, 9, 2};
  // One penalty (lambda_max) keeps every coefficient at 0; none tried gives zeros too.
  EXPECT_EQ(sts_poisson_lasso_path(x, y, zeros, 1, 0.001, quiet), std::vector<double>(2, 0.0));
  EXPECT_EQ(sts_poisson_lasso_path(x, y, zeros, 0, 0.001, quiet), std::vector<double>(2, 0.0));
  // Two penalties: the smaller one moves the fit off zero and wins on AIC.
  const std::vector<double> two = sts_poisson_lasso_path(x, y, zeros, 2, 0.001, quiet);
  EXPECT_TRUE(two[0] != 0.0 || two[1] != 0.0);
  // A column of zeros keeps coefficient 0; non-integer responses are fine.
  const Matrix xz = matrix_of(4, 2, {1, 0, 1, 0, 1, 0, 1, 0});
  const std::vector<double> frac = {2.5, 3.25, 0.0, 2.0};
  const std::vector<double> b = sts_poisson_lasso_path(xz, frac, zeros, 100, 0.001, quiet);
  EXPECT_EQ(b[1], 0.0);
  // Without a penalty the constant's rate is the mean response, 7.75 / 4 = 1.9375, giving log
  // 1.9375 = 0.661. The zero response still counts in the divisor, and 0.02 leaves room for
  // shrinkage.
  EXPECT_NEAR(b[0], std::log((2.5 + 3.25 + 2.0) / 4.0), 0.02);
}

TEST(StsPoissonLasso, RecoversAPlantedRate) {
  // y = exp(offset + 0.7 x0 - 0.4 x1) exactly; the weakest penalty nearly recovers it.
  const std::size_t n = 30;
  Matrix x(n, 2);
  std::vector<double> y(n), off(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    x(i, 1) = std::sin(static_cast<double>(i));
    off[i] = 3.0 + 0.1 * static_cast<double>(i % 3);
    // There is no noise, so an exact solution exists and any miss comes from the penalty or from
    // convergence. For i = 0 the response is exp(3.7), about 40.4.
    y[i] = std::exp(off[i] + 0.7 * x(i, 0) - 0.4 * x(i, 1));
  }
  const std::vector<double> b = sts_poisson_lasso_path(x, y, off, 100, 0.0001, quiet);
  EXPECT_NEAR(b[0], 0.7, 1e-3);
  EXPECT_NEAR(b[1], -0.4, 1e-3);
}

TEST(StsKappa, SeedLevelsMergeWithinTolerance) {
  // Levels come out ascending while group_of_doc keeps document order. The two values near 1
  // differ by 5e-13 and share a level; the 2e-12 gap below is wide enough to keep two.
  const SeedLevels a = sts_seed_levels(std::vector<double>{1.0, -2.0, 1.0 + 5e-13, 3.0});
  EXPECT_EQ(a.values, (std::vector<double>{-2.0, 1.0, 3.0}));
  EXPECT_EQ(a.group_of_doc, (std::vector<std::size_t>{1, 0, 1, 2}));
  const SeedLevels b = sts_seed_levels(std::vector<double>{1.0 + 2e-12, 1.0});
  EXPECT_EQ(b.values.size(), 2u);
  EXPECT_EQ(b.group_of_doc, (std::vector<std::size_t>{1, 0}));
}

TEST(StsKappa, SentimentAggregates) {
  // K = 2: columns 1 and 2 of eta_mean are the sentiment components.
  const Matrix eta = matrix_of(3, 3, {0, 1, 2, 0, 3, 4, 0, 5, 6});
  // Group 1 has no documents, so its row must come out as zeros and not as 0 / 0. Group 0 averages
  // (1, 2) and (3, 4) to (2, 3).
  const std::vector<std::size_t> groups = {0, 0, 2};
  const Matrix mean = group_sentiment_mean(eta, groups, 3, 2);
  EXPECT_EQ(mean.data, (std::vector<double>{2, 3, 0, 0, 5, 6}));
  // Mass is per document and topic. Topic 0 in group 0 gives (1 * 1 + 3 * 3) / 4 = 2.5; a zero
  // total mass yields 0 even where the group has documents.
  const Matrix mass = matrix_of(3, 2, {1, 0, 3, 0, 0, 0});
  const Matrix weighted = group_sentiment_weighted_mean(eta, groups, 3, 2, mass);
  EXPECT_EQ(weighted.data, (std::vector<double>{2.5, 0, 0, 0, 0, 0}));
}

// Counts planted from kappa: c[g][v][k] = N_gk softmax-free rate exp(m_v + a_kv + x_gk b_kv).
struct Planted {
  Array3 counts;
  Matrix sentiment;
  std::vector<double> background;
};
Planted planted(std::size_t groups, std::size_t v, std::size_t k) {
  Planted p{Array3(groups, v, k), Matrix(groups, k), std::vector<double>(v, std::log(1.0 / static_cast<double>(v)))};
  // Levels are evenly spaced from -1 to 1 and the same for each topic: five groups give -1, -0.5,
  // 0, 0.5, 1. A single group takes 0.3, since the spacing formula would divide by zero.
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t t = 0; t < k; ++t) p.sentiment(g, t) = groups == 1 ? 0.3 : -1.0 + 2.0 * g / (groups - 1.0);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) {
        const double a = 0.3 * std::cos(1.0 + w + 2.0 * t), b = 0.5 * std::sin(w + 3.0 * t);
        // The rates are not normalised over words, so a group's total for a topic need not be 200.
        // Checks that rebuild a rate must therefore sum the counts for the offset.
        p.counts(g, w, t) = 200.0 * std::exp(p.background[w] + a + p.sentiment(g, t) * b);
      }
  return p;
}

TEST(StsKappa, RidgeOnOneAndTwoGroups) {
  for (std::size_t groups : {1u, 2u}) {
    SCOPED_TRACE(groups);
    const Planted p = planted(groups, 7, 3);
    const KappaEstimator ridge{KappaEstimatorKind::Ridge, 1e-3};
    const auto [kt, ks] = estimate_sts_kappa(p.counts, p.sentiment, p.background, ridge, quiet);
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t w = 0; w < 7; ++w) {
        if (groups == 1) {
          // With one level, sentiment cannot be told apart from the intercept, so its coefficient
          // must be exactly 0. The rate below can then leave out the sentiment term.
          EXPECT_EQ(ks(t, w), 0.0);
          // The intercept solves its penalised score equation.
          double total = 0.0;
          for (std::size_t u = 0; u < 7; ++u) total += p.counts(0, u, t);
          const double mu = std::exp(std::log(total) + p.background[w] + kt(t, w));
          EXPECT_NEAR(p.counts(0, w, t) - mu - 1e-3 * kt(t, w), 0.0, 1e-7);
        } else {
          // Two groups fit two parameters exactly: the fitted rates reproduce the counts.
          for (std::size_t g = 0; g < 2; ++g) {
            double total = 0.0;
            for (std::size_t u = 0; u < 7; ++u) total += p.counts(g, u, t);
            // This is the fitted model's rate with the log total as offset. The ridge penalty
            // still pulls slightly, hence a relative tolerance and not equality.
            const double mu = std::exp(std::log(total) + p.background[w] + kt(t, w) + p.sentiment(g, t) * ks(t, w));
            EXPECT_NEAR(mu / p.counts(g, w, t), 1.0, 1e-4);
          }
        }
      }
  }
}

TEST(StsKappa, LassoTracksThePlantedDirectionAndIgnoresTheTeamSize) {
  const Planted p = planted(5, 9, 2);
  const KappaEstimator lasso{KappaEstimatorKind::Lasso};
  // The last argument is the team size; results are compared bit for bit, so the work split must
  // not alter any arithmetic.
  const auto one = estimate_sts_kappa(p.counts, p.sentiment, p.background, lasso, quiet, 1);
  const auto many = estimate_sts_kappa(p.counts, p.sentiment, p.background, lasso, quiet, 4);
  EXPECT_EQ(one.first.data, many.first.data);
  EXPECT_EQ(one.second.data, many.second.data);
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t w = 0; w < 9; ++w) {
      // This must stay the same formula as b in planted(). Effects up to 0.2 are skipped because
      // shrinkage may bring them to 0, which would fail the strict sign test: for t = 0, word 1
      // (0.42) is checked and word 3 (0.07) is not.
      const double b = 0.5 * std::sin(w + 3.0 * t);
      if (std::fabs(b) > 0.2) {
        EXPECT_GT(one.second(t, w) * b, 0.0) << t << "," << w;
      }
    }
  const KappaEstimator ridge{KappaEstimatorKind::Ridge, 1e-3};
  const auto r1 = estimate_sts_kappa(p.counts, p.sentiment, p.background, ridge, quiet, 1);
  const auto r4 = estimate_sts_kappa(p.counts, p.sentiment, p.background, ridge, quiet, 4);
  EXPECT_EQ(r1.first.data, r4.first.data);
  EXPECT_EQ(r1.second.data, r4.second.data);
}

}  // namespace
}  // namespace merova::sts_kappa_test
