// The one-document pieces: objective, gradient and Hessian against finite differences, the
// Laplace step's documented properties, and the new-document minimiser.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/logistic_normal.hpp"

namespace ctm_logistic_normal_test {

using namespace merova;

namespace {

// For k topics, rows is k by v with each row summing to 1, mu and eta have k - 1 entries, and
// precision is a row-major (k - 1) by (k - 1) matrix. The last topic has no entry, its eta being
// fixed at 0.
struct Problem {
  Matrix rows;
  SparseDoc doc;
  std::vector<double> mu, eta;
  std::vector<double> precision;
};

// Random positive rows, a document over the first words, an SPD precision with correlations.
Problem make_problem(std::size_t k, bool empty_doc, bool eta_at_mu, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  // The vocabulary must stay larger than 11, the highest word id used in the document below.
  const std::size_t v = 12, k1 = k - 1;
  Problem p;
  p.rows = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t) {
    double s = 0;
    // Draws and sums in one expression. The 0.05 offset keeps every probability above zero, so the
    // logarithms in the likelihood stay finite.
    for (std::size_t w = 0; w < v; ++w) s += (p.rows(t, w) = 0.05 + uniform01(rng));
    for (std::size_t w = 0; w < v; ++w) p.rows(t, w) /= s;
  }
  if (!empty_doc) {
    // The ids have gaps, so a word's position in the document differs from its id. Code that
    // confuses the two, for example in the columns of phi, reads the wrong probabilities.
    p.doc.ids = {0, 2, 3, 7, 11};
    p.doc.counts = {3, 1, 5, 2, 4};
  }
  for (std::size_t j = 0; j < k1; ++j) {
    p.mu.push_back(sample_normal(rng) * 0.5);
    // Copies mu instead of drawing a value close to it, which makes the quadratic term Q exactly
    // 0. The later draws for the precision shift as a result.
    p.eta.push_back(eta_at_mu ? p.mu.back() : sample_normal(rng));
  }
  std::vector<double> a(k1 * k1);
  for (double& x : a) x = sample_normal(rng) * 0.3;
  p.precision.assign(k1 * k1, 0.0);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k1; ++j) {
      // Builds 1.5 I + A A^T, which is symmetric with no eigenvalue below 1.5 and hence always
      // invertible. With one component and a = 0.4 the precision is 1.5 + 0.16 = 1.66.
      double s = i == j ? 1.5 : 0.0;
      for (std::size_t l = 0; l < k1; ++l) s += a[i * k1 + l] * a[j * k1 + l];
      p.precision[i * k1 + j] = s;
    }
  return p;
}

double value_at(const Problem& p, const std::vector<double>& eta) {
  return eta_objective(eta, p.rows, p.doc, p.mu, p.precision);
}

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct Case {
  std::size_t k;
  bool empty_doc, eta_at_mu;
  std::string name;
};

}  // namespace

class EtaDerivatives : public ::testing::TestWithParam<Case> {};

