// The ideal-point topic model: the content and position objectives' gradients (both
// representations, one and two dimensions, below and above the position grid), the
// standardisation and the anchor orientation, and the fits' endings, documents without words
// and thread-count independence; the model-file records and their checks; the position
// standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ideal_point/content.hpp"
#include "models/ideal_point/ideal_point_fit.hpp"
#include "models/ideal_point/ideal_point_state.hpp"
#include "models/ideal_point/position_analysis.hpp"
#include "core/modelfile/archive.hpp"
#include "support/finite_difference.hpp"
#include "support/progress.hpp"

namespace ideal_point_test {

using namespace merova;

namespace {

// Fills the entries in storage order from the shared generator, so the seed and the order of the
// calls fix every input of a test. Each entry lies within scale of 0: a uniform draw of 0.75 with
// scale 3 gives (0.75 - 0.5) * 2 * 3 = 1.5.
Matrix random_matrix(std::size_t r, std::size_t c, ChaCha8& rng, double scale = 1.0) {
  Matrix m(r, c);
  for (double& v : m.data) v = (uniform01(rng) - 0.5) * 2.0 * scale;
  return m;
}

// Author counts over a few words each, with their totals.
struct CountStats {
  // The words of author a are the entries start[a] up to start[a + 1] of words. The counts are
  // stored topic by topic over that same list, so topic k's count for entry i is at k *
  // words.size() + i.
  AuthorWordCounts counts;
  Matrix totals;
};
// Builds the sparse counts in two passes: the first picks each author's words and fixes the number
// of entries, which the second needs as the stride between topics. An author who gets no word has
// two equal start values, is skipped by the inner loop and keeps totals of 0.
CountStats count_stats(std::size_t a_count, std::size_t k_count, std::size_t v_count, ChaCha8& rng) {
  CountStats s;
  s.totals = Matrix(a_count, k_count, 0.0);
  // The leading 0 gives start one entry more than there are authors, so start[a + 1] can also be
  // read for the last author.
  s.counts.start.assign(1, 0);
  for (std::size_t a = 0; a < a_count; ++a) {
    for (std::uint32_t v = 0; v < v_count; ++v)
      if (uniform01(rng) < 0.4) s.counts.words.push_back(v);
    s.counts.start.push_back(s.counts.words.size());
  }
  const std::size_t n = s.counts.words.size();
  s.counts.n.resize(k_count * n);
  for (std::size_t a = 0; a < a_count; ++a)
    for (std::size_t k = 0; k < k_count; ++k)
      for (std::size_t i = s.counts.start[a]; i < s.counts.start[a + 1]; ++i) {
        // The same draw goes into the count and into the author's topic total, so that each total
        // is the sum of its counts. The objective takes both, and they have to describe the same
        // data.
        const double c = 3.0 * uniform01(rng);
        s.counts.n[k * n + i] = c;
        s.totals(a, k) += c;
      }
  return s;
}

class IdealPointGradients : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

// Compares the analytic gradient with finite differences of the objective's value. The problem
// holds pointers to the counts, totals and positions, so these have to outlive p.
TEST_P(IdealPointGradients, CountContentMatchesCentralDifferences) {
  const auto [dims, authors] = GetParam();
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  const std::size_t K = 3, V = 7;
  CountStats st = count_stats(authors, K, V, rng);
  const Matrix x = random_matrix(authors, dims, rng);
  CountContentProblem p{K, V, dims, &st.totals, &st.counts, &x, 0.5, 2.0, 0};
  // psi has one K x V block of parameters plus one more per position dimension: with two
  // dimensions 3 * 7 * 3 = 63 entries.
  Matrix psi = random_matrix(1, K * V * (dims + 1), rng, 0.5);
  std::vector<double> g(psi.cols), scratch(psi.cols);
  content_objective_counts(psi.data, g, p);
  // The callback takes no argument and reads psi.data itself, so it sees whatever the checker
  // changes in place. Its gradient goes to scratch, because writing to g would overwrite the
  // gradient under test.
  EXPECT_EQ(test_support::check_gradient("psi", psi.data, g,
                                         [&] { return content_objective_counts(psi.data, scratch, p); }),
            0);
}

TEST_P(IdealPointGradients, EmbeddingContentMatchesCentralDifferences) {
  const auto [dims, authors] = GetParam();
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  const std::size_t K = 3, V = 9, E = 4;
  const Matrix rho = random_matrix(V, E, rng);
  const Matrix x = random_matrix(authors, dims, rng);
  // One row of K * E sums per author and one total per author and topic. In this representation
  // the data enter through the embedding dimensions, so psi below has E = 4 columns per topic and
  // block where the count version has V.
  Matrix sums = random_matrix(authors, K * E, rng), totals(authors, K);
  for (double& t : totals.data) t = 5.0 * uniform01(rng);
  EmbeddingContentProblem p{&rho, &x, &sums, &totals, K, dims, 0.5, 2.0, 0};
  Matrix psi = random_matrix(1, K * E * (dims + 1), rng, 0.5);
  // Work matrices which the first call and every re-evaluation in the check share, so the
  // objective must give the right value whatever an earlier call left in them.
  Matrix s, dl;
  std::vector<double> g(psi.cols), scratch(psi.cols);
  content_objective_embeddings(psi.data, g, p, s, dl);
  EXPECT_EQ(test_support::check_gradient("psi", psi.data, g,
                                         [&] { return content_objective_embeddings(psi.data, scratch, p, s, dl); }),
            0);
}

TEST_P(IdealPointGradients, PositionObjectiveMatchesCentralDifferences) {
  // The position objective concerns a single author, so the number of authors plays no part here
  // and both of its values run the same check.
  const auto [dims, authors] = GetParam();
  (void)authors;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  const std::size_t K = 3, V = 8;
  // The loadings have one row per topic and dimension; the row of topic k and dimension l is k *
  // dims + l, the layout the other tests here index as k * L + l.
  const Matrix base = random_matrix(K, V, rng), rows = random_matrix(K * dims, V, rng);
  std::vector<double> totals{2.0, 0.5, 4.0};
  PositionProblem p{&base, &rows, totals, std::vector<double>(K * dims), 1.5};
  for (double& v : p.s) v = uniform01(rng);
  std::vector<double> x(dims), g(dims), scratch(dims), ell;
  for (double& v : x) v = uniform01(rng) - 0.5;
  position_objective(x, g, p, ell);
  EXPECT_EQ(test_support::check_gradient("x", x, g, [&] { return position_objective(x, scratch, p, ell); }), 0);
}

// Four combinations for each of the three tests. 64 and 65 authors lie on either side of the
// switch to the grid, which one-dimensional positions alone use, so the gradient is checked on
// both ways of computing the normalisers.
INSTANTIATE_TEST_SUITE_P(DimsAndAuthors, IdealPointGradients,
                         ::testing::Combine(::testing::Values(std::size_t{1}, std::size_t{2}),
                                            ::testing::Values(std::size_t{64}, std::size_t{65})));

TEST(IdealPointContent, GridTakesOverAbove64AuthorsInOneDimension) {
  // Same inputs for the first 64 authors; the 65th author switches the normalisers to the
  // grid, whose value differs slightly from the exact one.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  const std::size_t K = 2, V = 30, E = 3;
  const Matrix rho = random_matrix(V, E, rng);
  Matrix x = random_matrix(65, 1, rng);
  Matrix sums = random_matrix(65, K * E, rng), totals(65, K, 1.0);
  const Matrix psi = random_matrix(1, K * E * 2, rng, 0.8);
  Matrix s, dl;
  std::vector<double> g(psi.cols);
  // Evaluates the objective on the first rows of x and sums. It captures x by reference, so the
  // last call sees the positions as overwritten further down. A term in psi alone would count once
  // here but 64 times in the sum of parts, which is why the two settings given as 0.5 and 2.0 in
  // the gradient tests are zero.
  auto value = [&](std::size_t authors) {
    Matrix xa(authors, 1), sa(authors, K * E), ta(authors, K, 1.0);
    std::copy(x.data.begin(), x.data.begin() + static_cast<std::ptrdiff_t>(authors), xa.data.begin());
    std::copy(sums.data.begin(), sums.data.begin() + static_cast<std::ptrdiff_t>(authors * K * E), sa.data.begin());
    EmbeddingContentProblem p{&rho, &xa, &sa, &ta, K, 1, 0.0, 0.0, 0};
    return content_objective_embeddings(psi.data, g, p, s, dl);
  };
  // Exact below the grid: the value equals the sum of its per-author parts computed one by one.
  double parts = 0.0;
  // A problem with one author stays below the threshold, so each part is computed exactly and
  // their sum can serve as the reference for 64 authors.
  for (std::size_t a = 0; a < 64; ++a) {
    Matrix xa(1, 1, x(a, 0)), sa(1, K * E), ta(1, K, 1.0);
    std::copy(sums.row(a).begin(), sums.row(a).end(), sa.data.begin());
    EmbeddingContentProblem p{&rho, &xa, &sa, &ta, K, 1, 0.0, 0.0, 0};
    parts += content_objective_embeddings(psi.data, g, p, s, dl);
  }
  EXPECT_NEAR(value(64), parts, 1e-9 * std::fabs(parts));
  const double grid = value(65);
  EXPECT_TRUE(std::isfinite(grid));
  // All first coordinates equal: one evaluation serves every author, exactly.
  for (std::size_t a = 0; a < 65; ++a) x(a, 0) = 0.25;
  // With every position at 0.25, the single-author problem differs between authors in its row of
  // sums alone, so x and the totals are set once outside the loop.
  Matrix one(1, 1, 0.25), s1(1, K * E), t1(1, K, 1.0);
  double exact = 0.0;
  for (std::size_t a = 0; a < 65; ++a) {
    std::copy(sums.row(a).begin(), sums.row(a).end(), s1.data.begin());
    EmbeddingContentProblem p{&rho, &one, &s1, &t1, K, 1, 0.0, 0.0, 0};
    exact += content_objective_embeddings(psi.data, g, p, s, dl);
  }
  // 65 authors would normally bring in the grid's small error. The tight relative tolerance holds
  // because the shared coordinate needs no interpolation.
  EXPECT_NEAR(value(65), exact, 1e-9 * std::fabs(exact));
}

// Moving and rescaling the positions must be made up for in alpha and w, or the fitted topics
// would change. For the constant dimension x goes from 2.5 to 0 while w stays, so alpha has to
// take up 2.5 times that dimension's loadings.
TEST(IdealPointPositions, StandardisationKeepsEveryScore) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
  const std::size_t A = 6, L = 2, K = 2, F = 5;
  Matrix x = random_matrix(A, L, rng, 3.0), alpha = random_matrix(K, F, rng), w = random_matrix(K * L, F, rng);
  // A constant column has standard deviation 0, and dividing by it would give NaN positions. This
  // is the case that makes the function treat centring and scaling separately.
  for (std::size_t a = 0; a < A; ++a) x(a, 1) = 2.5;  // no spread: only centred
  auto scores = [&] {
    std::vector<double> out, ell;
    for (std::size_t a = 0; a < A; ++a)
      for (std::size_t k = 0; k < K; ++k) {
        shifted_scores(alpha, w, k, x.row(a), ell);
        out.insert(out.end(), ell.begin(), ell.end());
      }
    return out;
  };
  const std::vector<double> before = scores();
  // The standardisation changes x, alpha and w in place, so the old loadings have to be copied
  // first.
  const Matrix w_before = w;
  standardize_positions(x, alpha, w);
  const std::vector<double> after = scores();
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(before[i], after[i], 1e-12);
  double m0 = 0.0, v0 = 0.0;
  for (std::size_t a = 0; a < A; ++a) {
    m0 += x(a, 0) / A;
    // The mean of the squares equals the variance because the mean is 0. The divisor is A, not A -
    // 1, so the scaling has to use the population deviation.
    v0 += x(a, 0) * x(a, 0) / A;
    EXPECT_EQ(x(a, 1), 0.0);
  }
  EXPECT_NEAR(m0, 0.0, 1e-12);
  EXPECT_NEAR(v0, 1.0, 1e-12);
  for (std::size_t k = 0; k < K; ++k)  // the unscaled dimension keeps its loadings
    for (std::size_t f = 0; f < F; ++f) EXPECT_EQ(w(k * L + 1, f), w_before(k * L + 1, f));
}

// An axis and its negative fit the data equally well; the anchors choose the sign through the sum
// of weight times position on axis 0. Author 0 sits at 1 and author 1 at -1, so {1, 2.0} gives -2
// and flips, while weights of 1 on both give 1 - 1 = 0 and do not.
TEST(IdealPointPositions, AnchorsFlipAxisZeroOnANegativeSum) {
  const Matrix x0(3, 2, 0.0);
  Matrix x = x0, w(2 * 2, 3, 1.0);
  x(0, 0) = 1.0;
  x(1, 0) = -1.0;
  x(2, 1) = 4.0;
  const Matrix xs = x, ws = w;
  struct Case {
    std::vector<std::pair<std::uint64_t, double>> anchors;
    bool flips;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{0, 1.0}}, false},
      {{{0, -1.0}}, true},
      {{{0, 1.0}, {1, 1.0}}, false},     // sum exactly 0
      {{{3, -5.0}}, false},              // an author index of A or more is ignored
      {{{1, 2.0}, {7, 100.0}}, true},
  };
  for (const Case& c : cases) {
    // The call works in place, so both matrices are restored for each case; otherwise one flip
    // would carry over into the next case.
    x = xs;
    w = ws;
    orient_positions(x, w, c.anchors);
    EXPECT_EQ(x(0, 0), c.flips ? -1.0 : 1.0);
    EXPECT_EQ(x(2, 1), 4.0);  // only axis 0
    // Rows 0 and 2 of w are axis 0 of the two topics (k * 2 + 0). They must change sign together
    // with x, since (-x)(-w) = xw leaves the scores alone. Rows 1 and 3 belong to axis 1 and stay.
    EXPECT_EQ(w(0, 0), c.flips ? -1.0 : 1.0);
    EXPECT_EQ(w(2, 0), c.flips ? -1.0 : 1.0);
    EXPECT_EQ(w(1, 0), 1.0);
    EXPECT_EQ(w(3, 0), 1.0);
  }
}

