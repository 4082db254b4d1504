// The covariate prior: prior rows and their clamp, the objective against finite differences,
// the refit's edge cases, the information matrix and the standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/dmr/covariate_prior.hpp"

namespace merova::dmr_covariate_prior_test {
namespace {

// Fills the matrix row by row: element (r, c) comes from v[r * cols + c]. The assignment replaces
// the storage the constructor made and nothing checks the length, so v must hold exactly rows *
// cols values.
Matrix matrix(std::size_t rows, std::size_t cols, std::vector<double> v) {
  Matrix m(rows, cols);
  m.data = std::move(v);
  return m;
}

// D documents with an intercept and one continuous covariate, counts drawn from a
// Dirichlet-multinomial whose prior follows `lambda` (K x 2).
struct Fixture {
  // `lambda` holds starting weights, each row equal to `mean`; it is not the planted matrix passed
  // to drawn(), which the caller keeps.
  Matrix design, counts, lambda;
  std::vector<double> mean;
};

// Gives each document `len` tokens. The topic weights are independent gamma draws with shapes
// exp(lambda_t . x); dividing them by their sum would give a Dirichlet draw, but the division is
// skipped and the uniform number is scaled by the sum instead.
Fixture drawn(std::size_t docs, std::size_t len, const Matrix& lambda, std::uint64_t seed = 3) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  const std::size_t k = lambda.rows;
  Fixture f;
  f.design = Matrix(docs, 2);
  f.counts = Matrix(docs, k);
  std::vector<double> theta(k);
  for (std::size_t d = 0; d < docs; ++d) {
    const double x = uniform01(rng) * 2.0 - 1.0;
    f.design(d, 0) = 1.0;
    f.design(d, 1) = x;
    double sum = 0.0;
    // With a very small shape a gamma draw can underflow to 0. The added 1e-300 keeps each weight,
    // and so the sum, above zero without changing any draw of ordinary size.
    for (std::size_t t = 0; t < k; ++t)
      sum += (theta[t] = sample_gamma(std::exp(lambda(t, 0) + lambda(t, 1) * x), rng) + 1e-300);
    for (std::size_t i = 0; i < len; ++i) {
      // Inverse-CDF draw on unnormalised weights. With theta = {2, 1, 1} and u = 2.5, taking off 2
      // leaves 0.5, so t becomes 1; taking off 1 leaves -0.5, so the loop stops at topic 1. The
      // bound t + 1 < k lets the last topic absorb rounding error.
      double u = uniform01(rng) * sum;
      std::size_t t = 0;
      while (t + 1 < k && (u -= theta[t]) > 0) ++t;
      f.counts(d, t) += 1.0;
    }
  }
  // Start at the prior mean: an intercept of log(0.5) and a zero slope, hence a prior weight of
  // 0.5 for each topic whatever the covariate.
  f.lambda = Matrix(k, 2);
  f.mean = {std::log(0.5), 0.0};
  for (std::size_t t = 0; t < k; ++t) f.lambda(t, 0) = f.mean[0];
  return f;
}

TEST(CovariatePrior, SeriesMatchKnownValues) {
  // The series stop at x >= 6 with a truncation error near 1/(240 x^8): about 3e-9.
  EXPECT_NEAR(dmr_digamma(1.0), -0.5772156649015329, 5e-9);
  EXPECT_NEAR(dmr_digamma(0.5), -1.9635100260214235, 5e-9);
  // At x = 30 the same error term is about 6e-15, which is why this tolerance can be much tighter
  // than the ones for small arguments.
  EXPECT_NEAR(dmr_digamma(30.0), 3.3844381326855246, 1e-13);
  EXPECT_NEAR(dmr_trigamma(1.0), 1.6449340668482264, 5e-9);
  EXPECT_NEAR(dmr_trigamma(0.25), 17.197329154457496, 5e-9);
  // Arguments outside the domain, and NaN itself, must come back as NaN instead of a plausible
  // number.
  EXPECT_TRUE(std::isnan(dmr_digamma(-1.0)));
  EXPECT_TRUE(std::isnan(dmr_trigamma(std::nan(""))));
  // exp(-500) is the smallest weight the clamp lets through when epsilon is 0. Digamma behaves
  // like -1/x there, about -1.4e217, which a double still holds.
  EXPECT_TRUE(std::isfinite(dmr_digamma(std::exp(-500.0))));
}

TEST(CovariatePrior, PriorRowsClampTheExponentAndAddTheOffset) {
  // Topics 0 and 1 have exponents of 800 and -800, beyond the clamp at 500 either way; exp(800)
  // would overflow to infinity. Topic 2 stays inside it: 0.5 + 2 * 0 + 1 = 1.5 for the first
  // document and 0.5 + 2 * 1.5 - 1 = 2.5 for the second, the last term being the offset.
  const Matrix lambda = matrix(3, 2, {800.0, 0.0, -800.0, 0.0, 0.5, 2.0});
  const Matrix design = matrix(2, 2, {1.0, 0.0, 1.0, 1.5});
  const Matrix offset = matrix(2, 3, {0.0, 0.0, 1.0, 0.0, 0.0, -1.0});
  const double eps = 1e-3;
  const Matrix a = dmr_doc_alpha(lambda, design, DmrPrior{{}, 1.0, eps, &offset});
  ASSERT_EQ(a.rows, 2u);
  ASSERT_EQ(a.cols, 3u);
  EXPECT_EQ(a(0, 0), std::exp(500.0) + eps);
  EXPECT_EQ(a(0, 1), std::exp(-500.0) + eps);
  EXPECT_DOUBLE_EQ(a(0, 2), std::exp(1.5) + eps);
  EXPECT_DOUBLE_EQ(a(1, 2), std::exp(0.5 + 3.0 - 1.0) + eps);
  // A design row narrower than lambda uses the columns it has (the intercept alone here).
  const Matrix narrow = matrix(1, 1, {1.0});
  EXPECT_DOUBLE_EQ(dmr_doc_alpha(lambda, narrow, DmrPrior{{}, 1.0, 0.0})(0, 2), std::exp(0.5));
  // epsilon 0 at the lower clamp stays positive and every term finite.
  const Matrix counts = matrix(2, 3, {0.0, 3.0, 1.0, 2.0, 0.0, 1.0});
  const std::vector<double> mean{0.0, 0.0};
  const DmrObjective o = dmr_objective(lambda, design, counts, DmrPrior{mean, 1.0, 0.0, nullptr});
  EXPECT_TRUE(std::isfinite(o.value));
}

// Compares each gradient entry with a central difference of the objective, once without and once
// with an offset. The test point differs from both the planted weights and the prior mean, so
// likelihood and prior both contribute to the slope.
TEST(CovariatePrior, GradientMatchesFiniteDifferences) {
  const Matrix planted = matrix(3, 2, {0.2, 1.0, -0.3, -1.0, -1.0, 0.0});
  Fixture f = drawn(40, 25, planted);
  for (std::size_t d = 0; d < 5; ++d)
    for (std::size_t t = 0; t < 3; ++t) f.counts(d, t) = 0.0;  // a few empty documents
  Matrix offset(40, 3);
  // The offsets cycle through -0.3 to 0.3 in steps of 0.1. The period 7 shares no factor with the
  // 3 columns, so each topic meets all seven values.
  for (std::size_t i = 0; i < offset.data.size(); ++i) offset.data[i] = 0.1 * static_cast<double>(i % 7) - 0.3;
  Matrix lambda = matrix(3, 2, {0.1, 0.4, -0.2, -0.5, -0.7, 0.3});
  for (const Matrix* off : {static_cast<const Matrix*>(nullptr), static_cast<const Matrix*>(&offset)}) {
    const DmrPrior prior{f.mean, 2.0, 1e-4, off};
    const DmrObjective o = dmr_objective(lambda, f.design, f.counts, prior);
    // Exact equality on purpose: the value-only function must agree to the last bit with the one
    // that also computes the gradient.
    EXPECT_EQ(o.value, dmr_objective_value(lambda, f.design, f.counts, prior));
    for (std::size_t i = 0; i < lambda.data.size(); ++i) {
      const double h = 1e-6;
      Matrix up = lambda, down = lambda;
      up.data[i] += h;
      down.data[i] -= h;
      const double numeric = (dmr_objective_value(up, f.design, f.counts, prior) -
                              dmr_objective_value(down, f.design, f.counts, prior)) /
                             (2 * h);
      // The bound is relative for large entries and absolute for entries near zero, where a purely
      // relative one would demand more than differencing can deliver.
      EXPECT_NEAR(o.gradient.data[i], numeric, 1e-4 * (1.0 + std::fabs(numeric))) << "entry " << i;
    }
  }
}

// A document without tokens has likelihood 1 under any prior row, so only the Gaussian term is
// left. With lambda at its mean, that term and its gradient are exactly zero.
TEST(CovariatePrior, EmptyDocumentsLeaveTheGaussianPriorAlone) {
  const Matrix design = matrix(3, 2, {1.0, 0.5, 1.0, -2.0, 1.0, 0.0});
  const Matrix counts(3, 2);
  const std::vector<double> mean{std::log(0.1), 0.0};
  const DmrPrior prior{mean, 2.5, 1e-10, nullptr};
  Matrix lambda = matrix(2, 2, {mean[0], 0.0, mean[0], 0.0});
  const DmrObjective o = dmr_objective(lambda, design, counts, prior);
  EXPECT_EQ(o.value, 0.0);
  for (double g : o.gradient.data) EXPECT_EQ(g, 0.0);
  const Matrix before = lambda;
  // A zero gradient at the start counts as convergence, and lambda must come back untouched.
  EXPECT_TRUE(optimize_dmr_lambda(lambda, design, counts, prior, 20, true));
  EXPECT_EQ(lambda, before);
  const auto se = dmr_lambda_standard_errors(lambda, design, counts, prior);
  ASSERT_TRUE(se.has_value());
  // The curvature is then 1 / 2.5 for each weight with no coupling between weights, so each
  // standard error is the prior's own, sqrt(2.5).
  for (double s : se->data) EXPECT_DOUBLE_EQ(s, std::sqrt(2.5));
}

TEST(CovariatePrior, RefitEdgeCases) {
  const Matrix planted = matrix(2, 2, {0.5, 1.5, -0.5, -1.5});
  Fixture f = drawn(60, 30, planted);
  const DmrPrior prior{f.mean, 1.0, 1e-10, nullptr};
  const Matrix start = f.lambda;

  Matrix lambda = start;
  // With no iterations allowed the refit reports that it has not converged, even though it changed
  // nothing.
  EXPECT_FALSE(optimize_dmr_lambda(lambda, f.design, f.counts, prior, 0, true));
  EXPECT_EQ(lambda, start);

  // One capped step: at most one unit along the steepest descent, never converged.
  lambda = start;
  EXPECT_FALSE(optimize_dmr_lambda(lambda, f.design, f.counts, prior, 1, true));
  double moved = 0.0;
  for (std::size_t i = 0; i < lambda.data.size(); ++i) moved += std::pow(lambda.data[i] - start.data[i], 2);
  EXPECT_GT(moved, 0.0);
  EXPECT_LE(std::sqrt(moved), 1.0 + 1e-12);

  // Enough iterations converge, raise the posterior and find the planted slopes' signs.
  lambda = start;
  EXPECT_TRUE(optimize_dmr_lambda(lambda, f.design, f.counts, prior, 200, true));
  EXPECT_GT(dmr_objective_value(lambda, f.design, f.counts, prior),
            dmr_objective_value(start, f.design, f.counts, prior));
  // The planted slopes differ by 1.5 - (-1.5) = 3. The Gaussian prior shrinks the estimates
  // towards 0 and the sample is small, so half that gap is enough.
  EXPECT_GT(lambda(0, 1) - lambda(1, 1), 1.5);
  // At the optimum the gradient is a small fraction of the starting one.
  auto norm = [&](const Matrix& at) {
    double s = 0.0;
    for (double g : dmr_objective(at, f.design, f.counts, prior).gradient.data) s += g * g;
    return std::sqrt(s);
  };
  EXPECT_LT(norm(lambda), 1e-2 * norm(start));
}

TEST(CovariatePrior, StandardErrorsInvertTheCurvature) {
  // K * P = 1: the single standard error is 1 / sqrt(-L'').
  const Matrix design = matrix(4, 1, {1.0, 1.0, 1.0, 1.0});
  const Matrix counts = matrix(4, 1, {3.0, 0.0, 5.0, 1.0});
  const std::vector<double> mean{0.0};
  const DmrPrior prior{mean, 0.5, 1e-10, nullptr};
  Matrix lambda = matrix(1, 1, {0.3});
  const double h = 1e-4;
  Matrix up = lambda, down = lambda;
  up.data[0] += h;
  down.data[0] -= h;
  // Second central difference of the objective. Rounding error is divided by h * h, so h is 1e-4
  // here and not the 1e-6 used for first derivatives.
  const double second = (dmr_objective_value(up, design, counts, prior) - 2 * dmr_objective_value(lambda, design, counts, prior) +
                         dmr_objective_value(down, design, counts, prior)) /
                        (h * h);
  const auto se = dmr_lambda_standard_errors(lambda, design, counts, prior);
  ASSERT_TRUE(se.has_value());
  EXPECT_NEAR(se->data[0], 1.0 / std::sqrt(-second), 1e-4);

  // The full information matrix against finite differences of the gradient.
  const Matrix planted = matrix(3, 2, {0.2, 1.0, -0.3, -1.0, -1.0, 0.0});
  Fixture f = drawn(30, 20, planted, 5);
  const DmrPrior p2{f.mean, 1.0, 1e-6, nullptr};
  Matrix l2 = matrix(3, 2, {0.1, 0.4, -0.2, -0.5, -0.7, 0.3});
  // The result is already the inverse of the information matrix, stored row by row as n x n.
  // Parameters follow the order of lambda.data: topic t, column f is index t * 2 + f, hence n = 3
  // * 2 = 6.
  const std::vector<double> inverse = dmr_lambda_hessian(l2, f.design, f.counts, p2);
  const std::size_t n = 6;
  std::vector<double> info(n * n);
  for (std::size_t j = 0; j < n; ++j) {
    Matrix a = l2, b = l2;
    a.data[j] += 1e-6;
    b.data[j] -= 1e-6;
    const Matrix ga = dmr_objective(a, f.design, f.counts, p2).gradient;
    const Matrix gb = dmr_objective(b, f.design, f.counts, p2).gradient;
    // Shifting weight j fills column j. The sign is flipped because the objective is maximised:
    // the information is minus its second derivative.
    for (std::size_t i = 0; i < n; ++i) info[i * n + j] = -(ga.data[i] - gb.data[i]) / 2e-6;
  }
  // inverse * info is the identity.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t t = 0; t < n; ++t) s += inverse[i * n + t] * info[t * n + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-4) << i << "," << j;
    }
}

