// Recovery on corpora drawn from the logistic-normal model: planted topics, prior covariances
// with correlated pairs, and the effects of a binary prevalence covariate; by batch EM and by
// stochastic variational inference.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/seed.hpp"
#include "ctm/ctm_fixtures.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/fit_svi.hpp"

namespace ctm_recovery_test {

using namespace merova;
using namespace merova::ctm_test;

namespace {

double cosine(std::span<const double> a, std::span<const double> b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

// Planted topic p is fitted topic match[p]; each match unique, cosine >= 0.9.
std::vector<std::size_t> match_topics(const Matrix& planted, const Matrix& fitted) {
  const std::size_t k = planted.rows;
  std::vector<std::size_t> match(k);
  std::vector<bool> used(k, false);
  for (std::size_t p = 0; p < k; ++p) {
    double best = -1;
    for (std::size_t f = 0; f < k; ++f) {
      const double c = cosine(planted.row(p), fitted.row(f));
      if (c > best) best = c, match[p] = f;
    }
    EXPECT_GE(best, 0.9) << "planted topic " << p;
    EXPECT_FALSE(used[match[p]]);
    used[match[p]] = true;
  }
  return match;
}

// The fitted log-ratios against the planted reference topic: eta'_p = eta_match[p] - eta_match[ref],
// as the map A (K-1 x K-1) from fitted to planted components.
Matrix to_planted_frame(const std::vector<std::size_t>& match) {
  const std::size_t k1 = match.size() - 1;
  Matrix a(k1, k1, 0.0);
  for (std::size_t p = 0; p < k1; ++p) {
    if (match[p] < k1) a(p, match[p]) += 1.0;
    if (match[k1] < k1) a(p, match[k1]) -= 1.0;
  }
  return a;
}

// The correlation matrix of A Sigma A'.
Matrix planted_correlation(const Matrix& a, const std::vector<double>& sigma) {
  const std::size_t k1 = a.rows;
  Matrix s(k1, k1, 0.0), r(k1, k1);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k1; ++j)
      for (std::size_t l = 0; l < k1; ++l)
        for (std::size_t m = 0; m < k1; ++m) s(i, j) += a(i, l) * sigma[l * k1 + m] * a(j, m);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k1; ++j) r(i, j) = s(i, j) / std::sqrt(s(i, i) * s(j, j));
  return r;
}

}  // namespace

TEST(CtmRecovery, TopicsCorrelationSignsAndCovariateEffects) {
  const std::size_t K = 5, K1 = 4, V = 250;
  // Free components 0,1 correlated +0.8 and 2,3 correlated -0.8, variance 1.
  std::vector<double> sigma = identity_sigma(K1);
  sigma[0 * K1 + 1] = sigma[1 * K1 + 0] = 0.8;
  sigma[2 * K1 + 3] = sigma[3 * K1 + 2] = -0.8;
  Matrix gamma(2, K1, 0.0);
  gamma(1, 0) = 1.0;
  gamma(1, 2) = -1.0;
  const PlantedCorpus planted = planted_corpus(K, V, 1500, 80, sigma, gamma, 2024);

  CtmBatchOptions o;
  o.num_topics = K;
  o.num_words = V;
  o.iters = 60;
  o.em_tol = 1e-6;
  o.prevalence = planted.design;
  o.keep_eta_cov = false;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  const CtmFitResult fit = fit_ctm_batch(planted.docs, o, rng, none);

  const Matrix a = to_planted_frame(match_topics(planted.topic_word, fit.topic_word));
  const Matrix corr = planted_correlation(a, fit.sigma);
  EXPECT_GT(corr(0, 1), 0.3);
  EXPECT_LT(corr(2, 3), -0.3);
  for (auto [i, j] : {std::pair{0, 2}, {0, 3}, {1, 2}, {1, 3}})
    EXPECT_LT(std::fabs(corr(i, j)), std::fabs(corr(0, 1))) << i << "," << j;
  // The covariate's effects within 0.3 of the planted ones.
  Matrix g(2, K1, 0.0);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < K1; ++i)
      for (std::size_t l = 0; l < K1; ++l) g(r, i) += (*fit.gamma)(r, l) * a(i, l);
  for (std::size_t i = 0; i < K1; ++i) EXPECT_NEAR(g(1, i), gamma(1, i), 0.3) << "component " << i;
}

TEST(CtmRecovery, StochasticTopicsAndCorrelationSigns) {
  const std::size_t K = 5, K1 = 4, V = 200;
  std::vector<double> sigma = identity_sigma(K1);
  sigma[0 * K1 + 1] = sigma[1 * K1 + 0] = 0.8;
  sigma[2 * K1 + 3] = sigma[3 * K1 + 2] = -0.8;
  const PlantedCorpus planted = planted_corpus(K, V, 1200, 60, sigma, Matrix(), 77);

  CtmSviOptions o;
  o.num_topics = K;
  o.num_words = V;
  o.iters = 60;
  o.batch_size = 100;
  o.tau = 0.0;
  o.kappa = 0.5;
  o.convergence_tol = 0.0;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  const CtmFitResult fit = fit_ctm_svi(planted.docs, o, rng, none);

  const Matrix corr = planted_correlation(to_planted_frame(match_topics(planted.topic_word, fit.topic_word)), fit.sigma);
  EXPECT_GT(corr(0, 1), 0.3);
  EXPECT_LT(corr(2, 3), -0.3);
  for (auto [i, j] : {std::pair{0, 2}, {0, 3}, {1, 2}, {1, 3}})
    EXPECT_LT(std::fabs(corr(i, j)), std::fabs(corr(0, 1))) << i << "," << j;
}

}  // namespace ctm_recovery_test
