// The STS EM on corpora drawn from its own process: start values, determinism across team
// sizes, convergence and the recovery of planted sentiment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/sts/fit_sts.hpp"
#include "models/sts/sts_doc.hpp"

namespace merova::sts_fit_sts_test {
namespace {

struct StsCorpus {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<double> seeds, sentiment;  // per document; sentiment is the planted a_d (shared by topics)
};

// K topics on blocks of V / K words; kappa_s tilts the first half of each block up and the
// second half down. Document sentiment a_d ~ seed_d + small noise, seeds in {-1, 0, 1}.
StsCorpus draw_corpus(std::size_t k, std::size_t v, std::size_t d_count, std::size_t len, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix kt(k, v), ks(k, v);
  const std::size_t block = v / k;
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = t * block; w < (t + 1) * block; ++w) {
      kt(t, w) = 2.5;
      ks(t, w) = w < t * block + block / 2 ? 1.2 : -1.2;
    }
  const std::vector<double> m(v, std::log(1.0 / static_cast<double>(v)));
  const StsContent c{&kt, &ks, m, k};
  StsCorpus out;
  for (std::size_t d = 0; d < d_count; ++d) {
    const double s = static_cast<double>(d % 3) - 1.0;
    const double a = s + 0.2 * (uniform01(rng) - 0.5);
    out.seeds.push_back(s);
    out.sentiment.push_back(a);
    std::vector<double> x(2 * k - 1, a);
    for (std::size_t t = 0; t + 1 < k; ++t) x[t] = 1.5 * (uniform01(rng) - 0.5);
    const StsDocDistributions dist = sts_doc_distributions(x, c);
    std::vector<std::uint32_t> doc;
    for (std::size_t n = 0; n < len; ++n) {
      const std::size_t t = pick_by_subtraction(dist.theta, uniform01(rng));
      doc.push_back(static_cast<std::uint32_t>(pick_by_subtraction(dist.rows.row(t), uniform01(rng))));
    }
    out.docs.push_back(std::move(doc));
  }
  return out;
}

StsFitOptions options_for(const StsCorpus& c, std::size_t k, std::size_t v) {
  StsFitOptions o;
  o.num_topics = k;
  o.num_words = v;
  o.seeds = c.seeds;
  o.iters = 6;
  return o;
}

TEST(FitSts, ZeroIterationsKeepsTheStart) {
  StsCorpus c = draw_corpus(2, 12, 9, 20, 1);
  c.docs[4].clear();
  StsFitOptions o = options_for(c, 2, 12);
  o.iters = 0;
  Matrix design(9, 2, 1.0);
  o.design = design;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  NoProgress none;
  const StsFitResult r = fit_sts(c.docs, o, rng, none);
  EXPECT_TRUE(r.bound_history.empty());
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 0u);
  for (std::size_t d = 0; d < 9; ++d) {
    EXPECT_EQ(r.eta_mean(d, 0), 0.0);
    EXPECT_NEAR(r.eta_mean(d, 1), c.seeds[d], 1e-15);  // the seeds have mean 0
  }
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r.sigma[i], i % 4 == 0 ? 20.0 : 0.0);
  EXPECT_EQ(r.eta_cov.data, std::vector<double>(9 * 9, 0.0));
  ASSERT_TRUE(r.gamma.has_value());
  EXPECT_EQ(r.gamma->data, std::vector<double>(2 * 3, 0.0));
  EXPECT_EQ(r.sigma_estep, r.sigma);
  EXPECT_EQ(r.initialization, "spectral");
}

TEST(FitSts, SameFitForEveryTeamSizeAndEmptyDocumentsTakeTheirPrior) {
  StsCorpus c = draw_corpus(3, 18, 40, 30, 2);
  c.docs[7].clear();
  for (KappaEstimatorKind kind : {KappaEstimatorKind::Ridge, KappaEstimatorKind::Adjusted}) {
    StsFitOptions o = options_for(c, 3, 18);
    o.kappa.kind = kind;
    o.cran_damping = kind == KappaEstimatorKind::Adjusted;
    o.keep_eta_cov = kind == KappaEstimatorKind::Ridge;
    o.iters = 3;
    std::vector<StsFitResult> fits;
    for (int threads : {1, 8}) {
      o.num_threads = threads;
      ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
      NoProgress none;
      fits.push_back(fit_sts(c.docs, o, rng, none));
    }
    EXPECT_EQ(fits[0].eta_mean.data, fits[1].eta_mean.data);
    EXPECT_EQ(fits[0].eta_cov.data, fits[1].eta_cov.data);
    EXPECT_EQ(fits[0].sigma, fits[1].sigma);
    EXPECT_EQ(fits[0].kappa_sentiment.data, fits[1].kappa_sentiment.data);
    EXPECT_EQ(fits[0].bound_history, fits[1].bound_history);
    // The empty document holds its prior: the common mean of the last E-step (the mean of the
    // other documents' previous means, not its seed start) and, when kept, Sigma as covariance.
    double seed_mean = 0.0;
    for (double sd : c.seeds) seed_mean += sd;
    seed_mean /= static_cast<double>(c.seeds.size());
    EXPECT_NE(fits[0].eta_mean(7, 2), c.seeds[7] - seed_mean);
    if (o.keep_eta_cov) {
      for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(fits[0].eta_cov(7, i), fits[0].sigma_estep[i]);
    }
    for (double b : fits[0].bound_history) EXPECT_TRUE(std::isfinite(b));
    // The loop hit the cap: the final globals had one more M-step than the E-step's.
    EXPECT_NE(fits[0].sigma, fits[0].sigma_estep);
  }
}

