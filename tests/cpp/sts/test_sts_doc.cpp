// The STS document pieces against finite differences, and their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numeric/linalg.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/sts/sts_doc.hpp"

namespace merova::sts_doc_test {
namespace {

// Random but repeatable models check a document's objective, gradient and curvature against each
// other, and then the E-step built on them. The fixture holds K by V kappa matrices, a background
// of length V, and a prior mean, precision and evaluation point of dimension 2K-1. content() hands
// out pointers to the fixture's own matrices, so the fixture must stay alive and in place while
// that content is used. One test differentiates numerically with and without words; the other
// follows a document to its mode, expected counts and covariance, then restarts from a refined
// mode.
struct Fixture {
  Matrix kt, ks;
  std::vector<double> m, mu, precision, x;
  StsContent content() const { return {&kt, &ks, m, kt.rows}; }
};

// All values come from one random stream, so the order of the draws matters as much as the seed:
// adding or moving one changes the values drawn after it.
Fixture make_fixture(std::size_t k, std::size_t v, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Fixture f;
  const std::size_t l = 2 * k - 1;
  f.kt = Matrix(k, v);
  f.ks = Matrix(k, v);
  for (double& a : f.kt.data) a = uniform_in_range(rng, -1.0, 1.0);
  for (double& a : f.ks.data) a = uniform_in_range(rng, -0.8, 0.8);
  for (std::size_t w = 0; w < v; ++w) f.m.push_back(std::log(1.0 / static_cast<double>(v)));
  for (std::size_t i = 0; i < l; ++i) {
    f.mu.push_back(uniform_in_range(rng, -0.3, 0.3));
    f.x.push_back(uniform_in_range(rng, -0.7, 0.7));
  }
  // A symmetric positive-definite precision: diagonal 1.5, small off-diagonals.
  f.precision.assign(l * l, 0.0);
  for (std::size_t i = 0; i < l; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      // Diagonal dominance guarantees positive definiteness: with K = 3 a row has 4 off-diagonals
      // of at most 0.2, so 0.8 against 1.5. The guarantee holds up to K = 4 (6 * 0.2 = 1.2) and is
      // lost from K = 5 (8 * 0.2 = 1.6).
      const double a = i == j ? 1.5 : uniform_in_range(rng, -0.2, 0.2);
      f.precision[i * l + j] = f.precision[j * l + i] = a;
    }
  return f;
}

TEST(StsDoc, GradientAndPrecisionMatchFiniteDifferences) {
  const std::vector<std::uint32_t> tokens = {0, 1, 1, 3, 4, 4, 4, 5, 2, 0};
  for (std::size_t k : {2u, 3u}) {
    for (bool empty : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "K=" << k << " empty=" << empty);
      const Fixture f = make_fixture(k, 6, 7 + k);
      const SparseDoc doc = empty ? SparseDoc{} : sparse_doc_from_tokens(tokens);
      const std::size_t l = 2 * k - 1;
      const StsContent c = f.content();
      const std::vector<double> g = sts_doc_gradient(f.x, c, doc, f.mu, f.precision);
      // mu is not an argument here because the second derivative of a quadratic prior does not
      // depend on its centre.
      const std::vector<double> h = sts_doc_laplace_precision(f.x, c, doc, f.precision);
      // The truncation error of a central difference shrinks with eps squared while rounding error
      // grows as eps falls; 1e-5 keeps both well below the 1e-6 tolerance.
      const double eps = 1e-5;
      for (std::size_t i = 0; i < l; ++i) {
        std::vector<double> up = f.x, down = f.x;
        up[i] += eps;
        down[i] -= eps;
        const double fd = (sts_doc_objective(up, c, doc, f.mu, f.precision) -
                           sts_doc_objective(down, c, doc, f.mu, f.precision)) / (2 * eps);
        EXPECT_NEAR(g[i], fd, 1e-6) << "gradient " << i;
        // Differencing the gradient gives column i of H without dividing rounding error by eps
        // squared, as differencing the objective twice would. The sign flips because H is the
        // negative second derivative.
        const std::vector<double> gu = sts_doc_gradient(up, c, doc, f.mu, f.precision);
        const std::vector<double> gd = sts_doc_gradient(down, c, doc, f.mu, f.precision);
        for (std::size_t j = 0; j < l; ++j)
          EXPECT_NEAR(h[j * l + i], -(gu[j] - gd[j]) / (2 * eps), 1e-6) << "H " << j << "," << i;
      }
      if (empty) {
        // No words: l = -Q/2 and H = P.
        double q = 0.0;
        for (std::size_t i = 0; i < l; ++i)
          for (std::size_t j = 0; j < l; ++j) q += (f.x[i] - f.mu[i]) * f.precision[i * l + j] * (f.x[j] - f.mu[j]);
        EXPECT_NEAR(sts_doc_objective(f.x, c, doc, f.mu, f.precision), -0.5 * q, 1e-12);
        for (std::size_t i = 0; i < l * l; ++i) EXPECT_DOUBLE_EQ(h[i], f.precision[i]);
      }
    }
  }
}

TEST(StsDoc, RowsAtZeroSentimentAndEstepRecord) {
  const Fixture f = make_fixture(3, 6, 3);
  const StsContent c = f.content();
  // With every sentiment component 0 the document rows are the level-0 topic rows.
  std::vector<double> x = {0.2, -0.1, 0.0, 0.0, 0.0};
  const StsDocDistributions d = sts_doc_distributions(x, c);
  const Matrix at0 = sts_topic_word_at(c, 0.0);
  for (std::size_t i = 0; i < at0.size(); ++i) EXPECT_DOUBLE_EQ(d.rows.data[i], at0.data[i]);
  // A large level stays finite.
  for (double p : sts_topic_word_row(f.m, f.kt.row(0), f.ks.row(0), 800.0)) EXPECT_TRUE(std::isfinite(p));

  const SparseDoc doc = sparse_doc_from_tokens(std::vector<std::uint32_t>{0, 0, 2, 5, 5, 5, 1});
  StsDocWorkspace ws;
  const StsDocPosterior post = sts_estep_doc(ws, 4, doc, c, std::vector<double>(5, 0.0), f.mu, f.precision, 0.25);
  EXPECT_EQ(post.document, 4u);
  // The mode is stationary and each word's expected counts sum to its count.
  for (double gi : sts_doc_gradient(post.eta_mean, c, doc, f.mu, f.precision)) EXPECT_LT(std::fabs(gi), 1e-3);
  // word_phi holds K values per distinct word, in the order of doc.ids. Word 5 occurs three times,
  // so its values sum to 3 and not to 1.
  for (std::size_t i = 0; i < doc.ids.size(); ++i) {
    double s = 0.0;
    for (std::size_t t = 0; t < 3; ++t) s += post.word_phi[i * 3 + t];
    EXPECT_NEAR(s, doc.counts[i], 1e-12);
  }
  // nu is the inverse of H at the mode.
  const std::vector<double> h = sts_doc_laplace_precision(post.eta_mean, c, doc, f.precision);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) {
      // Multiplying back to the identity tests the covariance without needing a second matrix
      // inversion.
      double acc = 0.0;
      for (std::size_t r = 0; r < 5; ++r) acc += h[i * 5 + r] * post.eta_cov[r * 5 + j];
      EXPECT_NEAR(acc, i == j ? 1.0 : 0.0, 1e-9);
    }
  // A start whose gradient norm is already below the tolerance is kept exactly.
  std::vector<double> mode = post.eta_mean;
  // The E-step's mode is only checked to 1e-3 per component above, so repeated restarts push the
  // gradient norm under the 1e-5 asserted below. Without that, the exact comparison of modes could
  // fail on a further small step.
  for (int round = 0; round < 50; ++round) mode = sts_minimize_eta(ws, mode, c, doc, f.mu, f.precision);
  double norm = 0.0;
  for (double gi : sts_doc_gradient(mode, c, doc, f.mu, f.precision)) norm += gi * gi;
  ASSERT_LT(std::sqrt(norm), 1e-5);
  const StsDocPosterior again = sts_estep_doc(ws, 4, doc, c, mode, f.mu, f.precision, 0.25);
  EXPECT_EQ(again.eta_mean, mode);
  // Transform of an empty document is uniform.
  for (double t : sts_transform_doc(ws, SparseDoc{}, c, f.precision)) EXPECT_DOUBLE_EQ(t, 1.0 / 3.0);
}

}  // namespace
}  // namespace merova::sts_doc_test
