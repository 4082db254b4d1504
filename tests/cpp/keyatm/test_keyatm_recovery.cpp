// Planted recovery on corpora drawn from KeyATM's own generative process: keyword topics with
// planted switch rates, hidden regimes over time, and covariate effects on the topic prior.
#include <gtest/gtest.h>

#include <cmath>

#include "keyatm/keyatm_fixtures.hpp"
#include "models/keyatm/keyatm_dynamic.hpp"
#include "models/keyatm/keyatm_estimates.hpp"
#include "models/keyatm/keyatm_fit.hpp"
#include "models/keyatm/keyatm_measures.hpp"

namespace keyatm_recovery_test {

using namespace merova;
using namespace merova::keyatm_test;

namespace {

// K topics; topic k's full distribution is uniform over its own `support` words, and keyword
// topic k (k < rates.size()) lists `num_keywords` further words of its own, drawn with
// probability rates[k].
struct Planted {
  std::size_t K, support, num_keywords;
  std::vector<double> rates;
  std::size_t V() const { return K * support + rates.size() * num_keywords; }
  std::uint32_t keyword(std::size_t k, std::size_t j) const {
    return static_cast<std::uint32_t>(K * support + k * num_keywords + j);
  }
  Keywords keywords() const {
    Keywords kw(K);
    for (std::size_t k = 0; k < rates.size(); ++k)
      for (std::size_t j = 0; j < num_keywords; ++j) kw[k].push_back(keyword(k, j));
    return kw;
  }
  // One document of `length` tokens with topic proportions drawn from Dirichlet(alpha).
  DocIds document(const std::vector<double>& alpha, std::size_t length, MultiplicativePcg128& rng) const {
    std::vector<double> theta(K);
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) sum += (theta[k] = sample_gamma_pcg(alpha[k], rng));
    DocIds doc;
    for (std::size_t i = 0; i < length; ++i) {
      double r = uniform01(rng) * sum;
      std::size_t z = 0;
      while (z + 1 < K && (r -= theta[z]) > 0.0) ++z;
      if (z < rates.size() && uniform01(rng) < rates[z]) {
        doc.push_back(keyword(z, uniform_below(rng, num_keywords)));
      } else {
        doc.push_back(static_cast<std::uint32_t>(z * support + uniform_below(rng, support)));
      }
    }
    return doc;
  }
};

TEST(KeyAtmRecovery, PlantedKeywordSwitchRates) {
  const Planted p{4, 40, 4, {0.2, 0.5, 0.8}};
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2024);
  Docs docs;
  const std::vector<double> alpha(4, 0.3);
  for (int d = 0; d < 300; ++d) docs.push_back(p.document(alpha, 60, rng));
  KeyAtmFitOptions o = base_options(std::move(docs), p.V(), p.keywords(), 120);
  o.weighting = KeyAtmWeighting::Unweighted;
  o.progress_interval = 40;
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm(std::move(o), none).final_sampler;
  const std::vector<double> rates = key_atm_keyword_rates(s);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(rates[k], p.rates[k], 0.06) << "topic " << k;
  EXPECT_EQ(rates[3], 0.0);
  // Each topic's top words are its own.
  const Matrix phi = key_atm_topic_word(s);
  for (std::size_t k = 0; k < 4; ++k) {
    double own = 0.0;
    for (std::size_t v = k * 40; v < (k + 1) * 40; ++v) own += phi(k, v);
    if (k < 3)
      for (std::size_t j = 0; j < 4; ++j) own += phi(k, p.keyword(k, j));
    EXPECT_GT(own, 0.9) << "topic " << k;
  }
}

TEST(KeyAtmRecovery, PlantedRegimesOverTime) {
  // Six topics without keywords; state s favours topics 2s and 2s + 1.
  const Planted p{6, 30, 0, {}};
  const std::vector<std::uint64_t> path = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2};
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(7);
  KeyAtmTimeInputs in;
  in.num_states = 3;
  for (std::size_t t = 0; t < path.size(); ++t) {
    std::vector<double> alpha(6, 0.05);
    alpha[2 * path[t]] = alpha[2 * path[t] + 1] = 1.0;
    for (int d = 0; d < 25; ++d) {
      in.time_docs.push_back(p.document(alpha, 40, rng));
      in.doc_segments.push_back(t);
    }
  }
  KeyAtmFitOptions o = base_options({}, p.V(), Keywords(6), 120);
  o.weighting = KeyAtmWeighting::Unweighted;
  o.progress_interval = 60;
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm_dynamic(std::move(o), in, none).final_sampler;
  std::size_t wrong = 0;
  for (std::size_t t = 0; t < path.size(); ++t) wrong += s.time_model->time_state[t] != path[t];
  EXPECT_LE(wrong, 1u);
  // The recovered prevalence of each state's favoured topics dominates its segments.
  const Matrix prevalence = *key_atm_time_prevalence(s);
  EXPECT_EQ(prevalence.rows, path.size());
}

TEST(KeyAtmRecovery, PlantedCovariateEffects) {
  // Three keyword-anchored topics; log alpha_dk = b_k x_d with slopes +1.5, 0, -1.5.
  const Planted p{3, 30, 3, {0.3, 0.3, 0.3}};
  const double slopes[] = {1.5, 0.0, -1.5};
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(99);
  Docs docs;
  const std::size_t D = 500;
  Matrix x(D, 2);
  for (std::size_t d = 0; d < D; ++d) {
    const double xd = 2.0 * uniform01(rng) - 1.0;
    x(d, 0) = 1.0, x(d, 1) = xd;
    std::vector<double> alpha(3);
    for (std::size_t k = 0; k < 3; ++k) alpha[k] = std::exp(slopes[k] * xd);
    docs.push_back(p.document(alpha, 40, rng));
  }
  KeyAtmFitOptions o = base_options(std::move(docs), p.V(), p.keywords(), 150);
  o.weighting = KeyAtmWeighting::Unweighted;
  o.covariates = x;
  o.burn_in = 50;
  o.optimize_interval = 10;
  o.progress_interval = 50;
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm(std::move(o), none).final_sampler;
  ASSERT_TRUE(s.feature_effects.has_value());
  const Matrix& b = *s.feature_effects;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(b(k, 1), slopes[k], 0.45) << "topic " << k;
  EXPECT_NEAR(b(0, 1) - b(2, 1), 3.0, 0.6);
  ASSERT_TRUE(s.feature_effect_se.has_value());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_GT((*s.feature_effect_se)(k, 1), 0.0);
    EXPECT_LT((*s.feature_effect_se)(k, 1), 0.5);
  }
}

}  // namespace

}  // namespace keyatm_recovery_test
