// The two-sample tests of distribution_check.hpp: calibrated under the null, powerful against
// the shifts the samplers' checks must catch.
#include "support/distribution_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace test_distribution_check {

using merova::test_support::chi_square_survival;
using merova::test_support::chi_square_two_sample;
using merova::test_support::ks_two_sample;
using merova::test_support::lag_autocorrelation;
using merova::test_support::regularized_gamma_q;

TEST(DistributionCheck, SpecialFunctionsAgainstKnownValues) {
  EXPECT_NEAR(regularized_gamma_q(1.0, 2.0), std::exp(-2.0), 1e-14);  // Q(1, x) = e^-x
  EXPECT_NEAR(regularized_gamma_q(0.5, 0.5), std::erfc(std::sqrt(0.5)), 1e-13);
  EXPECT_NEAR(chi_square_survival(3.841458820694124, 1), 0.05, 1e-10);
  EXPECT_NEAR(chi_square_survival(18.307038053275146, 10), 0.05, 1e-10);
  EXPECT_NEAR(chi_square_survival(124.3421134, 100), 0.05, 1e-7);
}

// Under the null each p-value is about uniform: a 1% test rejects about 1% of 200 repeats.
// Against a shift it rejects nearly always.
TEST(DistributionCheck, NullCalibrationAndPower) {
  std::mt19937_64 rng(7);
  std::poisson_distribution<int> counts(6.0), shifted(6.6);
  std::gamma_distribution<double> conc(1.0, 1.0), scaled(1.0, 1.15);
  int chi_null = 0, ks_null = 0, chi_power = 0, ks_power = 0;
  for (int repeat = 0; repeat < 200; ++repeat) {
    std::vector<int> a(2000), b(2000), c(2000);
    std::vector<double> x(2000), y(2000), z(2000);
    for (int i = 0; i < 2000; ++i) {
      a[i] = counts(rng), b[i] = counts(rng), c[i] = shifted(rng);
      x[i] = conc(rng), y[i] = conc(rng), z[i] = scaled(rng);
    }
    chi_null += chi_square_two_sample(a, b).p_value < 0.01;
    ks_null += ks_two_sample(x, y).p_value < 0.01;
    chi_power += chi_square_two_sample(a, c).p_value < 0.01;
    ks_power += ks_two_sample(x, z).p_value < 0.01;
  }
  EXPECT_LE(chi_null, 8);
  EXPECT_LE(ks_null, 8);
  EXPECT_GE(chi_power, 180) << chi_power;
  EXPECT_GE(ks_power, 150) << ks_power;
}

TEST(DistributionCheck, LagAutocorrelationOfAnAutoregressiveSeries) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise;
  std::vector<double> x(20000);
  for (std::size_t i = 1; i < x.size(); ++i) x[i] = 0.8 * x[i - 1] + noise(rng);
  EXPECT_NEAR(lag_autocorrelation(x, 1), 0.8, 0.02);
  EXPECT_NEAR(lag_autocorrelation(x, 10), std::pow(0.8, 10), 0.03);
  EXPECT_EQ(lag_autocorrelation(std::vector<double>(5, 1.0), 1), 0.0);
  EXPECT_EQ(lag_autocorrelation(std::vector<double>(1000, 0.1), 3), 0.0);  // a mean that rounds
}

}  // namespace test_distribution_check
