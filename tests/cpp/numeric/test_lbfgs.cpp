// L-BFGS: the documented stopping paths (counted objective evaluations), Rosenbrock, a
// logistic loss checked against its first-order optimality, and non-finite objectives.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace numeric_lbfgs_test {

using namespace merova;

namespace {

struct HalfSquaredNorm {
  int* calls;
  double operator()(std::span<const double> x, std::span<double> g) const {
    ++*calls;
    double f = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      g[i] = x[i];
      f += 0.5 * x[i] * x[i];
    }
    return f;
  }
};

double rosenbrock(std::span<const double> x, std::span<double> g) {
  double f = 0;
  for (std::size_t i = 0; i < x.size(); ++i) g[i] = 0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
    g[i] += -400 * x[i] * a - 2 * b;
    g[i + 1] += 200 * a;
  }
  return f;
}

}  // namespace

TEST(Lbfgs, StoppingPaths) {
  int calls = 0;
  auto r0 = lbfgs_minimize(HalfSquaredNorm{&calls}, {3, 4}, 0, 1e-5, false);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r0.converged);
  EXPECT_EQ(r0.x, (std::vector<double>{3, 4}));

  calls = 0;
  auto small = lbfgs_minimize(HalfSquaredNorm{&calls}, {1e-7, 0}, 10, 1e-5, false);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(small.converged);

  // From (3, 4): the unit step lands on 0; the relative test (12.5 vs 1e-5 * 13.5) does not
  // stop, so the next top of the loop decides.
  calls = 0;
  auto two = lbfgs_minimize(HalfSquaredNorm{&calls}, {3, 4}, 2, 1e-5, false);
  EXPECT_TRUE(two.converged);
  EXPECT_EQ(two.x, (std::vector<double>{0, 0}));
  EXPECT_EQ(calls, 2);
  auto one = lbfgs_minimize(HalfSquaredNorm{&calls}, {3, 4}, 1, 1e-5, false);
  EXPECT_FALSE(one.converged);
  EXPECT_EQ(one.x, (std::vector<double>{0, 0}));

  auto empty = lbfgs_minimize(HalfSquaredNorm{&calls}, {}, 5, 1e-5, false);
  EXPECT_TRUE(empty.converged);
  EXPECT_FALSE(lbfgs_minimize(HalfSquaredNorm{&calls}, {}, 0, 1e-5, false).converged);
}

TEST(Lbfgs, FirstStepCap) {
  // |g(x0)| = 100: the first trial point lies at distance 1 along -g.
  std::vector<std::vector<double>> points;
  auto f = [&](std::span<const double> x, std::span<double> g) {
    points.emplace_back(x.begin(), x.end());
    g[0] = x[0];
    g[1] = x[1];
    return 0.5 * (x[0] * x[0] + x[1] * x[1]);
  };
  auto r = lbfgs_minimize(f, {60, 80}, 1, 1e-5, true);
  ASSERT_GE(points.size(), 2u);
  EXPECT_DOUBLE_EQ(points[1][0], 60 - 0.6);
  EXPECT_DOUBLE_EQ(points[1][1], 80 - 0.8);
  EXPECT_FALSE(r.converged);  // cap reached; the relative test was skipped on iteration 0

  // A relatively tiny first decrease does not stop a capped run. f = 1e12 + 100 x: the
  // uncapped run stops after its first step (|df| = 1e4 < 1e-3 (|f| + 1)); the capped run
  // steps by 1, skips the test, then takes the unit step along -g and stops there.
  int calls = 0;
  auto linear = [&](std::span<const double> x, std::span<double> g) {
    ++calls;
    g[0] = 100.0;
    return 1e12 + 100.0 * x[0];
  };
  auto uncapped = lbfgs_minimize(linear, {0.0}, 10, 1e-3, false);
  EXPECT_TRUE(uncapped.converged);
  EXPECT_EQ(uncapped.x, std::vector<double>{-100.0});
  EXPECT_EQ(calls, 2);
  calls = 0;
  auto capped = lbfgs_minimize(linear, {0.0}, 10, 1e-3, true);
  EXPECT_TRUE(capped.converged);
  EXPECT_EQ(capped.x, std::vector<double>{-101.0});
  EXPECT_EQ(calls, 3);
}

TEST(Lbfgs, Rosenbrock) {
  for (std::vector<double> start : {std::vector<double>{-1.2, 1.0}, std::vector<double>(10, -0.5)}) {
    auto r = lbfgs_minimize(rosenbrock, start, 2000, 1e-10, false);
    EXPECT_TRUE(r.converged);
    for (double v : r.x) EXPECT_NEAR(v, 1.0, 1e-4);
  }
}