// ---- fits ----------------------------------------------------------------------------

struct SmallCorpus {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::uint64_t> authors;
  Matrix rho;
};

// Author a's words lean to the left half of a topic's block with probability a / num_authors, so
// the authors differ systematically along one line. Words 0 to 11 belong to topic 0 and 12 to 23
// to topic 1: topic 1, right half, draw 3 gives 12 + 6 + 3 = 21.
SmallCorpus small_corpus(std::size_t num_authors = 12) {
  SmallCorpus c;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(21);
  const std::size_t V = 24;
  for (std::size_t a = 0; a < num_authors; ++a)
    for (std::size_t d = 0; d < 3; ++d) {
      std::vector<std::uint32_t> doc;
      const double lean = static_cast<double>(a) / static_cast<double>(num_authors);
      for (int t = 0; t < 30; ++t) {
        const bool left = uniform01(rng) < lean;
        const std::size_t topic = uniform01(rng) < 0.5 ? 0 : 1;
        doc.push_back(static_cast<std::uint32_t>(topic * 12 + (left ? 0 : 6) + uniform_index_scaled(rng, 6)));
      }
      c.docs.push_back(std::move(doc));
      c.authors.push_back(a);
    }
  // It comes last, after 12 * 3 = 36 documents with words, so the tests find it at docs.size() -
  // 1. The record checks further down expect the total of 37.
  c.docs.push_back({});  // a document without words
  c.authors.push_back(0);
  c.rho = random_matrix(V, 5, rng);
  return c;
}

