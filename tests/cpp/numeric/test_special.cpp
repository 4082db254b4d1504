// Special functions against reference values computed with scipy.special (gammaln, digamma),
// plus the fixed values that the series' truncation errors give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/numeric/softmax.hpp"
#include "core/numeric/special.hpp"

namespace numeric_special_test {

using namespace merova;

namespace {
struct Ref {
  double x, value;
};
// scipy.special.gammaln
const Ref kLnGamma[] = {{1e-08, 18.42068073818021},   {0.1, 2.252712651734206},
                        {0.5, 0.5723649429247},        {1.0, 0.0},
                        {1.5, -0.12078223763524526},  {2.0, 0.0},
                        {3.7, 1.428072326665388},      {7.25, 7.0521854507385395},
                        {10.0, 12.801827480081469},    {25.5, 56.38916764371994},
                        {123.456, 469.6055471299295},  {100000.0, 1051287.7089736569},
                        {10000000000.0, 220258509288.81058}};
// scipy.special.digamma
const Ref kDigamma[] = {{1e-06, -1000000.57721402},    {0.25, -4.2274535333762655}, {1.0, -0.5772156649015329},
                        {2.5, 0.7031566406452432},     {5.999, 1.7059363290792255}, {6.0, 1.7061176684318005},
                        {13.0, 2.5259950133091453},    {10000.0, 9.21029037114285}, {-0.5, 0.03648997397857651},
                        {-2.75, -1.9590552649779958}, {-1000.5, 6.908754820898672}};

double tol(double ref, double abs_tol, double rel_tol) { return std::fmax(abs_tol, rel_tol * std::fabs(ref)); }
}  // namespace

TEST(LnGamma, LanczosVariantsAgainstReference) {
  for (const auto& r : kLnGamma) {
    const double t = r.x <= 10 ? tol(r.value, 1e-14, 0) : tol(r.value, 0, 1e-15);
    EXPECT_NEAR(ln_gamma_lanczos(r.x), r.value, std::fmax(t, 4e-15 * std::fabs(r.value))) << r.x;
    EXPECT_NEAR(ln_gamma_lanczos_neural(r.x), r.value, std::fmax(t, 4e-15 * std::fabs(r.value))) << r.x;
  }
  EXPECT_NEAR(ln_gamma_lanczos(1.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma_lanczos(2.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma_lanczos_neural(1.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma_lanczos_neural(2.0), 0.0, 1e-15);
  // Reflection below 0.5 (scipy gammaln(-1.5) for the last).
  EXPECT_NEAR(ln_gamma_lanczos(0.1), 2.252712651734206, 1e-14);
  EXPECT_TRUE(std::isnan(ln_gamma_lanczos(-0.5)));  // sin(-pi/2) < 0
  EXPECT_TRUE(std::isnan(ln_gamma_lanczos_neural(-0.5)));
  EXPECT_NEAR(ln_gamma_lanczos(-1.5), 0.8600470153764810, 1e-13);  // sin(-1.5 pi) > 0
}

TEST(LnGamma, StirlingVariants) {
  for (const auto& r : kLnGamma) {
    // Truncation error of the series at the shifted argument: about 3.6e-6 for shift 2,
    // 6e-11 for shift 10, at most. A tiny argument also loses the rounding of x + 1 during
    // the shift (its logarithm is undone from the rounded value): about 2e-8 at 1e-8.
    const double extra = r.x < 1e-4 ? 1e-7 : 0.0;
    EXPECT_NEAR(ln_gamma_stirling2(r.x), r.value, std::fmax(4e-6, 1e-15 * std::fabs(r.value)) + extra) << r.x;
    EXPECT_NEAR(ln_gamma_stirling10(r.x), r.value, std::fmax(6e-11, 1e-15 * std::fabs(r.value)) + extra) << r.x;
  }
  EXPECT_NEAR(ln_gamma_stirling2(1.0), 3.55e-6, 0.01e-6);
  EXPECT_NEAR(ln_gamma_stirling10(1.0), 5.9e-11, 0.1e-11);
  EXPECT_EQ(ln_gamma_stirling2(10.0), ln_gamma_stirling10(10.0));
  EXPECT_EQ(ln_gamma_stirling2(37.5), ln_gamma_stirling10(37.5));
  EXPECT_NEAR(ln_gamma_stirling10(10.0), 12.801827480140172, 4e-15);
  EXPECT_NEAR(ln_gamma_stirling10(1e-12), 27.631021115986673, 1e-14);
}

TEST(LnGamma, OutsideTheDomain) {
  for (auto f : {ln_gamma_lanczos, ln_gamma_lanczos_neural, ln_gamma_stirling2, ln_gamma_stirling10}) {
    EXPECT_EQ(f(0.0), INFINITY);
    EXPECT_TRUE(std::isnan(f(-0.5)));
    EXPECT_TRUE(std::isnan(f(NAN)));
  }
  for (auto f : {ln_gamma_stirling2, ln_gamma_stirling10}) {
    EXPECT_TRUE(std::isnan(f(INFINITY)));
    // Would recurse without end if handled by the shift (1 + x == x).
    EXPECT_TRUE(std::isnan(f(-INFINITY)));
    EXPECT_TRUE(std::isnan(f(-1e300)));
  }
  EXPECT_TRUE(std::isnan(ln_gamma_lanczos(INFINITY)));
}

TEST(Digamma, ReferenceValuesAndEdges) {
  // The series stops at w^6, after shifting to x >= 6: its truncation error is about
  // 1/(240 x^8) <= 2.6e-9 at the shifted argument, and negligible for large x.
  for (const auto& r : kDigamma) {
    // Far below zero the reflection's pi/tan(pi x) carries the rounding of pi x.
    const double t = r.x >= 1000 ? tol(r.value, 1e-14, 2e-15) : r.x <= -1000 ? 1e-12 : 3e-9;
    EXPECT_NEAR(digamma(r.x), r.value, t) << r.x;
  }
  EXPECT_TRUE(std::isnan(digamma(-INFINITY)));
  EXPECT_TRUE(std::isnan(digamma(NAN)));
  EXPECT_EQ(digamma(INFINITY), INFINITY);
  EXPECT_EQ(digamma(0.0), -INFINITY);
  EXPECT_TRUE(std::isnan(digamma(-3.0)));   // pole
  EXPECT_TRUE(std::isnan(digamma(-1e300)));  // every double this large is an integer
}

TEST(Digamma, ManyAtOnceGivesTheBitsOfOneAtATime) {
  // Runs of every length around the blocks of four, mixing the recurrence's step counts, the
  // shifted-already arguments, subnormals, signed zeros, infinities, NaN and the negative
  // arguments that make a block fall back to one call each.
  const std::vector<double> pool = {1e-06, 0.25, 1.0, 2.5, 5.999, 6.0, 13.0, 1e4, 0.1 + 1e-9, 3.0 / 7.0, 4.9e-324,
                                    0.0, -0.0, INFINITY, 0.7, 1e300, 5.0, 30.1, -0.5, -2.75, NAN, -INFINITY, -3.0};
  for (std::size_t n = 0; n <= pool.size(); ++n) {
    for (std::size_t shift = 0; shift < 3; ++shift) {
      std::vector<double> x(n), out(n, 12345.0);
      for (std::size_t i = 0; i < n; ++i) x[i] = pool[(i + shift * 7) % pool.size()];
      digamma_many(x.data(), out.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const double one = digamma(x[i]);
        EXPECT_TRUE(std::memcmp(&one, &out[i], sizeof one) == 0) << "x " << x[i] << " at " << i << " of " << n;
      }
    }
  }
}

TEST(Digamma, NeuralVariantMatchesReferenceAndDiffersInLastBits) {
  for (const auto& r : kDigamma)
    if (r.x > 0.0 && r.x < 1000) {
      EXPECT_NEAR(digamma_neural(r.x), r.value, 3e-9) << r.x;
    }
  // On [1, 2], where the Weibull gradients evaluate it, the two series disagree in the last
  // bits for some arguments, so neither may stand in for the other.
  int differ = 0;
  for (int i = 0; i <= 4096; ++i) {
    const double x = 1.0 + i / 4096.0;
    EXPECT_NEAR(digamma_neural(x), digamma(x), 1e-15) << x;
    differ += digamma_neural(x) != digamma(x);
  }
  EXPECT_GT(differ, 0);
}

TEST(ErfAbramowitzStegun, AccuracyAndSymmetry) {
  for (double x : {-3.0, -1.0, -0.3, 0.1, 0.5, 1.0, 2.0, 4.0, 30.0}) {
    EXPECT_NEAR(erf_abramowitz_stegun(x), std::erf(x), 1.5e-7) << x;
    EXPECT_EQ(erf_abramowitz_stegun(-x), -erf_abramowitz_stegun(x)) << x;
  }
  // The approximation is not exact at 0: 1 - (a1 + ... + a5) = about 1e-9.
  EXPECT_NEAR(erf_abramowitz_stegun(0.0), 1e-9, 1e-10);
  EXPECT_GT(erf_abramowitz_stegun(0.0), 0.0);
}

TEST(Softmax, ValuesAndEdges) {
  const std::vector<double> e = exp_with_reference(std::vector<double>{0.0, std::log(2.0)});
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], 1.0);
  EXPECT_NEAR(e[1], 2.0, 1e-15);
  EXPECT_EQ(e[2], 1.0);

  EXPECT_EQ(softmax(std::vector<double>{1000, 1000}), (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(softmax(std::vector<double>{}).empty());
  // NaN never wins the maximum, but it makes its own entry and the sum NaN.
  const auto with_nan = softmax(std::vector<double>{NAN, 1.0});
  EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
  const auto all_neg_inf = softmax(std::vector<double>{-INFINITY, -INFINITY});
  EXPECT_TRUE(std::isnan(all_neg_inf[0]));
  const auto s3 = softmax(std::vector<double>{1.0, 2.0, 3.0});
  EXPECT_NEAR(s3[0], 0.09003057317038046, 1e-16);  // scipy.special.softmax
  EXPECT_NEAR(s3[2], 0.6652409557748218, 1e-16);

  EXPECT_EQ(softmax_with_reference(std::vector<double>{}), (std::vector<double>{1.0}));
  EXPECT_EQ(softmax_with_reference(std::vector<double>{-1000}), (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(softmax_with_reference(std::vector<double>{0.0}), (std::vector<double>{0.5, 0.5}));
  const auto big = softmax_with_reference(std::vector<double>{800.0, 800.0});
  EXPECT_EQ(big[0], 0.5);
  EXPECT_EQ(big[2], 0.0);
}

TEST(Softmax, StickBreakingAndLaplacePrior) {
  const auto sb = stick_breaking(std::vector<double>{0, 0, 5});
  EXPECT_EQ(sb.fractions, (std::vector<double>{0.5, 0.5, 0.0}));
  EXPECT_EQ(sb.weights, (std::vector<double>{0.5, 0.25, 0.25}));
  const auto extreme = stick_breaking(std::vector<double>{-1000, 1000, 0});
  EXPECT_EQ(extreme.fractions[0], 0.0);
  EXPECT_EQ(extreme.fractions[1], 1.0);
  EXPECT_EQ(extreme.weights[0], 0.0);
  EXPECT_EQ(extreme.weights[1], 1.0);
  EXPECT_EQ(extreme.weights[2], 0.0);
  const auto one = stick_breaking(std::vector<double>{7});
  EXPECT_EQ(one.fractions, std::vector<double>{0.0});
  EXPECT_EQ(one.weights, std::vector<double>{1.0});
  EXPECT_TRUE(stick_breaking(std::vector<double>{}).weights.empty());

  const auto lp = laplace_prior(std::vector<double>{1, 1});
  EXPECT_EQ(lp.means, (std::vector<double>{0, 0}));
  EXPECT_EQ(lp.variances, (std::vector<double>{0.5, 0.5}));
  const auto lp3 = laplace_prior(std::vector<double>{0.5, 1.0, 2.0});
  // mu = ln a - mean(ln a) = (-ln 2, 0, ln 2); s_k = (1/a_k)/3 + 3.5/9.
  EXPECT_NEAR(lp3.means[0], -std::log(2.0), 1e-15);
  EXPECT_NEAR(lp3.means[1], 0.0, 1e-15);
  EXPECT_NEAR(lp3.variances[0], 2.0 / 3 + 3.5 / 9, 1e-15);
  EXPECT_NEAR(lp3.variances[2], 0.5 / 3 + 3.5 / 9, 1e-15);
  EXPECT_TRUE(laplace_prior(std::vector<double>{}).means.empty());
}

}  // namespace numeric_special_test
