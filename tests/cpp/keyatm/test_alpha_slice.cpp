// The alpha slice sampler: the density by hand (exact and with a stride), the order in which it
// consumes its generator, parallel term evaluation giving the same bits, and the prior alone
// over an empty range.
#include <gtest/gtest.h>

#include <cmath>

#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/keyatm/alpha_slice.hpp"
#include "models/keyatm/keyatm_state.hpp"

using namespace merova;

namespace {

// D documents of counts over K topics, with their lengths.
struct Counts {
  Matrix n;
  std::vector<double> len;
};

Counts counts(std::size_t D, std::size_t K, std::uint64_t seed) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Counts c{Matrix(D, K), std::vector<double>(D, 0.0)};
  for (std::size_t d = 0; d < D; ++d)
    for (std::size_t k = 0; k < K; ++k) {
      const double v = uniform_below(rng, 3) == 0 ? 0.0 : std::floor(uniform01(rng) * 6.0) * 0.75;
      c.n(d, k) = v;
      c.len[d] += v;
    }
  return c;
}

TEST(KeyAtmAlphaSlice, DensityByHandExactAndStrided) {
  const Counts c = counts(10, 3, 1);
  const std::vector<double> alpha = {0.3, 1.7, 0.05};
  const double A = (0.3 + 1.7) + 0.05, x = 1.7, a = 2.0, b = 1.5;
  const double prior = (((-a * std::log(b)) - ln_gamma_stirling10(a)) + (a - 1.0) * std::log(x)) - x / b;
  auto t = [&](std::size_t d) {
    return (ln_gamma_stirling10(c.n(d, 1) + x) + (ln_gamma_stirling10(A) - ln_gamma_stirling10(x))) -
           ln_gamma_stirling10(c.len[d] + A);
  };
  double exact = prior;
  for (std::size_t d = 2; d < 7; ++d) exact += t(d);
  EXPECT_EQ(alpha_log_density(alpha, 1, {2, 7}, c.n, c.len, {a, b}, 1), exact);
  EXPECT_EQ(alpha_log_density(alpha, 1, {2, 7}, c.n, c.len, {a, b}, 0), exact);
  // Stride 3 over documents 0..9: documents 0, 3, 6, 9, scaled by 10 / 4.
  const double sub = ((t(0) + t(3)) + t(6)) + t(9);
  EXPECT_EQ(alpha_log_density(alpha, 1, {0, 10}, c.n, c.len, {a, b}, 3), prior + (10.0 / 4.0) * (0.0 + sub));
  // An empty range is the prior alone.
  EXPECT_EQ(alpha_log_density(alpha, 1, {4, 4}, c.n, c.len, {a, b}, 1), prior);
  EXPECT_EQ(alpha_log_density(alpha, 1, {4, 4}, c.n, c.len, {a, b}, 5), prior);
}

TEST(KeyAtmAlphaSlice, ParallelTermsGiveTheSameBits) {
  // Enough documents that every stride's density is evaluated by a team of 4 and of 2.
  const std::size_t D = 20000;
  const Counts c = counts(D, 4, 2);
  const std::vector<double> start = {0.5, 0.1, 2.0, 0.01};
  for (std::uint64_t stride : {1u, 2u}) {
    EXPECT_EQ(alpha_log_density(start, 2, {0, D}, c.n, c.len, {1, 1}, stride, 1),
              alpha_log_density(start, 2, {0, D}, c.n, c.len, {1, 1}, stride, 4));
    std::vector<double> serial = start, parallel = start;
    KeyAtmSliceSettings s1, s4;
    s1.stride = s4.stride = stride;
    s4.num_threads = 4;
    auto r1 = seed_rng_from_u64<MultiplicativePcg128>(9), r4 = r1;
    slice_sample_alpha(serial, 1, {0, D}, c.n, c.len, s1, r1);
    slice_sample_alpha(parallel, 1, {0, D}, c.n, c.len, s4, r4);
    EXPECT_EQ(serial, parallel);
    EXPECT_EQ(r1.state(), r4.state());
  }
}

// The sampler restated: K - 1 shuffle draws, then per topic in the shuffled order one draw for
// the level and one per proposal, each proposal evaluated with the proposed value in place.
void replay_slice(std::vector<double>& alpha, std::uint64_t kw, IndexRange docs, const Counts& c,
                  const KeyAtmSliceSettings& st, MultiplicativePcg128& rng) {
  const std::size_t K = alpha.size();
  std::vector<std::size_t> order(K);
  for (std::size_t i = 0; i < K; ++i) order[i] = i;
  for (std::size_t i = K; i-- > 1;) std::swap(order[i], order[uniform_index_scaled(rng, i + 1)]);
  for (std::size_t k : order) {
    const KeyAtmGammaPrior prior = k < kw ? st.keyword : st.regular;
    const double x0 = alpha[k], y0 = x0 / (x0 + 1.0);
    const double f0 = alpha_log_density(alpha, k, docs, c.n, c.len, prior, 1);
    const double level = std::log(std::fmax(uniform01(rng), 1e-300)) + (f0 - 2.0 * std::log(1.0 - y0));
    double lo = st.lower, hi = st.upper;
    bool accepted = false;
    for (int p = 0; p < 200 && !accepted; ++p) {
      const double y = lo + (hi - lo) * uniform01(rng);
      alpha[k] = y / (1.0 - y);
      accepted = alpha_log_density(alpha, k, docs, c.n, c.len, prior, 1) - 2.0 * std::log(1.0 - y) > level;
      if (!accepted) (y > y0 ? hi : lo) = y;
    }
    if (!accepted) alpha[k] = x0;
  }
}

TEST(KeyAtmAlphaSlice, ConsumesItsGeneratorInOrder) {
  const KeyAtmSliceSettings st;
  for (std::size_t K : {3u, 1u}) {
    const Counts c = counts(12, K, 3);
    std::vector<double> alpha(K), ref;
    for (std::size_t k = 0; k < K; ++k) alpha[k] = 0.2 + 0.35 * static_cast<double>(k);
    ref = alpha;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(77);
    auto replay = rng;
    slice_sample_alpha(alpha, 1, {0, 12}, c.n, c.len, st, rng);
    replay_slice(ref, 1, {0, 12}, c, st, replay);
    EXPECT_EQ(alpha, ref) << K << " topics";
    EXPECT_EQ(rng.state(), replay.state()) << K << " topics";
  }
}

TEST(KeyAtmAlphaSlice, EmptyRangeSamplesThePrior) {
  const Matrix n(0, 2);
  const std::vector<double> len;
  std::vector<double> alpha = {1.0, 1.0};
  KeyAtmSliceSettings st;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  double keyword = 0.0, regular = 0.0;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    slice_sample_alpha(alpha, 1, {0, 0}, n, len, st, rng);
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

}  // namespace
