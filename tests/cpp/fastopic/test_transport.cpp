// The transport plans: the distance, the solver's endings and invariants, a column of zero
// mass, and the reverse pass against central differences of a scalar loss of the plan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/numeric/softmax.hpp"
#include "models/fastopic/transport.hpp"
#include "support/finite_difference.hpp"

namespace fastopic_transport_test {

using namespace merova;

namespace {

// Checks the entropic transport solver on a 3 x 4 problem small enough to index by hand. Each
// solve turns a cost and log marginals into a plan plus the history of its potentials, and the
// reverse pass walks that history to turn a gradient of the plan into gradients of the cost and
// the column marginals. A scalar loss of the plan supplies the incoming gradient and, in the last
// test, the function that is differenced numerically.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The values are taken row by row, and v must hold r * c of them, since nothing here checks its
// length.
Matrix matrix(std::size_t r, std::size_t c, std::vector<double> v) {
  Matrix m(r, c);
  m.data = std::move(v);
  return m;
}

// A 3 x 4 cost with unnormalised log marginals.
const std::vector<double> kCost = {0.3, 1.2, 0.7, 2.0, 1.1, 0.2, 0.9, 0.4, 0.5, 0.8, 1.6, 0.1};
// The row masses sum to 1, as do the column masses below, so one plan can meet both sets.
const std::vector<double> kLogRows = {std::log(0.2), std::log(0.5), std::log(0.3)};
const std::vector<double> kLogCols = {std::log(0.1), std::log(0.4), std::log(0.3), std::log(0.2)};

// L(P) = sum w_ij P_ij + 0.5 sum P_ij^2, and its gradient W + P.
double plan_loss(const TransportPlan& p, std::vector<double>* grad) {
  double l = 0.0;
  if (grad) grad->resize(p.plan.size());
  for (std::size_t i = 0; i < p.plan.size(); ++i) {
    const double w = 0.3 * static_cast<double>(i % 5) - 0.4;
    l += w * p.plan[i] + 0.5 * p.plan[i] * p.plan[i];
    if (grad) (*grad)[i] = w + p.plan[i];
  }
  return l;
}

}  // namespace

TEST(FastopicTransport, SquaredDistancesAsDirectDifferences) {
  // The squared norms of the far points are near 2e16, where doubles lie 4 apart, so expanding the
  // square could not hold the true distance of 2.
  const Matrix a = matrix(2, 2, {1.0, 2.0, 1e8, 1e8 + 1.0});
  const Matrix b = matrix(2, 2, {0.0, 0.0, 1e8 + 1.0, 1e8});
  const Matrix d = pairwise_sq_dist(a, b);
  EXPECT_EQ(d(0, 0), 5.0);
  EXPECT_EQ(d(1, 1), 2.0);  // no cancellation for far-out nearby points
  const Matrix narrow = matrix(1, 1, {3.0});
  EXPECT_EQ(pairwise_sq_dist(a, narrow)(0, 0), 4.0);  // the shared leading coordinate only
  EXPECT_EQ(pairwise_sq_dist(Matrix(2, 0), b)(1, 1), 0.0);
  // Subtracting the maximum, the usual way to avoid overflow, would give -inf minus -inf, a NaN.
  // An empty sum is 0, whose log is -inf as well.
  const double all_neg_inf[] = {-kInf, -kInf};
  EXPECT_EQ(log_sum_exp(all_neg_inf), -kInf);
  EXPECT_EQ(log_sum_exp({}), -kInf);
}

TEST(FastopicTransport, ZeroIterationsGiveTheBareKernel) {
  const TransportPlan p = sinkhorn_log(kCost, 3, 4, kLogRows, kLogCols, 2.0, 0, 0.01);
  EXPECT_EQ(p.iterations(), 0u);
  // The history holds the starting potentials even when no iteration runs, so three zeros remain.
  ASSERT_EQ(p.row_potentials.size(), 3u);
  for (double f : p.row_potentials) EXPECT_EQ(f, 0.0);
  std::vector<double> g_plan;
  plan_loss(p, &g_plan);
  const TransportPlanGrad g = fastopic_grad(p, g_plan);
  for (std::size_t i = 0; i < kCost.size(); ++i) {
    EXPECT_EQ(p.plan[i], std::exp(-2.0 * kCost[i]));
    // Without iterations the plan is exp(-2 cost), so the chain rule leaves a factor of -2 P; the
    // marginals never enter, and their gradient is zero.
    EXPECT_DOUBLE_EQ(g.grad_cost[i], -2.0 * p.plan[i] * g_plan[i]);
  }
  for (double x : g.grad_log_col_marginal) EXPECT_EQ(x, 0.0);
}

TEST(FastopicTransport, EndingsAndMarginals) {
  // tol 0 runs the cap whatever the error; a huge tol stops after the first iteration.
  const TransportPlan capped = sinkhorn_log(kCost, 3, 4, kLogRows, kLogCols, 1.5, 40, 0.0);
  EXPECT_EQ(capped.iterations(), 40u);
  // One row of potentials for the start and one for each of the 40 iterations, three values each.
  EXPECT_EQ(capped.row_potentials.size(), 41u * 3u);
  EXPECT_EQ(sinkhorn_log(kCost, 3, 4, kLogRows, kLogCols, 1.5, 40, 1e9).iterations(), 1u);
  const TransportPlan early = sinkhorn_log(kCost, 3, 4, kLogRows, kLogCols, 1.5, 5000, 1e-9);
  EXPECT_GT(early.iterations(), 1u);
  EXPECT_LT(early.iterations(), 5000u);
  for (std::size_t j = 0; j < 4; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < 3; ++i) s += early.plan[i * 4 + j];
    // The column error is what remains when the solver stops, so it is held only to the solver's
    // tolerance of 1e-9. The rows below are held to 1e-12, since an iteration ends by fitting
    // them.
    EXPECT_NEAR(s, std::exp(kLogCols[j]), 1e-9);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < 4; ++j) s += early.plan[i * 4 + j];
    EXPECT_NEAR(s, std::exp(kLogRows[i]), 1e-12);
  }
}

