// The alpha slice sampler: the density against a document-by-document evaluation of the
// collapsed posterior in token units (exact and with a stride), the order in which it consumes
// its generator, the prior alone without data, and the posterior it targets on planted counts.
#include <gtest/gtest.h>

#include <cmath>

#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace keyatm_alpha_slice_test {

using namespace merova;

namespace {

// Assignments of D documents over K topics, document d holding the topics in `docs[d]`.
KeyAtmAssignments assignments_of(const std::vector<std::vector<std::uint32_t>>& docs) {
  KeyAtmAssignments a;
  a.doc_offsets.push_back(0);
  for (const auto& doc : docs) {
    for (std::uint32_t k : doc) a.buckets.push_back(2 * k + (k % 2));  // the switch does not matter
    a.doc_offsets.push_back(a.buckets.size());
  }
  return a;
}

// D documents of 0 to 40 tokens (the longer ones beyond the dense histogram table) over K topics.
std::vector<std::vector<std::uint32_t>> random_topics(std::size_t D, std::uint32_t K, std::uint64_t seed) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  std::vector<std::vector<std::uint32_t>> docs(D);
  for (auto& doc : docs) {
    const std::size_t len = uniform_below(rng, 41);
    const auto main_topic = static_cast<std::uint32_t>(uniform_below(rng, K));
    for (std::size_t i = 0; i < len; ++i)
      doc.push_back(uniform_below(rng, 3) == 0 ? static_cast<std::uint32_t>(uniform_below(rng, K)) : main_topic);
  }
  return docs;
}

// The log posterior of alpha_k written out document by document: the Gamma(a, b) prior plus,
// per document, the Dirichlet-multinomial terms of its token counts with the prior in token
// units (alpha times `scale`).
double by_hand(const std::vector<std::vector<std::uint32_t>>& docs, const std::vector<std::size_t>& visit,
               const std::vector<double>& alpha, std::size_t k, double a, double b, double scale, double weight) {
  const double x = alpha[k];
  double A = 0.0;
  for (double v : alpha) A += v;
  double data = 0.0;
  for (std::size_t d : visit) {
    double n_dk = 0.0;
    for (std::uint32_t t : docs[d]) n_dk += t == k ? 1.0 : 0.0;
    const double n_d = static_cast<double>(docs[d].size());
    data += std::lgamma(n_dk + x * scale) - std::lgamma(x * scale) + std::lgamma(A * scale) -
            std::lgamma(n_d + A * scale);
  }
  return -a * std::log(b) - std::lgamma(a) + (a - 1.0) * std::log(x) - x / b + weight * data;
}

TEST(KeyAtmAlphaSlice, DensityMatchesTheCollapsedPosteriorByHand) {
  const auto docs = random_topics(10, 3, 1);
  const KeyAtmAssignments asg = assignments_of(docs);
  const std::vector<double> base = {0.3, 1.7, 0.05};
  for (double scale : {1.0, 0.125}) {
    for (double x : {0.01, 0.4, 1.7, 9.0}) {
      std::vector<double> alpha = base;
      alpha[1] = x;
      // Documents 2..6, every one visited.
      const KeyAtmAlphaData exact = key_atm_alpha_data(asg, 3, {2, 7}, 1, scale);
      const double want = by_hand(docs, {2, 3, 4, 5, 6}, alpha, 1, 2.0, 1.5, scale, 1.0);
      EXPECT_NEAR(alpha_log_density(alpha, 1, exact, {2.0, 1.5}), want, 1e-9 * std::fabs(want)) << x;
      EXPECT_EQ(key_atm_alpha_data(asg, 3, {2, 7}, 0, scale).topic_counts, exact.topic_counts);
      // Stride 3 over documents 0..9: documents 0, 3, 6 and 9, each standing for 10 / 4.
      const KeyAtmAlphaData strided = key_atm_alpha_data(asg, 3, {0, 10}, 3, scale);
      const double want3 = by_hand(docs, {0, 3, 6, 9}, alpha, 1, 2.0, 1.5, scale, 10.0 / 4.0);
      EXPECT_NEAR(alpha_log_density(alpha, 1, strided, {2.0, 1.5}), want3, 1e-9 * std::fabs(want3)) << x;
    }
  }
}

TEST(KeyAtmAlphaSlice, WithoutDataTheDensityIsThePrior) {
  const auto docs = random_topics(8, 2, 2);
  const KeyAtmAssignments asg = assignments_of(docs);
  const std::vector<double> alpha = {0.7, 2.5};
  const double prior = ((-2.0 * std::log(1.0) - ln_gamma_stirling10(2.0)) + std::log(2.5)) - 2.5;
  EXPECT_EQ(alpha_log_density(alpha, 1, key_atm_alpha_data(asg, 2, {4, 4}, 1, 1.0), {2.0, 1.0}), prior);
  EXPECT_EQ(alpha_log_density(alpha, 1, key_atm_alpha_data(asg, 2, {4, 4}, 5, 1.0), {2.0, 1.0}), prior);
  // Tokens without weight (a scale of 0) carry no information about alpha.
  EXPECT_EQ(alpha_log_density(alpha, 1, key_atm_alpha_data(asg, 2, {0, 8}, 1, 0.0), {2.0, 1.0}), prior);
}

