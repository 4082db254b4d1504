/*
 * Checks fit_semantic_signal_separation, and the two matrix helpers symmetric_decorrelation and
 * positive_pole_rows, on synthetic data with a known answer. mixed() plants independent Laplace
 * sources and blends them into document vectors; random_matrix() supplies word vectors; fit() runs
 * the model with a fixed seed and no progress output. The tests then compare the fitted model with
 * the planted sources, with formulas worked out by hand, or bit for bit with a second fit. Those
 * bitwise comparisons hold only because fit() builds a new generator from the seed on each call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/corex_s3/s3.hpp"
#include "support/progress.hpp"

namespace corex_s3_s3_test {

using namespace merova;

namespace {

// Stricter than comparing with ==: 0.0 and -0.0 differ here, and NaNs with equal bytes match. The
// shapes are compared first, so memcmp runs only on matrices of the same size, and the empty case
// returns early because data() of an empty vector may be null.
bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows == b.rows && a.cols == b.cols &&
         (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0);
}

// n documents mixed from K Laplace sources into E dimensions by a random matrix M (E x K).
struct Mixed {
  Matrix docs, mixing, sources;
};
// The matrix product is accumulated with +=, so it depends on Matrix(n, e) starting at zero. The
// mixing matrix is drawn before the sources, and changing that order changes the data a seed
// stands for.
Mixed mixed(std::size_t n, std::size_t k, std::size_t e, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Mixed m{Matrix(n, e), Matrix(e, k), Matrix(n, k)};
  for (double& x : m.mixing.data) x = uniform01(rng) * 2.0 - 1.0;
  for (double& s : m.sources.data) {
    const double u = uniform01(rng) - 0.5;
    // Inverse of the Laplace distribution function at unit scale, applied to u centred on 0. For u
    // = 0.25 it gives -log(0.5) = 0.693, and for u = -0.25 it gives -0.693. Heavy tails matter,
    // since independent sources cannot be separated if they are Gaussian.
    s = (u < 0 ? 1.0 : -1.0) * std::log(1.0 - 2.0 * std::fabs(u));
  }
  for (std::size_t d = 0; d < n; ++d)
    for (std::size_t c = 0; c < e; ++c)
      for (std::size_t j = 0; j < k; ++j) m.docs(d, c) += m.mixing(c, j) * m.sources(d, j);
  return m;
}

SemanticSignalSeparationModel fit(const Matrix& docs, const Matrix& vocab, S3Problem p, std::uint64_t seed = 13) {
  // The generator is local, so two calls that differ only in the problem settings start from the
  // same random state.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  NoProgress quiet;
  return fit_semantic_signal_separation(docs, vocab, p, rng, quiet);
}

Matrix random_matrix(std::size_t r, std::size_t c, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix m(r, c);
  for (double& x : m.data) x = uniform01(rng) - 0.5;
  return m;
}

}  // namespace

TEST(S3Core, SymmetricDecorrelationGivesOrthonormalRows) {
  const Matrix w = symmetric_decorrelation(random_matrix(4, 4, 1));
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) {
      // Entry (i, j) of w times its transpose: 1 on the diagonal and 0 elsewhere means the rows
      // are orthonormal.
      double s = 0.0;
      for (std::size_t k = 0; k < 4; ++k) s += w(i, k) * w(j, k);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST(S3Core, PositivePoleRows) {
  Matrix m(4, 3);
  // One case per row. {1, -2, 3} drops the negative and divides by 4, giving 0.25, 0, 0.75. {-1,
  // 0, -5} has no positive entry and falls back to 1/3 each, as does the row of zeros. NaN counts
  // as 0, so {NaN, 2, 2} gives 0, 0.5, 0.5.
  m.data = {1.0, -2.0, 3.0, -1.0, 0.0, -5.0, std::nan(""), 2.0, 2.0, 0.0, 0.0, 0.0};
  const Matrix p = positive_pole_rows(m);
  const std::vector<double> want{0.25, 0.0, 0.75, 1.0 / 3, 1.0 / 3, 1.0 / 3, 0.0, 0.5, 0.5, 1.0 / 3, 1.0 / 3, 1.0 / 3};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(p.data[i], want[i]);
  // Rows without columns must come back empty rather than take the uniform fallback.
  EXPECT_EQ(positive_pole_rows(Matrix(2, 0)).data.size(), 0u);
}

TEST(S3Core, RecoversPlantedLaplaceSources) {
  const std::size_t n = 2000, k = 3, e = 8;
  const Mixed m = mixed(n, k, e, 2);
  S3Problem p;
  p.num_topics = k;
  const SemanticSignalSeparationModel r = fit(m.docs, random_matrix(10, e, 3), p);
  EXPECT_TRUE(r.converged);
  // Every planted source matches one recovered axis with |cos| >= 0.95.
  for (std::size_t j = 0; j < k; ++j) {
    // The separation fixes neither the order nor the sign of the axes, so each planted source is
    // tried against every axis and the largest absolute cosine counts.
    double best = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      double dot = 0.0, na = 0.0, nb = 0.0, ma = 0.0;
      for (std::size_t d = 0; d < n; ++d) ma += m.sources(d, j) / n;
      for (std::size_t d = 0; d < n; ++d) {
        const double a = m.sources(d, j) - ma, b = r.source_scores(d, c);
        dot += a * b;
        na += a * a;
        nb += b * b;
      }
      best = std::max(best, std::fabs(dot) / std::sqrt(na * nb));
    }
    EXPECT_GE(best, 0.95) << "source " << j;
  }
  // Unit population standard deviation per axis.
  for (std::size_t c = 0; c < k; ++c) {
    // Dividing by n, not n - 1, matches the population definition. The variance is tested directly
    // because it is 1 exactly when the deviation is 1.
    double mean = 0.0, sq = 0.0;
    for (std::size_t d = 0; d < n; ++d) mean += r.source_scores(d, c) / n;
    for (std::size_t d = 0; d < n; ++d) sq += std::pow(r.source_scores(d, c) - mean, 2) / n;
    EXPECT_NEAR(sq, 1.0, 1e-9);
  }
  // Orientation: the positive pole of every axis is the heavier one.
  for (std::size_t c = 0; c < k; ++c) {
    // Sums the magnitudes on either side of zero over the 10 words; the conditional picks which
    // total to add to. Equal totals are allowed.
    double pos = 0.0, neg = 0.0;
    for (std::size_t i = 0; i < 10; ++i) (r.axial_components(c, i) > 0 ? pos : neg) += std::fabs(r.axial_components(c, i));
    EXPECT_GE(pos, neg);
  }
}

TEST(S3Core, EqualPolesStayUnflippedAndMaskedWordsScoreZero) {
  // Documents in +/- pairs have mean exactly 0; a vocabulary of +z / -z pairs gives every axis
  // equal positive and negative sums. With every word masked no axis can flip either, so the
  // masked fit's sources are the unoriented ones.
  const Mixed m = mixed(200, 2, 4, 4);
  Matrix docs(400, 4);
  for (std::size_t d = 0; d < 200; ++d)
    for (std::size_t c = 0; c < 4; ++c) {
      // Document 2d and its negative at 2d + 1 cancel exactly, with no rounding left over in the
      // column sums.
      docs(2 * d, c) = m.docs(d, c);
      docs(2 * d + 1, c) = -m.docs(d, c);
    }
  const Matrix z = random_matrix(3, 4, 5);
  Matrix vocab(6, 4);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t c = 0; c < 4; ++c) {
      vocab(2 * i, c) = z(i, c);
      vocab(2 * i + 1, c) = -z(i, c);
    }
  S3Problem p;
  p.num_topics = 2;
  p.feature_importance = FeatureImportance::Angular;
  const SemanticSignalSeparationModel balanced = fit(docs, vocab, p);
  // One flag per vocabulary word, where nonzero masks the word. The rest of p carries over from
  // the balanced fit, so the mask is the only difference between the two.
  p.missing_words.assign(6, 1);
  const SemanticSignalSeparationModel masked = fit(docs, vocab, p);
  EXPECT_TRUE(same_bits(balanced.source_scores, masked.source_scores));
  for (double v : masked.axial_components.data) EXPECT_EQ(v, 0.0);
  for (double v : masked.components.data) EXPECT_EQ(v, 0.0);
  // With every component at zero no word is preferred, so each topic spreads evenly over the 6
  // words.
  for (double v : masked.topic_word.data) EXPECT_DOUBLE_EQ(v, 1.0 / 6);
  // Angular: each word's column has unit norm.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(std::hypot(balanced.components(0, i), balanced.components(1, i)), 1.0, 1e-12);
  // One masked word among live ones: its column is zero, the rest are not.
  p.missing_words = {0, 0, 1, 0, 0, 0};
  // Word 3 is the negated partner of masked word 2. Its nonzero score shows that the mask works
  // per word and not per pair.
  const SemanticSignalSeparationModel one = fit(docs, vocab, p);
  EXPECT_EQ(one.axial_components(0, 2), 0.0);
  EXPECT_EQ(one.axial_components(1, 2), 0.0);
  EXPECT_NE(one.axial_components(0, 3), 0.0);
}

TEST(S3Core, ImportanceRulesAndHistory) {
  const Mixed m = mixed(300, 2, 5, 6);
  const Matrix vocab = random_matrix(7, 5, 7);
  S3Problem p;
  p.num_topics = 2;
  p.feature_importance = FeatureImportance::Axial;
  const SemanticSignalSeparationModel axial = fit(m.docs, vocab, p);
  EXPECT_TRUE(same_bits(axial.components, axial.axial_components));
  p.feature_importance = FeatureImportance::Combined;
  const SemanticSignalSeparationModel comb = fit(m.docs, vocab, p);
  for (std::size_t i = 0; i < 7; ++i) {
    // The norm runs over the two topics for one word. An axial column (3, 4) has norm 5, so the
    // combined scores are 27 / 5 = 5.4 and 64 / 5 = 12.8. Cubing keeps the sign, and the tolerance
    // grows with the size of the expected value.
    const double norm = std::hypot(comb.axial_components(0, i), comb.axial_components(1, i));
    for (std::size_t c = 0; c < 2; ++c) {
      const double a = comb.axial_components(c, i);
      EXPECT_NEAR(comb.components(c, i), a * a * a / norm, 1e-12 * (1 + std::fabs(a * a * a / norm)));
    }
  }
  p.iters = 1;
  const SemanticSignalSeparationModel one = fit(m.docs, vocab, p);
  // History pairs an iteration number, counted from 1, with that iteration's convergence measure.
  // Converged means the last measure is strictly below the tolerance, even when the iteration
  // limit ends the run.
  ASSERT_EQ(one.history.size(), 1u);
  EXPECT_EQ(one.history[0].first, 1u);
  EXPECT_EQ(one.converged, one.history[0].second < p.convergence_tol);
  p.iters = 500;
  const SemanticSignalSeparationModel full = fit(m.docs, vocab, p);
  EXPECT_TRUE(full.converged);
  EXPECT_LT(full.history.back().second, p.convergence_tol);
  // No entry before the last may be under the tolerance, so the fit stops at the first iteration
  // that gets there. Writing j + 1 < size avoids unsigned wraparound on an empty history.
  for (std::size_t j = 0; j + 1 < full.history.size(); ++j) EXPECT_GE(full.history[j].second, p.convergence_tol);
}

TEST(S3Core, SameBitsForAnyThreadCountAndPolls) {
  const Mixed m = mixed(3000, 4, 64, 8);
  const Matrix vocab = random_matrix(50, 64, 9);
  S3Problem p;
  p.num_topics = 4;
  p.threads = 1;
  const SemanticSignalSeparationModel a = fit(m.docs, vocab, p);
  p.threads = 8;
  const SemanticSignalSeparationModel b = fit(m.docs, vocab, p);
  // Bitwise equality rules out even a rounding difference from adding partial sums in another
  // order when the thread count changes.
  EXPECT_TRUE(same_bits(a.source_scores, b.source_scores));
  EXPECT_TRUE(same_bits(a.components, b.components));
  EXPECT_EQ(a.history, b.history);

  // K = min(n, E) is accepted (l = K then).
  S3Problem small;
  // Three documents in five dimensions give min(3, 5) = 3, the largest topic count tried here.
  small.num_topics = 3;
  EXPECT_EQ(fit(random_matrix(3, 5, 10), random_matrix(2, 5, 11), small).source_scores.rows, 3u);

  test_support::PollCounter stopper(2);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  // The stop request raised through the progress object has to reach the caller with its own type,
  // here with p.threads still at 8.
  EXPECT_THROW(fit_semantic_signal_separation(m.docs, vocab, p, rng, stopper), test_support::StopRequest);
}

}  // namespace corex_s3_s3_test