// A tolerance of 0 keeps the stop test from ending a fit early, so the fits run exactly iters
// iterations unless a test sets its own. With three topics, eta and mu have K - 1 = 2 free
// coordinates and sigma is 2 x 2.
IdealPointOptions options(std::uint64_t iters, int threads = 1) {
  IdealPointOptions o;
  o.num_topics = 3;
  o.num_dims = 1;
  o.iters = iters;
  o.convergence_tol = 0.0;
  o.max_inner = 5;
  o.num_threads = threads;
  return o;
}

// The generator is seeded anew in each call, so two fits of one corpus differ in their options
// alone. The 12 authors and 24 words are fixed here and have to agree with small_corpus().
IdealPointCountsFit fit_counts(const SmallCorpus& c, const IdealPointOptions& o) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  return fit_ideal_point_counts(c.docs, c.authors, 12, 24, o, rng, none);
}
IdealPointEmbeddingFit fit_embeddings(const SmallCorpus& c, const IdealPointOptions& o) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  return fit_ideal_point_embeddings(c.docs, c.authors, 12, c.rho, o, rng, none);
}

// Compares with exact equality, not a tolerance, because the result may not depend on how the work
// is split. A NaN would fail even if both fits held it, since NaN is unequal to itself.
void expect_same(const IdealPointFitCommon& a, const IdealPointFitCommon& b) {
  EXPECT_EQ(a.alpha.data, b.alpha.data);
  EXPECT_EQ(a.loadings.data, b.loadings.data);
  EXPECT_EQ(a.author_positions.data, b.author_positions.data);
  EXPECT_EQ(a.doc_eta.data, b.doc_eta.data);
  EXPECT_EQ(a.sigma, b.sigma);
  EXPECT_EQ(a.fit_history, b.fit_history);
}

