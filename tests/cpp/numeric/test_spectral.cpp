// Spectral initialiser: absent results, the V = K closed form, anchor ties, both statistic
// forms (exact and projected) with their threshold, determinism, and recovery of separable
// topics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/numeric/spectral.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "support/progress.hpp"

namespace numeric_spectral_test {

using namespace merova;

namespace {
using Docs = std::vector<std::vector<std::uint32_t>>;
NoProgress none;

// Three topics over 30 words: topic t owns words 10t .. 10t+9; word 10t is its anchor and
// appears in every document of the topic. Each document draws from one topic only.
Docs separable_corpus() {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  Docs docs;
  for (int d = 0; d < 300; ++d) {
    const std::uint32_t t = static_cast<std::uint32_t>(d % 3);
    std::vector<std::uint32_t> doc = {10 * t};
    for (int i = 0; i < 12; ++i) doc.push_back(10 * t + static_cast<std::uint32_t>(uniform_below(rng, 10)));
    docs.push_back(doc);
  }
  return docs;
}

void expect_rows_are_distributions(const Matrix& m) {
  for (std::size_t k = 0; k < m.rows; ++k) {
    double s = 0;
    for (double x : m.row(k)) {
      EXPECT_GE(x, 0.0);
      s += x;
    }
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
}
}  // namespace

TEST(Spectral, AbsentResults) {
  EXPECT_FALSE(spectral_init(Docs{{0, 1}}, 3, 2, 10000, none));                // V < K
  EXPECT_FALSE(spectral_init(Docs{{0}, {1}, {2}}, 2, 3, 10000, none));         // no two-token doc
  EXPECT_FALSE(spectral_init(Docs{}, 1, 3, 10000, none));
  EXPECT_TRUE(spectral_init(Docs{{0}, {1}, {2}, {0, 1}}, 1, 3, 10000, none));  // one two-token doc
  // Words 0 and 1 have the same profile (both co-occur only with word 2): once one is an
  // anchor the other has no residual left, so a third anchor cannot be found.
  EXPECT_FALSE(spectral_init(Docs{{0, 2}, {1, 2}}, 3, 3, 10000, none));
  EXPECT_TRUE(spectral_init(Docs{{0, 2}, {1, 2}}, 2, 3, 10000, none));
  EXPECT_THROW(spectral_init(Docs{{0, 5}}, 1, 3, 10000, none), InternalError);
}

TEST(Spectral, VocabularyEqualToTopics) {
  // Word 0 co-occurs with 1 and itself, word 1 with 0 only, word 2 with itself: rows stay
  // independent, so all three words are anchors.
  const Docs docs = {{0, 0, 1}, {2, 2}, {0, 1, 2, 2}};
  const auto r = spectral_init(docs, 3, 3, 10000, none);
  ASSERT_TRUE(r);
  const double u[3] = {3.0 / 9, 2.0 / 9, 4.0 / 9};
  // Each row puts (u(a) + 1e-8) / (u(a) + 3e-8) on its anchor and 1e-8 / (u(a) + 3e-8) elsewhere.
  for (std::size_t k = 0; k < 3; ++k) {
    std::size_t anchor = 0;
    for (std::size_t w = 1; w < 3; ++w)
      if ((*r)(k, w) > (*r)(k, anchor)) anchor = w;
    for (std::size_t w = 0; w < 3; ++w) {
      const double want = ((w == anchor ? u[anchor] : 0.0) + 1e-8) / (u[anchor] + 3e-8);
      EXPECT_NEAR((*r)(k, w), want, 1e-15);
    }
  }
  expect_rows_are_distributions(*r);
}

TEST(Spectral, AnchorTiesGoToHigherId) {
  // Four words with unit-norm, mutually orthogonal rows: every squared norm ties, so the
  // anchors are word 3, then word 2 (highest ids first). Words 0 and 1 have no overlap with
  // either anchor and recover to the uniform mix.
  const Docs docs = {{0, 1}, {0, 1}, {2, 3}, {2, 3}};
  const auto r = spectral_init(docs, 2, 4, 10000, none);
  ASSERT_TRUE(r);
  const double u = 0.25, denom = u + 0.5 * u + 0.5 * u;  // column sums of u(w) c_k
  EXPECT_NEAR((*r)(0, 3), (u + 1e-8) / (denom + 4e-8), 1e-9);
  EXPECT_NEAR((*r)(0, 2), 1e-8 / (denom + 4e-8), 1e-12);
  EXPECT_NEAR((*r)(1, 2), (u + 1e-8) / (denom + 4e-8), 1e-9);
  EXPECT_NEAR((*r)(0, 0), (*r)(0, 1), 1e-15);
  EXPECT_NEAR((*r)(0, 0), (0.5 * u + 1e-8) / (denom + 4e-8), 1e-6);
}

TEST(Spectral, RecoversSeparableTopicsInBothForms) {
  const Docs docs = separable_corpus();
  for (std::size_t threshold : {std::size_t{30}, std::size_t{29}}) {  // exact, then projected
    const auto r = spectral_init(docs, 3, 30, threshold, none);
    ASSERT_TRUE(r) << threshold;
    expect_rows_are_distributions(*r);
    // Every topic puts nearly all its mass on one block of ten words, and the three topics
    // cover the three blocks.
    bool seen[3] = {false, false, false};
    for (std::size_t k = 0; k < 3; ++k) {
      double block[3] = {0, 0, 0};
      for (std::size_t w = 0; w < 30; ++w) block[w / 10] += (*r)(k, w);
      const std::size_t best = std::max_element(block, block + 3) - block;
      EXPECT_GT(block[best], 0.95) << threshold;
      seen[best] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
    // Deterministic: equal inputs give identical rows.
    EXPECT_EQ(*spectral_init(docs, 3, 30, threshold, none), *r);
  }
  // The two forms really differ.
  EXPECT_NE(*spectral_init(docs, 3, 30, 30, none), *spectral_init(docs, 3, 30, 29, none));
}

// A poll per anchor after the first, and one per budget of statistics work (the projected form
// does far more of it); polling changes nothing and a stop request ends the computation.
TEST(Spectral, PollsAndStops) {
  const Docs docs = separable_corpus();
  test_support::PollCounter exact, projected;
  EXPECT_EQ(*spectral_init(docs, 3, 30, 30, exact), *spectral_init(docs, 3, 30, 30, none));
  EXPECT_EQ(exact.polls, 2u);
  EXPECT_EQ(*spectral_init(docs, 3, 30, 29, projected), *spectral_init(docs, 3, 30, 29, none));
  EXPECT_GT(projected.polls, 4u);
  test_support::PollCounter stop(1);
  EXPECT_THROW(spectral_init(docs, 3, 30, 30, stop), test_support::StopRequest);
}

TEST(Spectral, MatchesReferenceInBothForms) {
  // Expected rows from a separate Python transcription of the method (pure floats, same
  // summation orders; the projected form uses its own ChaCha8 on the same fixed key
  // "merova-spectral-projection-key-1").
  const Docs docs = {{0, 1, 1, 2}, {2, 3, 3}, {4, 5, 0}, {1, 2, 5, 5, 5}, {3, 4}, {0}, {5, 1, 4, 2}};
  const std::vector<double> exact = {
      6.972753279236693e-08, 0.0032791068971686366, 1.0370118536486033e-06, 0.9508300623507182,
      6.972753279236693e-08, 0.045889654285193954,  3.011666415694459e-08,  0.14379605512237567,
      0.34346652462767124,   3.011666415694459e-08,  0.41068181407499943,   0.10205554594162525,
      0.259966711058699,     0.2547010750881564,     0.12920343524492028,   1.906422407959483e-08,
      1.906422407959483e-08, 0.35612874047977633};
  const std::vector<double> projected = {
      7.084184470783871e-08, 0.0004634242200722779, 1.075305847489407e-06, 0.9660252259487361,
      7.084184470783871e-08, 0.03351013284165467,   3.011621524184961e-08, 0.14925092526543837,
      0.33727029446160645,   3.011621524184961e-08,  0.41067569250507346,  0.10280302753545108,
      0.25885591091074744,   0.250941656974847,      0.13255372464271312,  1.898276540805202e-08,
      1.898276540805202e-08, 0.3576486695061617};
  for (auto [threshold, want] : {std::pair{std::size_t{6}, &exact}, std::pair{std::size_t{5}, &projected}}) {
    const auto r = spectral_init(docs, 3, 6, threshold, none);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows, 3u);
    ASSERT_EQ(r->cols, 6u);
    for (std::size_t i = 0; i < want->size(); ++i) EXPECT_NEAR(r->data[i], (*want)[i], 1e-13) << threshold << " " << i;
  }
}

TEST(Spectral, UnusedWordsAndProjectOut) {
  // Words 3 and 4 never occur: zero rows, u = 0, only the smoothing.
  const Docs docs = {{0, 0, 1}, {2, 2}, {0, 1, 2, 2}};
  const auto r = spectral_init(docs, 3, 5, 10000, none);
  ASSERT_TRUE(r);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ((*r)(k, 3), (*r)(k, 4));
    EXPECT_LT((*r)(k, 3), 1e-7);
  }

  Matrix m(3, 2);
  m.data = {3, 4, 6, 8, 1, 0};
  project_out_anchor(m, 0);
  EXPECT_NEAR(m(0, 0), 0, 1e-15);
  EXPECT_NEAR(m(1, 1), 0, 1e-15);
  EXPECT_NEAR(m(2, 0), 1 - 0.36, 1e-15);
  EXPECT_NEAR(m(2, 1), -0.48, 1e-15);
  Matrix z(2, 2, 0.0);
  z(1, 0) = 5;
  project_out_anchor(z, 0);  // zero anchor row: nothing changes
  EXPECT_EQ(z(1, 0), 5.0);
}

}  // namespace numeric_spectral_test
