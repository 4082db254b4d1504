// DTM word chains: the start from a weight column, the Kalman filter and smoother against the
// exact Gaussian posterior, the mean-path derivative, the observation objective's gradient,
// the small-count rule, the M-step and the per-slice softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numeric/linalg.hpp"
#include "models/dtm/word_chain.hpp"
#include "support/finite_difference.hpp"

namespace merova::dtm_word_chain_test {
namespace {

TEST(DtmWordChain, StartFromAWeightColumn) {
  const std::vector<double> column{0.0, 0.0, 1.0};
  const WordChain c = init_word_chain(column, 4, 0.005, 0.5);
  const double expected[3] = {1.0 / 6.0, 1.0 / 6.0, 2.0 / 3.0};
  for (std::size_t w = 0; w < 3; ++w) {
    EXPECT_DOUBLE_EQ(c.filtered_variance(w, 0), 5.0);
    for (std::size_t t = 0; t < 4; ++t) {
      EXPECT_NEAR(c.observations(w, t), std::log(expected[w]), 1e-15);
      EXPECT_EQ(c.observations(w, t), c.observations(w, 0));
      EXPECT_DOUBLE_EQ(c.expected_log_prob(w, t), c.mean(w, t + 1) - std::log(c.slice_normalizer[t]));
    }
  }
  // A column without weight (a topic the warm start left empty) is uniform.
  const WordChain u = init_word_chain(std::vector<double>(5, 0.0), 2, 0.005, 0.5);
  for (std::size_t w = 0; w < 5; ++w) {
    EXPECT_NEAR(u.observations(w, 0), std::log(0.2), 1e-15);
    EXPECT_TRUE(std::isfinite(u.expected_log_prob(w, 1)));
  }
}

// The smoother is the exact posterior of x_0 ~ N(0, 1000 chi), x_t = x_{t-1} + N(0, chi),
// y_t = x_t + N(0, sigma2): compare it with dense Gaussian conditioning.
TEST(DtmWordChain, SmootherIsTheGaussianPosterior) {
  const std::size_t T = 4;
  const double chi = 0.3, sigma2 = 0.7;
  WordChain c = init_word_chain(std::vector<double>{1.0, 2.0}, T, chi, sigma2);
  const std::vector<double> y{0.4, -1.1, 2.0, 0.25};
  for (std::size_t t = 0; t < T; ++t) c.observations(1, t) = y[t];
  smooth_word_variance(c, 1);
  smooth_word_mean(c, 1);

  const std::size_t n = T + 1;
  auto prior = [&](std::size_t i, std::size_t j) { return 1000.0 * chi + static_cast<double>(std::min(i, j)) * chi; };
  std::vector<double> syy(T * T);
  for (std::size_t a = 0; a < T; ++a)
    for (std::size_t b = 0; b < T; ++b) syy[a * T + b] = prior(a + 1, b + 1) + (a == b ? sigma2 : 0.0);
  const std::vector<double> inv = *spd_inverse(syy, T);
  for (std::size_t i = 0; i < n; ++i) {
    double mean = 0.0, reduction = 0.0;
    for (std::size_t a = 0; a < T; ++a)
      for (std::size_t b = 0; b < T; ++b) {
        mean += prior(i, a + 1) * inv[a * T + b] * y[b];
        reduction += prior(i, a + 1) * inv[a * T + b] * prior(b + 1, i);
      }
    EXPECT_NEAR(c.mean(1, i), mean, 1e-9) << i;
    EXPECT_NEAR(c.variance(1, i), prior(i, i) - reduction, 1e-9) << i;
  }
  // The variances do not depend on the observations.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(c.variance(0, i), c.variance(1, i));
}

// Row s of the derivative is the smoothed path of a unit observation at s, run with the
// smoothed variances in place of the filtered ones (the path is linear in the observations).
TEST(DtmWordChain, MeanDerivativeWeightsWithSmoothedVariances) {
  const std::size_t T = 5;
  WordChain c = init_word_chain(std::vector<double>{3.0, 1.0}, T, 0.05, 0.4);
  const Matrix D = word_mean_derivative(c, 0);
  ASSERT_EQ(D.rows, T);
  ASSERT_EQ(D.cols, T + 1);
  WordChain unit = c;
  for (std::size_t t = 0; t <= T; ++t) unit.filtered_variance(0, t) = c.variance(0, t);
  for (std::size_t s = 0; s < T; ++s) {
    for (std::size_t t = 0; t < T; ++t) unit.observations(0, t) = t == s ? 1.0 : 0.0;
    smooth_word_mean(unit, 0);
    for (std::size_t t = 0; t <= T; ++t) EXPECT_NEAR(D(s, t), unit.mean(0, t), 1e-14) << s << "," << t;
  }
}

// With the same variance row on both sides the gradient is exact: central differences agree.
TEST(DtmWordChain, ObservationObjectiveGradient) {
  const std::size_t T = 6;
  WordChain c = init_word_chain(std::vector<double>{2.0, 5.0, 1.0}, T, 0.02, 0.5);
  const Matrix D = word_mean_derivative(c, 1);
  const std::vector<double> counts{3.0, 0.0, 7.0, 1.0, 4.0, 2.0}, totals{10.0, 4.0, 12.0, 6.0, 9.0, 5.0};
  const std::span<const double> v = std::as_const(c.variance).row(1);
  WordObjectiveContext ctx{v, v, counts, totals, c.slice_normalizer, &D, c.chain_variance, c.obs_variance};
  WordObjectiveScratch scratch;
  std::vector<double> x{-1.0, -0.5, -1.5, -0.2, -0.8, -1.1}, g(T), unused(T);
  word_observation_objective(x, g, ctx, scratch);
  test_support::check_gradient("observations", x, g,
                               [&] { return word_observation_objective(x, unused, ctx, scratch); });
}

// A word whose counts have a norm below 2 is fitted against zeros; a norm of exactly 2 is not.
TEST(DtmWordChain, SmallCountsFitAgainstZeros) {
  // Word 0's count in slice 0 and that slice's total (the totals still see every count).
  auto refit = [](double count, double total) {
    WordChain c = init_word_chain(std::vector<double>{1.0, 1.0, 1.0}, 3, 0.005, 0.5);
    Matrix counts(3, 3);
    counts(0, 0) = count;
    counts(1, 1) = 6.0;
    counts(2, 2) = 4.0;
    const std::vector<double> totals{total, 6.0, 4.0};
    for (std::size_t w = 0; w < 3; ++w) smooth_word_variance(c, w);
    update_observations(c, counts, totals);
    return c;
  };
  const WordChain one = refit(1.0, 1.0), one_as_zero = refit(0.0, 1.0);
  const WordChain two = refit(2.0, 2.0), two_as_zero = refit(0.0, 2.0);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(one.observations(0, t), one_as_zero.observations(0, t));
    EXPECT_NE(two.observations(0, t), two_as_zero.observations(0, t));
  }
  EXPECT_GT(two.observations(0, 0), two.observations(0, 2));
}

TEST(DtmWordChain, MStepFollowsRisingCountsAndStaysConsistent) {
  const std::size_t V = 4, T = 5;
  WordChain c = init_word_chain(std::vector<double>(V, 1.0), T, 0.05, 0.5);
  Matrix counts(V, T);
  for (std::size_t t = 0; t < T; ++t) {
    counts(0, t) = 2.0 + 10.0 * static_cast<double>(t);  // rising
    counts(1, t) = 42.0 - 10.0 * static_cast<double>(t); // falling
    counts(2, t) = 20.0;
    counts(3, t) = 1.0;
  }
  const double bound = fit_word_chain(c, counts);
  EXPECT_TRUE(std::isfinite(bound));
  const Array3 tw = topic_word_per_slice(std::span<const WordChain>(&c, 1), 0, T);
  ASSERT_EQ(tw.d0, T);
  for (std::size_t t = 0; t < T; ++t) {
    double sum = 0.0;
    for (std::size_t w = 0; w < V; ++w) sum += tw(t, 0, w);
    EXPECT_NEAR(sum, 1.0, 1e-12);
    if (t > 0) {
      EXPECT_GT(tw(t, 0, 0), tw(t - 1, 0, 0));
      EXPECT_LT(tw(t, 0, 1), tw(t - 1, 0, 1));
    }
    for (std::size_t w = 0; w < V; ++w)
      EXPECT_DOUBLE_EQ(c.expected_log_prob(w, t), c.mean(w, t + 1) - std::log(c.slice_normalizer[t]));
  }
  // The bound returned is the chain's bound at its final state.
  std::vector<double> totals(T, 0.0);
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t t = 0; t < T; ++t) totals[t] += counts(w, t);
  WordChain copy = c;
  EXPECT_EQ(chain_bound(copy, counts, totals), bound);
}

TEST(DtmWordChain, SoftmaxUnderflowGivesZeroNotNaN) {
  WordChain c = init_word_chain(std::vector<double>{1.0, 1.0}, 1, 0.005, 0.5);
  c.mean(0, 1) = -1e6;
  const Array3 tw = topic_word_per_slice(std::span<const WordChain>(&c, 1), 0, 1);
  EXPECT_EQ(tw(0, 0, 0), 0.0);
  EXPECT_EQ(tw(0, 0, 1), 1.0);
}

}  // namespace
}  // namespace merova::dtm_word_chain_test