// With no iterations the caller still gets a usable model: centred positions, topics that sum to 1
// and an identity sigma. The bound is NaN because none was computed, and isnan is needed as no
// comparison with NaN holds.
TEST(IdealPointFit, NoIterationsReturnTheStart) {
  const SmallCorpus c = small_corpus();
  const IdealPointCountsFit f = fit_counts(c, options(0));
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_TRUE(std::isnan(f.bound));
  EXPECT_EQ(f.iters_run, 0u);
  EXPECT_FALSE(f.converged);
  for (double v : f.doc_eta.data) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(f.sigma, (std::vector<double>{1, 0, 0, 1}));
  double m = 0.0;
  for (double v : f.author_positions.data) m += v;
  EXPECT_NEAR(m, 0.0, 1e-12);
  for (std::size_t k = 0; k < 3; ++k) {
    double s = 0.0;
    for (double v : f.topic_word.row(k)) s += v;
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
}

TEST(IdealPointFit, SameBitsOnEveryTeamAndPriorForEmptyDocuments) {
  const SmallCorpus c = small_corpus();
  const IdealPointCountsFit one = fit_counts(c, options(3, 1)), four = fit_counts(c, options(3, 4));
  expect_same(one, four);
  EXPECT_EQ(one.iters_run, 3u);
  EXPECT_EQ(one.fit_history.size(), 3u);
  for (double b : one.fit_history) EXPECT_TRUE(std::isfinite(b));
  const IdealPointEmbeddingFit e1 = fit_embeddings(c, options(3, 1)), e4 = fit_embeddings(c, options(3, 4));
  expect_same(e1, e4);
  EXPECT_EQ(e1.neutral_word_scores.data, e4.neutral_word_scores.data);
  // A document without words takes its prior as posterior: the mu its last E-step used.
  const std::size_t last = c.docs.size() - 1;
  // Both fits start from the same seed, so the first iteration of the longer one repeats the
  // shorter fit. The mu left by that fit is therefore the prior mean in the longer one's second
  // E-step, which the empty document must return unchanged.
  const IdealPointCountsFit after_one = fit_counts(c, options(1)), after_two = fit_counts(c, options(2));
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(after_one.doc_eta(last, j), 0.0);
    EXPECT_EQ(after_two.doc_eta(last, j), after_one.mu[j]);
  }
  // Without this the comparison above would also pass if mu had never moved from its starting
  // value of 0.
  EXPECT_NE(after_one.mu[0], 0.0);
}