// The sampler restated: K - 1 shuffle draws, then per topic in the shuffled order one draw for
// the level and one per proposal, each proposal evaluated with the proposed value in place.
void replay_slice(std::vector<double>& alpha, std::uint64_t kw, const KeyAtmAlphaData& data,
                  const KeyAtmSliceSettings& st, MultiplicativePcg128& rng) {
  const std::size_t K = alpha.size();
  std::vector<std::size_t> order(K);
  for (std::size_t i = 0; i < K; ++i) order[i] = i;
  for (std::size_t i = K; i-- > 1;) std::swap(order[i], order[uniform_index_scaled(rng, i + 1)]);
  for (std::size_t k : order) {
    const KeyAtmGammaPrior prior = k < kw ? st.keyword : st.regular;
    const double x0 = alpha[k], y0 = x0 / (x0 + 1.0);
    const double f0 = alpha_log_density(alpha, k, data, prior);
    const double level = std::log(std::fmax(uniform01(rng), 1e-300)) + (f0 - 2.0 * std::log(1.0 - y0));
    double lo = st.lower, hi = st.upper;
    bool accepted = false;
    for (int p = 0; p < 200 && !accepted; ++p) {
      const double y = lo + (hi - lo) * uniform01(rng);
      alpha[k] = y / (1.0 - y);
      accepted = alpha_log_density(alpha, k, data, prior) - 2.0 * std::log(1.0 - y) > level;
      if (!accepted) (y > y0 ? hi : lo) = y;
    }
    if (!accepted) alpha[k] = x0;
  }
}

TEST(KeyAtmAlphaSlice, ConsumesItsGeneratorInOrder) {
  const KeyAtmSliceSettings st;
  for (std::uint32_t K : {3u, 1u}) {
    const KeyAtmAlphaData data = key_atm_alpha_data(assignments_of(random_topics(12, K, 3)), K, {0, 12}, 1, 1.0);
    std::vector<double> alpha(K), ref;
    for (std::size_t k = 0; k < K; ++k) alpha[k] = 0.2 + 0.35 * static_cast<double>(k);
    ref = alpha;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(77);
    auto replay = rng;
    slice_sample_alpha(alpha, 1, data, st, rng);
    replay_slice(ref, 1, data, st, replay);
    EXPECT_EQ(alpha, ref) << K << " topics";
    EXPECT_EQ(rng.state(), replay.state()) << K << " topics";
  }
}

TEST(KeyAtmAlphaSlice, EmptyRangeSamplesThePrior) {
  const KeyAtmAlphaData data = key_atm_alpha_data(assignments_of({}), 2, {0, 0}, 1, 1.0);
  std::vector<double> alpha = {1.0, 1.0};
  KeyAtmSliceSettings st;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  double keyword = 0.0, regular = 0.0;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    slice_sample_alpha(alpha, 1, data, st, rng);
    for (double a : alpha) {
      EXPECT_GE(a, 1e-9);
      EXPECT_LT(a, 100.0);
    }
    keyword += alpha[0];
    regular += alpha[1];
  }
  EXPECT_NEAR(keyword / draws, 1.0, 0.1);  // Exponential(1)
  EXPECT_NEAR(regular / draws, 2.0, 0.15);  // Gamma(2, 1)
}

// Topic counts drawn from a Dirichlet(0.4)-multinomial: the sampled alpha settles near 0.4 in
// token units whatever the token weight, so with a mean weight of 8 near 3.2 (a likelihood
// over weighted counts would read every token as 8 draws and settle far below).
TEST(KeyAtmAlphaSlice, RecoversAPlantedPriorInTokenUnits) {
  const std::uint32_t K = 4;
  const double planted = 0.4;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
  std::vector<std::vector<std::uint32_t>> docs(3000);
  for (auto& doc : docs) {
    std::vector<double> theta(K);
    double sum = 0.0;
    for (double& t : theta) sum += (t = sample_gamma_pcg(planted, rng));
    for (int i = 0; i < 30; ++i) {
      double u = uniform01(rng) * sum;
      std::uint32_t k = 0;
      while (k + 1 < K && (u -= theta[k]) > 0.0) ++k;
      doc.push_back(k);
    }
  }
  const KeyAtmAssignments asg = assignments_of(docs);
  for (double weight : {1.0, 8.0}) {
    const KeyAtmAlphaData data = key_atm_alpha_data(asg, K, {0, docs.size()}, 1, 1.0 / weight);
    std::vector<double> alpha(K, 2.0);
    KeyAtmSliceSettings st;
    auto r = seed_rng_from_u64<MultiplicativePcg128>(6);
    double mean = 0.0;
    for (int pass = 0; pass < 300; ++pass) {
      slice_sample_alpha(alpha, 0, data, st, r);
      if (pass >= 100)
        for (double a : alpha) mean += a / (200.0 * K);
    }
    EXPECT_NEAR(mean / weight, planted, 0.05) << "mean token weight " << weight;
  }
}

}  // namespace

}  // namespace keyatm_alpha_slice_test