TEST_P(EtaDerivatives, GradientAndHessianMatchFiniteDifferences) {
  const Case c = GetParam();
  const Problem p = make_problem(c.k, c.empty_doc, c.eta_at_mu, 7 + c.k);
  const std::size_t k1 = c.k - 1;
  const auto vg = eta_objective_gradient(p.eta, p.rows, p.doc, p.mu, p.precision);
  // Exact equality is intended: evaluating value and gradient together must give the same bits as
  // evaluating each alone.
  EXPECT_EQ(vg.value, value_at(p, p.eta));
  EXPECT_EQ(vg.gradient, eta_gradient(p.eta, p.rows, p.doc, p.mu, p.precision));
  // Central differences have an error of order h^2, here 1e-10, while rounding error grows as h
  // shrinks. This step keeps both well inside the tolerances.
  const double h = 1e-5;
  std::vector<double> hess(k1 * k1);
  for (std::size_t j = 0; j < k1; ++j) {
    std::vector<double> up = p.eta, down = p.eta;
    up[j] += h;
    down[j] -= h;
    EXPECT_NEAR(vg.gradient[j], (value_at(p, up) - value_at(p, down)) / (2 * h), 1e-6) << "component " << j;
    const auto gu = eta_gradient(up, p.rows, p.doc, p.mu, p.precision);
    const auto gd = eta_gradient(down, p.rows, p.doc, p.mu, p.precision);
    // Differencing the gradient gives column j of the Hessian, so the reference does not use the
    // analytic Hessian under test.
    for (std::size_t i = 0; i < k1; ++i) hess[i * k1 + j] = (gu[i] - gd[i]) / (2 * h);
  }
  if (c.eta_at_mu) {
    // Q = 0: the value is the negative log-likelihood alone, with the precision playing no part.
    const std::vector<double> zero(k1 * k1, 0.0);
    EXPECT_EQ(vg.value, eta_objective(p.eta, p.rows, p.doc, p.mu, zero));
  }

  const double c_term = 0.25;
  const LaplacePosterior full = compute_laplace_posterior(p.eta, p.rows, p.doc, p.mu, p.precision, c_term, false);
  const LaplacePosterior diag = compute_laplace_posterior(p.eta, p.rows, p.doc, p.mu, p.precision, c_term, true);
  // nu is the inverse of the Hessian: nu H = I.
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k1; ++j) {
      double s = 0;
      for (std::size_t l = 0; l < k1; ++l) s += full.nu[i * k1 + l] * hess[l * k1 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-5) << i << "," << j;
      // Diagonal mode inverts each h_ii alone and does not take the diagonal of the full inverse.
      // For H = [[2, 1], [1, 2]] it gives 0.5 where the full inverse has 2/3.
      if (i == j)
        EXPECT_NEAR(1.0 / diag.nu[i * k1 + i], hess[i * k1 + i], 1e-5);
      else
        EXPECT_EQ(diag.nu[i * k1 + j], 0.0);
    }
  // The bound: -0.5 ln det H + log-likelihood - Q - c.
  const double half_logdet_h = spd_inverse_logdet(hess, k1).half_logdet;
  const std::vector<double> theta = softmax_with_reference(p.eta);
  double loglik = 0;
  for (std::size_t i = 0; i < p.doc.ids.size(); ++i) {
    double s = 0;
    for (std::size_t t = 0; t < c.k; ++t) s += theta[t] * p.rows(t, p.doc.ids[i]);
    loglik += p.doc.counts[i] * std::log(s);
  }
  const std::vector<double> zero(k1 * k1, 0.0);
  // Isolates Q as the objective with the precision minus the objective with a zero precision,
  // since the likelihood part is the same in both.
  const double q = value_at(p, p.eta) - eta_objective(p.eta, p.rows, p.doc, p.mu, zero);
  EXPECT_NEAR(full.doc_bound, -half_logdet_h + loglik - q - c_term, 1e-6);
  // phi: K rows, each word's column summing to its count.
  ASSERT_EQ(full.phi.rows, c.k);
  ASSERT_EQ(full.phi.cols, p.doc.ids.size());
  for (std::size_t i = 0; i < p.doc.ids.size(); ++i) {
    double s = 0;
    for (std::size_t t = 0; t < c.k; ++t) s += full.phi(t, i);
    EXPECT_NEAR(s, p.doc.counts[i], 1e-12);
  }
  // The diagonal flag affects only nu and the bound; the word assignments depend on eta and the
  // rows.
  EXPECT_EQ(full.phi, diag.phi);
  // With a single free component the Hessian is one number, so both modes must agree.
  if (c.k == 2) {
    EXPECT_NEAR(full.nu[0], diag.nu[0], 1e-12);
  }
  if (c.empty_doc) {
    // Hessian = P, so nu = Sigma; at eta = mu the bound is -0.5 ln det P - c.
    const std::vector<double> sigma = spd_inverse_jittered(p.precision, k1);
    for (std::size_t e = 0; e < k1 * k1; ++e) EXPECT_NEAR(full.nu[e], sigma[e], 1e-12);
  }
}

// EmptyDoc leaves only the prior's pull in the gradient, and EtaAtMu only the likelihood's.
// EmptyAtMu has neither, so its value and gradient are 0.
INSTANTIATE_TEST_SUITE_P(Cases, EtaDerivatives,
                         ::testing::Values(Case{2, false, false, "K2"}, Case{3, false, false, "K3"},
                                           Case{6, false, false, "K6"}, Case{4, true, false, "EmptyDoc"},
                                           Case{4, false, true, "EtaAtMu"}, Case{5, true, true, "EmptyAtMu"}),
                         [](const auto& info) { return info.param.name; });