TEST(IdealPointFit, StopsWhenTheBoundSettles) {
  const SmallCorpus c = small_corpus();
  IdealPointOptions o = options(40);
  o.convergence_tol = 1e-3;
  const IdealPointCountsFit f = fit_counts(c, o);
  ASSERT_TRUE(f.converged);
  EXPECT_EQ(f.iters_run, f.fit_history.size());
  // The test needs two bounds to compare, so a fit cannot stop before its second iteration.
  // Staying below 40 shows that the tolerance ended it and not the limit.
  EXPECT_GE(f.iters_run, 2u);
  EXPECT_LT(f.iters_run, 40u);
  const std::size_t n = f.fit_history.size();
  // Repeats the stop rule on the last two entries: a bound going from -1000 to -999.5 changes by
  // 0.0005 relative to its size and would stop the fit. The 1e-12 keeps the divisor above 0.
  EXPECT_LT(std::fabs(f.fit_history[n - 1] - f.fit_history[n - 2]) / (std::fabs(f.fit_history[n - 2]) + 1e-12),
            1e-3);
}

TEST(IdealPointFit, EmbeddingScoresGiveTheNeutralTopics) {
  const SmallCorpus c = small_corpus();
  const IdealPointEmbeddingFit f = fit_embeddings(c, options(2));
  for (std::size_t k = 0; k < 3; ++k) {
    // An empty position stands for the neutral one, so the loadings add nothing and the softmax of
    // the neutral scores must give the stored topic_word.
    const std::vector<double> p = topic_word_at_position(f.neutral_word_scores, f.loading_word_scores, k, {});
    for (std::size_t v = 0; v < 24; ++v) EXPECT_NEAR(p[v], f.topic_word(k, v), 1e-12);
  }
}

