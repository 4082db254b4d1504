// Recovery on a corpus drawn from the logistic-normal model: planted topics, a prior
// covariance with two correlated pairs, and the effects of a binary prevalence covariate.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/seed.hpp"
#include "ctm/ctm_fixtures.hpp"
#include "models/ctm/fit_batch.hpp"

using namespace merova;
using namespace merova::ctm_test;

namespace {

double cosine(std::span<const double> a, std::span<const double> b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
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

  // Planted topic p is fitted topic match[p]; each match unique, cosine >= 0.9.
  std::vector<std::size_t> match(K);
  std::vector<bool> used(K, false);
  for (std::size_t p = 0; p < K; ++p) {
    double best = -1;
    for (std::size_t f = 0; f < K; ++f) {
      const double c = cosine(planted.topic_word.row(p), fit.topic_word.row(f));
      if (c > best) best = c, match[p] = f;
    }
    EXPECT_GE(best, 0.9) << "planted topic " << p;
    EXPECT_FALSE(used[match[p]]);
    used[match[p]] = true;
  }

  // The fitted log-ratios against the planted reference topic: eta'_p = eta_match[p] - eta_match[ref].
  Matrix a(K1, K1, 0.0);
  for (std::size_t p = 0; p < K1; ++p) {
    if (match[p] < K1) a(p, match[p]) += 1.0;
    if (match[K1] < K1) a(p, match[K1]) -= 1.0;
  }
  Matrix s(K1, K1, 0.0), g(2, K1, 0.0);
  for (std::size_t i = 0; i < K1; ++i)
    for (std::size_t j = 0; j < K1; ++j)
      for (std::size_t l = 0; l < K1; ++l)
        for (std::size_t m = 0; m < K1; ++m) s(i, j) += a(i, l) * fit.sigma[l * K1 + m] * a(j, m);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < K1; ++i)
      for (std::size_t l = 0; l < K1; ++l) g(r, i) += (*fit.gamma)(r, l) * a(i, l);
  auto corr = [&](std::size_t i, std::size_t j) { return s(i, j) / std::sqrt(s(i, i) * s(j, j)); };
  EXPECT_GT(corr(0, 1), 0.3);
  EXPECT_LT(corr(2, 3), -0.3);
  for (auto [i, j] : {std::pair{0, 2}, {0, 3}, {1, 2}, {1, 3}})
    EXPECT_LT(std::fabs(corr(i, j)), std::fabs(corr(0, 1))) << i << "," << j;
  // The covariate's effects within 0.3 of the planted ones.
  for (std::size_t i = 0; i < K1; ++i) EXPECT_NEAR(g(1, i), gamma(1, i), 0.3) << "component " << i;
}