TEST(CovariatePrior, StandardErrorsAbsentWhenNotFiniteOrTooLarge) {
  const Matrix design = matrix(2, 1, {1.0, 1.0});
  const std::vector<double> mean{0.0};
  const DmrPrior prior{mean, 1.0, 1e-10, nullptr};
  // One NaN count is enough to make the objective NaN; the standard errors must then be absent,
  // not a matrix of NaNs.
  Matrix counts = matrix(2, 2, {1.0, std::nan(""), 2.0, 0.0});
  const Matrix lambda(2, 1);
  EXPECT_TRUE(std::isnan(dmr_objective_value(lambda, design, counts, prior)));
  EXPECT_FALSE(dmr_lambda_standard_errors(lambda, design, counts, prior).has_value());

  // The limit applies to the product of topics and columns: 1024 * 2 = 2048 fits, 1025 * 2 = 2050
  // does not.
  EXPECT_TRUE(dmr_hessian_fits(1024, 2));
  EXPECT_FALSE(dmr_hessian_fits(1025, 2));
  EXPECT_FALSE(dmr_hessian_fits(3, kDmrMaxHessianParameters));
  // One parameter above the limit with all counts zero: the values are finite, so size alone is
  // the reason for refusing.
  const Matrix big(kDmrMaxHessianParameters + 1, 1);
  const Matrix zero(2, kDmrMaxHessianParameters + 1);
  EXPECT_FALSE(dmr_lambda_standard_errors(big, design, zero, prior).has_value());
}

}  // namespace
}  // namespace merova::dmr_covariate_prior_test