TEST(IdealPointFit, InterruptStopsTheFit) {
  const SmallCorpus c = small_corpus();
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  test_support::PollCounter stop(2);
  EXPECT_THROW(fit_ideal_point_counts(c.docs, c.authors, 12, 24, options(5), rng, stop), test_support::StopRequest);
}

}  // namespace

namespace {

// Supplies what a record needs around the fit: names, vocabulary and corpus, sized to
// small_corpus() and the three topics of options(). The min_count of 4 differs from the value 1
// that a body without it yields, so a lost setting shows up.
IdealPointState object_of(const SmallCorpus& c) {
  IdealPointState o;
  o.settings.num_topics = 3;
  o.settings.min_count = 4;
  o.fitted = true;
  o.with_fit = true;
  o.topic_names = {"topic_0", "topic_1", "topic_2"};
  for (std::size_t a = 0; a < 12; ++a) o.author_names.push_back("a" + std::to_string(a));
  Corpus corpus;
  for (std::size_t v = 0; v < 24; ++v) corpus.vocabulary.push_back("w" + std::to_string(v));
  corpus.docs = c.docs;
  corpus.doc_names.assign(c.docs.size(), "d");
  corpus.doc_labels.assign(c.docs.size(), "");
  corpus.doc_freqs.assign(24, 1);
  corpus.word_counts.assign(24, 1);
  // Has to come before the move below, which leaves the local corpus without its vocabulary.
  o.vocabulary = corpus.vocabulary;
  o.corpus = std::move(corpus);
  return o;
}

// The records of a fit in either representation.
IdealPointLdaState lda_record(const SmallCorpus& c, const IdealPointCountsFit& fit) {
  IdealPointLdaState s;
  // The state has the common fit among its bases, so this assignment overwrites the fit fields
  // too. It must precede the assignment of the fit, which would otherwise be lost.
  static_cast<IdealPointState&>(s) = object_of(c);
  s.counts = true;
  static_cast<IdealPointFitCommon&>(s) = fit;
  return s;
}

IdealPointState embedding_record(const SmallCorpus& c, const IdealPointEmbeddingFit& fit) {
  IdealPointState s = object_of(c);
  static_cast<IdealPointEmbeddingFit&>(s) = fit;
  return s;
}

// The record is encoded as it stands, damage included, and the checks are expected on decoding.
// The exact detail text is returned so that a case proves which check refused it; exceptions of
// other types pass through and fail the test.
template <class R>
std::string decode_error(const R& r) {
  try {
    (void)decode_body<R>(encode_body(r));
  } catch (const DecodeError& e) {
    return e.detail();
  }
  return "<no error>";
}

}  // namespace

