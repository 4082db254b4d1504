// Proportions, correlation, posterior draws and the parallel transform.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "models/ctm/posterior.hpp"

namespace ctm_posterior_test {

using namespace merova;

namespace {
// The tests below share this one progress object. They build small inputs by hand and compare the
// results either with closed forms or, bit for bit, with a second call that changes only the seed
// or the thread count.
NoProgress quiet;
}  // namespace

TEST(CtmPosterior, ProportionsAndCorrelation) {
  // Three documents with two free components each; the third topic is the reference with eta 0.
  // Row 2 stays all zero, so its three equal exponents give exactly 1/3 each.
  Matrix eta(3, 2);
  eta(0, 0) = 800.0;  // would overflow without the shift
  eta(1, 0) = -1.0, eta(1, 1) = 2.0;
  const Matrix theta = doc_topic_from_eta(eta);
  ASSERT_EQ(theta.cols, 3u);
  // After the shift by the maximum the other two topics get exp(-800), which underflows to 0, so
  // exact equality holds.
  EXPECT_EQ(theta(0, 0), 1.0);
  EXPECT_EQ(theta(2, 0), 1.0 / 3.0);
  for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(theta(d, 0) + theta(d, 1) + theta(d, 2), 1.0, 1e-15);

  // No documents or a single one: the identity. A topic without spread: 1 on its diagonal.
  const Matrix eye = topic_correlation_from_theta(Matrix(0, 3));
  const Matrix one = topic_correlation_from_theta(Matrix(1, 3, 1.0 / 3));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(eye(i, j), i == j ? 1.0 : 0.0);
      EXPECT_EQ(one(i, j), i == j ? 1.0 : 0.0);
    }
  Matrix t(4, 3);
  const double a[] = {0.1, 0.5, 0.3, 0.7};
  // Column 1 is 0.8 - a[d], so it falls exactly as column 0 rises and their correlation is -1.
  // Column 2 is constant and has no variance to divide by.
  for (std::size_t d = 0; d < 4; ++d) t(d, 0) = a[d], t(d, 1) = 1.0 - a[d] - 0.2, t(d, 2) = 0.2;
  const Matrix r = topic_correlation_from_theta(t);
  EXPECT_NEAR(r(0, 1), -1.0, 1e-12);
  EXPECT_EQ(r(2, 2), 1.0);
  EXPECT_EQ(r(0, 2), 0.0);
}

TEST(CtmPosterior, DrawsAreFixedBySeed) {
  Matrix mean(2, 2);
  mean(0, 0) = 0.5, mean(1, 1) = -1.0;
  // One row-major 2 x 2 block per document, laid end to end: document 0 has variances 0.5 and 0.4,
  // document 1 is all zero.
  const std::vector<float> cov{0.5f, 0.1f, 0.1f, 0.4f, 0, 0, 0, 0};
  const Matrix a = sample_posterior_doc_topic(mean, cov, 3, 50, 13, quiet);
  EXPECT_EQ(a, sample_posterior_doc_topic(mean, cov, 3, 50, 13, quiet));
  EXPECT_NE(a, sample_posterior_doc_topic(mean, cov, 3, 50, 14, quiet));
  for (std::size_t d = 0; d < 2; ++d) EXPECT_NEAR(a(d, 0) + a(d, 1) + a(d, 2), 1.0, 1e-12);
  // A zero covariance still draws, through the jittered factor: every draw is the plug-in.
  const std::vector<double> plug = softmax_with_reference(mean.row(1));
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a(1, k), plug[k], 1e-4);
  EXPECT_EQ(sample_posterior_doc_topic(Matrix(0, 2), {}, 3, 5, 1, quiet).rows, 0u);
}

TEST(CtmPosterior, TransformOrderFallbacksAndRecomputation) {
  Matrix rows(3, 5);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t w = 0; w < 5; ++w) rows(k, w) = (w % 3 == k ? 0.6 : 0.1) / 1.0;
  // The rows need scaling because words 0..4 split unevenly: topics 0 and 1 have two heavy words
  // and sum to 1.5, topic 2 has one and sums to 1.0.
  for (std::size_t k = 0; k < 3; ++k) {
    double s = 0;
    for (double x : rows.row(k)) s += x;
    for (double& x : rows.row(k)) x /= s;
  }
  const std::vector<double> mu{0.2, -0.1}, sigma{1.0, 0.3, 0.3, 1.0};
  std::vector<std::vector<std::uint32_t>> docs;
  for (std::uint32_t d = 0; d < 40; ++d) docs.push_back({d % 5, (d * 3) % 5, 1});
  // Document 40 has no words, so nothing pulls its posterior from the prior mean and its row must
  // be the softmax of mu.
  docs.push_back({});
  const Matrix one = transform_docs_parallel(rows, mu, sigma, docs, quiet, 1);
  EXPECT_EQ(one, transform_docs_parallel(rows, mu, sigma, docs, quiet, 4));
  EXPECT_EQ(std::vector<double>(one.row(40).begin(), one.row(40).end()), softmax_with_reference(mu));
  EXPECT_EQ(transform_docs_parallel(rows, mu, sigma, {}, quiet, 2).rows, 0u);
  // A Sigma without a factor even after repair (a zero row) falls back to the jittered inverse.
  const Matrix singular = transform_docs_parallel(rows, mu, std::vector<double>{0, 0, 0, 1}, docs, quiet, 2);
  for (double x : singular.data) EXPECT_TRUE(std::isfinite(x));

  // Recomputed covariances equal the Laplace step at the stored means, narrowed.
  Matrix eta(41, 2);
  for (std::size_t d = 0; d < 41; ++d) eta(d, 0) = 0.1 * d, eta(d, 1) = -0.05 * d;
  std::vector<SparseDoc> sparse;
  for (const auto& d : docs) sparse.push_back(sparse_doc_from_tokens(d));
  EtaCovInputs in;
  in.num_topics = 3;
  in.topic_word = rows;
  in.mu = mu;
  in.sigma = sigma;
  // The inputs hold a pointer to eta, so eta must outlive both recomputation calls.
  in.eta_mean = &eta;
  const std::vector<float> all = recompute_eta_cov_parallel(in, sparse, quiet, 3);
  const auto inv = spd_inverse_logdet(sigma, 2);
  for (std::size_t d : {0u, 17u, 40u}) {
    const auto lp = compute_laplace_posterior(eta.row(d), rows, sparse[d], mu, inv.inverse, inv.half_logdet, false);
    // Each document owns (3 - 1)^2 = 4 floats, starting at d * 4. The single-document call below
    // keeps doubles, so it is compared without narrowing.
    for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(all[d * 4 + e], static_cast<float>(lp.nu[e]));
    EXPECT_EQ(recompute_doc_eta_cov(d, in, sparse, inv.inverse, inv.half_logdet), lp.nu);
  }
}

}  // namespace ctm_posterior_test