TEST(Lbfgs, LogisticLoss) {
  // Ridge-regularised logistic regression on synthetic data; at the optimum the gradient
  // X^T (p - y) + lambda w vanishes.
  const std::size_t n = 400, p = 5;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(77);
  std::vector<double> X(n * p), y(n);
  const double w_true[p] = {1.5, -2.0, 0.5, 0.0, 3.0};
  for (std::size_t i = 0; i < n; ++i) {
    double z = 0;
    for (std::size_t j = 0; j < p; ++j) {
      X[i * p + j] = sample_normal_chacha(rng);
      z += X[i * p + j] * w_true[j];
    }
    y[i] = uniform01(rng) < 1 / (1 + std::exp(-z)) ? 1.0 : 0.0;
  }
  const double lambda = 0.1;
  auto loss = [&](std::span<const double> w, std::span<double> g) {
    double f = 0;
    for (std::size_t j = 0; j < p; ++j) {
      g[j] = lambda * w[j];
      f += 0.5 * lambda * w[j] * w[j];
    }
    for (std::size_t i = 0; i < n; ++i) {
      double z = 0;
      for (std::size_t j = 0; j < p; ++j) z += X[i * p + j] * w[j];
      // log(1 + e^z) - y z, computed stably.
      f += (z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z))) - y[i] * z;
      const double pr = 1 / (1 + std::exp(-z));
      for (std::size_t j = 0; j < p; ++j) g[j] += (pr - y[i]) * X[i * p + j];
    }
    return f;
  };
  auto r = lbfgs_minimize(loss, std::vector<double>(p, 0.0), 200, 1e-12, false);
  EXPECT_TRUE(r.converged);
  std::vector<double> g(p);
  loss(r.x, g);
  for (double v : g) EXPECT_NEAR(v, 0.0, 1e-5);
  for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(r.x[j], w_true[j], 0.8);
}

TEST(Lbfgs, NonFiniteObjectives) {
  // NaN everywhere except the start: 41 trial evaluations, then the start point.
  int calls = 0;
  auto nan_away = [&](std::span<const double> x, std::span<double> g) {
    ++calls;
    g[0] = 1.0;
    return x[0] == 5.0 ? 0.0 : double(NAN);
  };
  auto r = lbfgs_minimize(nan_away, {5.0}, 10, 1e-5, false);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.x, std::vector<double>{5.0});
  EXPECT_EQ(calls, 1 + 41);

  // +inf beyond |x| > 1: the step halves until finite, and the accepted point is used.
  std::vector<double> accepted;
  auto walled = [&](std::span<const double> x, std::span<double> g) {
    g[0] = x[0] - 0.9;
    if (std::fabs(x[0]) > 1.0) return double(INFINITY);
    accepted.push_back(x[0]);
    return 0.5 * (x[0] - 0.9) * (x[0] - 0.9);
  };
  auto rw = lbfgs_minimize(walled, {-10.0}, 100, 1e-10, false);
  EXPECT_TRUE(rw.converged);
  EXPECT_NEAR(rw.x[0], 0.9, 1e-6);
}

TEST(Lbfgs, CorrectionPairs) {
  auto run = [](std::size_t iterations, std::size_t history) {
    int calls = 0;
    auto f = [&](std::span<const double> x, std::span<double> g) {
      ++calls;
      return rosenbrock(x, g);
    };
    LbfgsResult r = lbfgs_minimize(f, std::vector<double>(10, -0.5), iterations, 1e-10, false, history);
    return std::pair{r, calls};
  };
  // Seven pairs by default, with the results of the seven-pair implementation to the bit.
  const auto [seven, seven_calls] = run(2000, kLbfgsHistory);
  EXPECT_EQ(kLbfgsHistory, 7u);
  EXPECT_TRUE(seven.converged);
  EXPECT_EQ(seven_calls, 58);
  EXPECT_EQ(seven.x[0], 1.0000000849849153);
  EXPECT_EQ(seven.x[9], 0.99999335007275936);
  EXPECT_EQ(lbfgs_minimize(rosenbrock, std::vector<double>(10, -0.5), 2000, 1e-10, false).x, seven.x);

  // Iteration i uses the i newest pairs: five and seven agree through six iterations, and part
  // from the seventh, when a sixth pair would enter the recursion.
  EXPECT_EQ(run(6, 5).first.x, run(6, 7).first.x);
  EXPECT_NE(run(7, 5).first.x, run(7, 7).first.x);
  for (std::size_t history : {1u, 5u}) {
    const auto [r, calls] = run(2000, history);
    EXPECT_TRUE(r.converged);
    EXPECT_NE(r.x, seven.x);
    for (double v : r.x) EXPECT_NEAR(v, 1.0, 1e-3);
  }
  EXPECT_THROW(run(10, 0), InternalError);
}

}  // namespace numeric_lbfgs_test