TEST(IdealPointState, BothLayoutsRoundTripAndMinCountRidesTheExtension) {
  const SmallCorpus c = small_corpus();
  const IdealPointCountsFit counts = fit_counts(c, options(2));
  IdealPointLdaState lda = lda_record(c, counts);
  const std::vector<std::uint8_t> body = encode_body(lda);
  IdealPointState back = ideal_point_fit_of(decode_body<IdealPointLdaState>(body));
  ASSERT_TRUE(back.with_fit && back.counts);
  expect_same(back, counts);
  EXPECT_EQ(back.settings.min_count, 4u);
  // Encoding the converted state again must give the same bytes, so loading and saving a file
  // neither loses a field nor changes its layout.
  EXPECT_EQ(encode_body(back), body);

  const IdealPointEmbeddingFit emb = fit_embeddings(c, options(2));
  const std::vector<std::uint8_t> ebody = encode_body(embedding_record(c, emb));
  back = ideal_point_fit_of(decode_body<IdealPointState>(ebody));
  ASSERT_TRUE(back.with_fit && !back.counts);
  EXPECT_EQ(back.loading_word_scores.data, emb.loading_word_scores.data);
  EXPECT_EQ(back.settings.min_count, 4u);
  // The extension is the last 24 bytes; without it min_count is 1.
  const std::vector<std::uint8_t> cut(ebody.begin(), ebody.end() - 24);
  // A body that ends before the extension must still load: the missing min_count is not an error
  // but takes its default.
  back = ideal_point_fit_of(decode_body<IdealPointState>(cut));
  EXPECT_EQ(back.settings.min_count, 1u);
}

TEST(IdealPointState, LoadRefusesRecordsThatDisagreeWithTheirSizes) {
  const SmallCorpus c = small_corpus();
  const IdealPointCountsFit counts = fit_counts(c, options(1));
  const IdealPointEmbeddingFit emb = fit_embeddings(c, options(1));
  const IdealPointLdaState good = lda_record(c, counts);
  EXPECT_EQ(decode_error(good), "<no error>");
  struct Case {
    void (*damage)(IdealPointState&);
    const char* detail;
  };
  // Each case breaks one agreement and names the check that must catch it. Dropping an author name
  // is tried twice: first the stored num_authors of 12 contradicts the 11 names; with that field
  // marked as not held, the count comes from the names and the 12 rows of positions disagree
  // instead.
  const std::vector<Case> cases = {
      {[](IdealPointState& s) { s.settings.num_dims = 0; }, "settings: num_dims must be >= 1"},
      {[](IdealPointState& s) { s.topic_names.pop_back(); }, "topic_names has 2 entries, expected 3"},
      {[](IdealPointState& s) { s.author_names.pop_back(); }, "num_authors is 12, but the record holds 11"},
      {[](IdealPointState& s) { s.author_names.pop_back(); s.held.set(s.num_authors, false); },
       "author_positions is 12 x 1, expected 11 x 1"},
      {[](IdealPointState& s) { s.doc_author[3] = 12; }, "doc_author entry 12 is out of range (must be below 12)"},
      {[](IdealPointState& s) { s.doc_author.pop_back(); }, "doc_author has 36 entries, expected 37"},
      {[](IdealPointState& s) { s.mu.push_back(0.0); }, "mu has 3 entries, expected 2"},
      {[](IdealPointState& s) { s.sigma.pop_back(); }, "sigma has 3 entries, expected 4"},
      {[](IdealPointState& s) { s.doc_eta.rows -= 1; s.doc_eta.data.resize(s.doc_eta.rows * 2); },
       "doc_eta is 36 x 2, expected 37 x 2"},
      {[](IdealPointState& s) { s.fit_history.push_back(1.0); }, "fit_history has 2 entries for 1 iterations"},
      {[](IdealPointState& s) { s.loadings.rows = 3; s.loadings.cols = 24; s.settings.num_dims = 2; },
       "loadings is 3 x 1 x 24, expected 3 x 2 x 24"},
      {[](IdealPointState& s) { s.held.set(s.topic_word, false); }, "a fitted state has no topic_word"},
      {[](IdealPointState& s) { s.vocab_size = 5; }, "vocab_size is 5, but the record holds 24"},
      {[](IdealPointState& s) { s.vocabulary.pop_back(); }, "corpus vocabulary has 24 entries, expected 23"},
  };
  for (const Case& k : cases) {
    // A fresh copy for each case keeps the damages from adding up, which could let an earlier
    // check hide the one under test.
    IdealPointLdaState bad = good;
    k.damage(bad);
    EXPECT_EQ(decode_error(bad), k.detail);
  }
  IdealPointState e = embedding_record(c, emb);
  EXPECT_EQ(decode_error(e), "<no error>");
  e.loading_word_scores.cols = 23;
  // The data shrink together with the column count, so the matrix agrees with itself and it is the
  // comparison with the 24 words that fails.
  e.loading_word_scores.data.resize(3 * 23);
  EXPECT_EQ(decode_error(e), "loading_word_scores is 3 x 1 x 23, expected 3 x 1 x 24");
  // Without a fit nothing but the settings is checked.
  IdealPointState unfitted = object_of(c);
  unfitted.with_fit = false;
  unfitted.author_names.clear();
  EXPECT_EQ(decode_error(unfitted), "<no error>");
}