TEST(LogisticNormal, SingleTopicAndNoWords) {
  Problem p = make_problem(2, false, false, 3);
  // K = 1: no free component; the value is the negative log-likelihood under row 0.
  const auto one = eta_objective_gradient({}, p.rows, p.doc, {}, {});
  double loglik = 0;
  for (std::size_t i = 0; i < p.doc.ids.size(); ++i) loglik += p.doc.counts[i] * std::log(p.rows(0, p.doc.ids[i]));
  EXPECT_NEAR(one.value, -loglik, 1e-12);
  EXPECT_TRUE(one.gradient.empty());
  // The determinant of a 0 by 0 Hessian counts as 1, so its log term vanishes and the bound is the
  // log-likelihood alone.
  const auto lp = compute_laplace_posterior({}, p.rows, p.doc, {}, {}, 0.0, false);
  EXPECT_TRUE(lp.nu.empty());
  EXPECT_NEAR(lp.doc_bound, loglik, 1e-12);

  // No words: the minimiser answers softmax([mu, 0]) at once, finite for a huge component.
  const SparseDoc empty;
  // exp(800) overflows a double, so the softmax has to subtract the largest component first. The
  // other two terms become exp(-799) and exp(-800), which underflow to 0 and leave theta[0] = 1.
  const std::vector<double> mu{800.0, 1.0}, prec{1, 0, 0, 1};
  const auto theta = lbfgs_minimize_ctm_eta(make_problem(3, false, false, 1).rows, mu, prec, empty);
  EXPECT_EQ(theta, softmax_with_reference(mu));
  EXPECT_DOUBLE_EQ(theta[0], 1.0);
}

TEST(LogisticNormal, MinimiserReachesTheMode) {
  const Problem p = make_problem(4, false, false, 11);
  const auto theta = lbfgs_minimize_ctm_eta(p.rows, p.mu, p.precision, p.doc);
  ASSERT_EQ(theta.size(), 4u);
  double s = 0;
  for (double t : theta) s += t;
  EXPECT_NEAR(s, 1.0, 1e-12);
  std::vector<double> eta(3);
  // Undoes the softmax: with the reference eta at 0, eta_j = ln(theta_j / theta_last). Proportions
  // 0.4 and 0.1 give ln 4, about 1.386. At the mode the gradient vanishes up to the minimiser's
  // stopping tolerance, hence the loose 1e-3.
  for (std::size_t j = 0; j < 3; ++j) eta[j] = std::log(theta[j] / theta[3]);
  for (double g : eta_gradient(eta, p.rows, p.doc, p.mu, p.precision)) EXPECT_NEAR(g, 0.0, 1e-3);
}

TEST(LogisticNormal, DiagonalFloorsAndShapeChecks) {
  Problem p = make_problem(3, true, true, 5);
  // With a zero precision and no words the Hessian diagonal is 0: floored at 1e-12.
  const std::vector<double> zero(4, 0.0);
  // Entries 0 and 3 are the diagonal of the row-major 2 by 2 matrix, each 1 / 1e-12. The bound is
  // -0.5 ln(1e-12) taken twice, about 27.63.
  const auto lp = compute_laplace_posterior(p.eta, p.rows, p.doc, p.mu, zero, 0.0, true);
  EXPECT_EQ(lp.nu[0], 1e12);
  EXPECT_EQ(lp.nu[3], 1e12);
  EXPECT_NEAR(lp.doc_bound, 2 * -0.5 * std::log(1e-12), 1e-9);
  // A word beyond the rows, or a short precision, is an internal error.
  SparseDoc bad{{40}, {1.0}};
  // The rows have 12 columns, so id 40 would read outside them.
  EXPECT_THROW(eta_objective(p.eta, p.rows, bad, p.mu, p.precision), InternalError);
  // K = 3 needs 4 precision entries. The document here has no words, so the shape check must fire
  // even when there is no likelihood to compute.
  EXPECT_THROW(eta_objective(p.eta, p.rows, p.doc, p.mu, std::vector<double>{1.0}), InternalError);
  // Without covariates the prior mean is zero, and its length comes from the columns of gamma.
  EXPECT_EQ(prior_mean_from_covariates(std::vector<double>{}, Matrix(2, 3, 1.0)), std::vector<double>(3, 0.0));
  Matrix gamma(2, 2);
  gamma(0, 0) = 1, gamma(0, 1) = 2, gamma(1, 0) = 3, gamma(1, 1) = 4;
  // The mean is x^T gamma: 1 * 1 + 2 * 3 = 7 and 1 * 2 + 2 * 4 = 10. The third covariate, 9, has
  // no row in gamma and is ignored.
  EXPECT_EQ(prior_mean_from_covariates(std::vector<double>{1, 2, 9}, gamma), (std::vector<double>{7, 10}));
}

}  // namespace ctm_logistic_normal_test