TEST(FastopicTransport, ColumnWithoutMassGetsMinusInfinityAndZeroPlan) {
  std::vector<double> cols = kLogCols;
  // The log of a zero mass. The remaining columns sum to 0.7 against rows of 1, so both marginals
  // cannot be met and the test asks for neither.
  cols[2] = -kInf;
  const TransportPlan p = sinkhorn_log(kCost, 3, 4, kLogRows, cols, 1.0, 30, 1e-6);
  EXPECT_EQ(p.col_potential(p.iterations() - 1)[2], -kInf);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.plan[i * 4 + 2], 0.0);
  std::vector<double> g_plan;
  plan_loss(p, &g_plan);
  const TransportPlanGrad g = fastopic_grad(p, g_plan);
  // Infinite potentials can turn into NaN through inf - inf or 0 * inf in the reverse pass, and
  // one such value would spread to the whole gradient.
  for (double x : g.grad_cost) EXPECT_FALSE(std::isnan(x));
  for (double x : g.grad_log_col_marginal) EXPECT_FALSE(std::isnan(x));
}

TEST(FastopicTransport, ReversePassMatchesFiniteDifferences) {
  for (std::uint64_t iters : {1u, 3u, 12u}) {
    std::vector<double> cost = kCost, log_cols = kLogCols;
    // The captures are by reference, so a change to cost or log_cols reaches the next solve.
    // Tolerance 0 fixes the iteration count; a count that shifted under a small perturbation would
    // make the loss jump and spoil the differences.
    const auto solve = [&] { return sinkhorn_log(cost, 3, 4, kLogRows, log_cols, 1.7, iters, 0.0); };
    std::vector<double> g_plan;
    const TransportPlan p = solve();
    plan_loss(p, &g_plan);
    const TransportPlanGrad g = fastopic_grad(p, g_plan);
    const auto loss = [&] { return plan_loss(solve(), nullptr); };
    EXPECT_EQ(test_support::check_gradient("cost", cost, g.grad_cost, loss), 0) << iters;
    EXPECT_EQ(test_support::check_gradient("log_col_marginal", log_cols, g.grad_log_col_marginal, loss), 0) << iters;
  }
}

}  // namespace fastopic_transport_test