TEST(IdealPointAnalyses, PositionErrorsFollowTheInformation) {
  // One topic over two words with loadings (1, -1): Cov = 4 p (1 - p) with p = beta_0(x).
  Matrix base(2, 2, 0.0), rows(2, 2);
  rows.data = {1.0, -1.0, 0.0, 0.0};
  Matrix positions(3, 1);
  // Author 1 at 0.5 has scores 0.5 and -0.5, so p = 1 / (1 + exp(-1)), about 0.731, and Cov is
  // about 0.786. At position 0 both words are equally likely and Cov is 1.
  positions.data = {0.0, 0.5, 0.0};
  Matrix tokens(3, 2, 0.0);
  tokens(0, 0) = 10.0;
  tokens(1, 0) = 10.0;
  tokens(2, 1) = 7.0;  // a topic without loadings adds nothing
  // The error is 1 / sqrt(tokens * Cov + 1 / prior variance), and the variance of 2 contributes
  // 0.5. Author 0 gets 1 / sqrt(10.5), about 0.309, author 1 about 0.346; author 2 has no
  // information from the words and falls back to the prior's sqrt(2).
  const Matrix se = position_information_se(tokens, base, rows, positions, 2.0);
  const double p = 1.0 / (1.0 + std::exp(-1.0));
  EXPECT_DOUBLE_EQ(se(0, 0), 1.0 / std::sqrt(10.0 + 0.5));
  EXPECT_NEAR(se(1, 0), 1.0 / std::sqrt(10.0 * 4.0 * p * (1.0 - p) + 0.5), 1e-15);
  EXPECT_DOUBLE_EQ(se(2, 0), std::sqrt(2.0));
  // T sums theta * tokens over an author's documents in order.
  Matrix theta(2, 2);
  theta.data = {0.25, 0.75, 1.0, 0.0};
  const std::vector<std::vector<std::uint32_t>> docs = {{0, 1, 1, 0}, {1}};
  const std::vector<std::uint64_t> authors = {1, 1};
  // Both documents belong to author 1: four tokens at (0.25, 0.75) give (1, 3) and one token at
  // (1, 0) adds (1, 0), hence (2, 3). Author 0 has no documents and keeps a row of zeros.
  const Matrix t = expected_topic_tokens(theta, authors, docs, 2);
  EXPECT_EQ(t.data, (std::vector<double>{0.0, 0.0, 2.0, 3.0}));
}

}  // namespace ideal_point_test