TEST(FitSts, RecoversPlantedSentimentAndConverges) {
  const std::size_t k = 2, v = 20;
  const StsCorpus c = draw_corpus(k, v, 90, 60, 3);
  StsFitOptions o = options_for(c, k, v);
  o.iters = 40;
  o.tolerance = 1e-4;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  const StsFitResult r = fit_sts(c.docs, o, rng, none);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.sigma, r.sigma_estep);  // no M-step after the converged E-step
  // Each fitted topic's sentiment correlates with the planted sentiment.
  const Matrix sent = sts_sentiment_rows(r.eta_mean, k);
  for (std::size_t t = 0; t < k; ++t) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = static_cast<double>(c.docs.size());
    for (std::size_t d = 0; d < c.docs.size(); ++d) {
      const double x = sent(d, t), y = c.sentiment[d];
      sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    }
    const double corr = (sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    EXPECT_GT(corr, 0.8) << "topic " << t;
  }
  // At a high level the planted positive words lead each topic.
  const StsContent content{&r.kappa_topic, &r.kappa_sentiment, r.background, k};
  const Matrix up = sts_topic_word_at(content, 2.0), down = sts_topic_word_at(content, -2.0);
  for (std::size_t t = 0; t < k; ++t) {
    std::size_t best_up = 0, best_down = 0;
    for (std::size_t w = 0; w < v; ++w) {
      if (up(t, w) > up(t, best_up)) best_up = w;
      if (down(t, w) > down(t, best_down)) best_down = w;
    }
    // Fitted topics may come in either order; the block of the top word decides.
    const std::size_t block = best_up / (v / k);
    EXPECT_LT(best_up % (v / k), v / k / 2) << "topic " << t;
    EXPECT_EQ(best_down / (v / k), block);
    EXPECT_GE(best_down % (v / k), v / k / 2) << "topic " << t;
  }
}

}  // namespace
}  // namespace merova::sts_fit_sts_test

namespace merova::sts_fit_sts_test {
namespace {

TEST(FitSts, TransformAndRecomputedCovariances) {
  StsCorpus c = draw_corpus(3, 18, 30, 25, 4);
  c.docs[3].clear();
  StsFitOptions o = options_for(c, 3, 18);
  o.iters = 3;
  o.tolerance = 0.0;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2);
  NoProgress none;
  const StsFitResult r = fit_sts(c.docs, o, rng, none);
  EXPECT_EQ(r.iterations, 3u);
  std::vector<SparseDoc> docs;
  for (const auto& d : c.docs) docs.push_back(sparse_doc_from_tokens(d));
  // At the E-step's globals the recomputed covariances are the fit's own.
  const StsContent estep{&r.kappa_topic_estep, &r.kappa_sentiment_estep, r.background, 3};
  const Matrix again = sts_recompute_eta_cov(docs, r.eta_mean, estep, r.sigma_estep, none, 8);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (d == 3) continue;  // no E-step record: its stored row stays zero
    for (std::size_t i = 0; i < 25; ++i) EXPECT_NEAR(again(d, i), r.eta_cov(d, i), 1e-12);
  }
  const StsContent final_globals{&r.kappa_topic, &r.kappa_sentiment, r.background, 3};
  const Matrix one = sts_transform_docs(docs, final_globals, r.sigma, none, 1);
  const Matrix many = sts_transform_docs(docs, final_globals, r.sigma, none, 8);
  EXPECT_EQ(one.data, many.data);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_DOUBLE_EQ(one(3, t), 1.0 / 3.0);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    double s = 0.0;
    for (std::size_t t = 0; t < 3; ++t) s += one(d, t);
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
}

}  // namespace
}  // namespace merova::sts_fit_sts_test
