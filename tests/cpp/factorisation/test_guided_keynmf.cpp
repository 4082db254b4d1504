/*
 * Checks guided NMF, which fits X by A S and the seed rows Y by B S with one shared S, and KeyNMF,
 * which scores keywords for each document and factorises the result. Small matrices are worked
 * through with plain reference loops, so that factors, objective and derived rows can be compared
 * number by number. Larger generated problems run on one and on eight threads and must agree bit
 * for bit. Other checks count progress polls, stop a fit through one, and fix the outcome for
 * ties, zero rows and repeated vocabulary words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/factorisation/guided_nmf.hpp"
#include "models/factorisation/keynmf.hpp"
#include "support/progress.hpp"

namespace factorisation_guided_keynmf_test {

using namespace merova;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;
// Shared by the fits whose progress calls are not being counted.
NoProgress quiet;

// Stricter than ==, since memcmp tells 0.0 from -0.0. The empty case is settled first because
// data() of an empty vector may be null, which memcmp must not be given.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The values are row-major, and v must hold exactly r * c of them; nothing here checks that.
Matrix make(std::size_t r, std::size_t c, std::vector<double> v) {
  Matrix m(r, c);
  m.data = std::move(v);
  return m;
}

// Plain triple loops, the reference the solver's kernels are checked against.
Matrix mul(const Matrix& a, const Matrix& b) {
  // The sums below accumulate straight into o, so they rely on a new Matrix starting at zero.
  // a.cols must equal b.rows.
  Matrix o(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.cols; ++j)
      for (std::size_t k = 0; k < a.cols; ++k) o(i, j) += a(i, k) * b(k, j);
  return o;
}
Matrix tr(const Matrix& a) {
  Matrix o(a.cols, a.rows);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) o(j, i) = a(i, j);
  return o;
}
// Multiplicative update in place: each entry is scaled by num / den, so non-negative factors stay
// non-negative and an entry at 0 stays at 0. The 1e-10 keeps a zero denominator from dividing by
// zero.
void update(Matrix& f, const Matrix& num, const Matrix& den) {
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = num.data[i] / (den.data[i] + 1e-10) * f.data[i];
}
// Squared Frobenius error without a factor of one half, the scale on which the tests compare the
// fit's objective.
double sq_err(const Matrix& x, const Matrix& a, const Matrix& b) {
  const Matrix p = mul(a, b);
  double s = 0.0;
  for (std::size_t i = 0; i < x.data.size(); ++i) s += (x.data[i] - p.data[i]) * (x.data[i] - p.data[i]);
  return s;
}
// The tolerance is absolute for small entries and relative for large ones. A failed ASSERT leaves
// only this helper, so the calling test carries on.
void expect_near(const Matrix& got, const Matrix& want) {
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  for (std::size_t i = 0; i < want.data.size(); ++i) EXPECT_NEAR(got.data[i], want.data[i], 1e-12 * (1 + std::fabs(want.data[i])));
}

// Three planted topics over disjoint blocks of 10 words.
Docs planted_docs(std::size_t d, std::uint64_t seed) {
  // Document i keeps to topic i % 3: document 4 draws all 30 tokens from words 10 to 19. Equal
  // seeds give equal documents.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Docs docs(d);
  for (std::size_t i = 0; i < d; ++i)
    for (int t = 0; t < 30; ++t)
      docs[i].push_back(static_cast<std::uint32_t>(i % 3) * 10 + static_cast<std::uint32_t>(uniform01(rng) * 10));
  return docs;
}

const Docs kHandDocs{{0, 0, 1}, {1, 2, 3}, {3, 3, 0}};  // counts of a 3 x 4 X
// Document 2 holds words 3, 3, 0, so its row is (1, 0, 0, 2).
const Matrix kHandX = make(3, 4, {2, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 2});
const Matrix kHandA = make(3, 2, {0.5, 0.2, 0.1, 0.9, 0.7, 0.3});
const Matrix kHandS = make(2, 4, {0.4, 0.1, 0.3, 0.8, 0.2, 0.6, 0.5, 0.1});
const Matrix kHandB = make(2, 2, {0.6, 0.4, 0.3, 0.7});
// Group 0 is seeded with word 0, group 1 with words 2 and 3.
const Matrix kHandY = make(2, 4, {1, 0, 0, 0, 0, 0, 1, 1});

// tfidf is off so that the matrix being factorised is the raw counts of kHandX, and the Given
// start makes each result a function of the hand-picked factors alone.
GuidedNmfProblem hand_problem(double guidance, std::uint64_t iters) {
  GuidedNmfProblem p;
  p.start = GuidedNmfStart::Given;
  p.init_a = kHandA;
  p.init_s = kHandS;
  p.init_b = kHandB;
  p.vocab_size = 4;
  p.seed_rows = kHandY;
  p.num_topics = 2;
  p.guidance = guidance;
  p.tfidf = false;
  p.iters = iters;
  return p;
}

}  // namespace

TEST(GuidedNmf, OneSweepByHand) {
  for (double guidance : {0.0, 0.7, 3.0}) {
    SCOPED_TRACE(guidance);
    const GuidedNmfFit fit = fit_guided_nmf(kHandDocs, hand_problem(guidance, 1), quiet);
    Matrix a = kHandA, s = kHandS, b = kHandB;
    // The starting objective has to be taken before the updates below overwrite a, b and s.
    const double f0 = sq_err(kHandX, a, s) + guidance * sq_err(kHandY, b, s);
    // S S^T is shared by the denominators of A and B, which are both updated from the old S. S
    // then moves last, using the new A and B; any other order gives different numbers.
    const Matrix p = mul(s, tr(s));
    update(a, mul(kHandX, tr(s)), mul(a, p));
    update(b, mul(kHandY, tr(s)), mul(b, p));
    Matrix num = mul(tr(a), kHandX), den = mul(mul(tr(a), a), s);
    const Matrix ny = mul(tr(b), kHandY), dy = mul(mul(tr(b), b), s);
    for (std::size_t i = 0; i < num.data.size(); ++i) {
      // Guidance weights the seed term in both numerator and denominator, so S follows the
      // gradient of the joint objective. B's own update does not contain it, because the weight
      // cancels there.
      num.data[i] += guidance * ny.data[i];
      den.data[i] += guidance * dy.data[i];
    }
    update(s, num, den);  // guidance 0: exactly NMF's Frobenius update of S
    expect_near(fit.a, a);
    expect_near(fit.b, b);
    expect_near(fit.s, s);
    // One sweep leaves two entries, since the history begins with the objective at the start.
    ASSERT_EQ(fit.objective_history.size(), 2u);
    EXPECT_NEAR(fit.objective_history[0], f0, 1e-12);
    EXPECT_NEAR(fit.objective_history[1], sq_err(kHandX, a, s) + guidance * sq_err(kHandY, b, s), 1e-12);
    // The reported error covers X alone and is a square root, unlike the objective, which adds the
    // guided seed term.
    EXPECT_NEAR(fit.reconstruction_error, std::sqrt(sq_err(kHandX, a, s)), 1e-12);
    EXPECT_EQ(fit.iterations_run, 1u);
    EXPECT_FALSE(fit.converged);
    EXPECT_EQ(fit.num_groups, 2u);
  }
}

// With no sweeps the factors must come back exactly as given, yet the derived rows and seed topics
// are still filled in.
TEST(GuidedNmf, ZeroBudgetDescribesTheStart) {
  const GuidedNmfFit fit = fit_guided_nmf(kHandDocs, hand_problem(3.0, 0), quiet);
  EXPECT_EQ(fit.objective_history.size(), 1u);
  EXPECT_EQ(fit.iterations_run, 0u);
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.a, kHandA);
  EXPECT_EQ(fit.s, kHandS);
  EXPECT_EQ(fit.b, kHandB);
  // Row 0 of S sums to 1.6: topic row 0 is S's row over 1.6, doc rows weight A by those sums.
  EXPECT_NEAR(fit.topic_rows(0, 3), 0.8 / 1.6, 1e-15);
  // Row 1 of S sums to 1.4, so the weights are 0.8 and 0.28 and document 0 gives topic 0 a share
  // of 0.8 / 1.08, about 0.74.
  const double w0 = 0.5 * 1.6, w1 = 0.2 * 1.4;
  EXPECT_NEAR(fit.doc_rows(0, 0), w0 / (w0 + w1), 1e-15);
  // Seed groups: B[g, k] * s_k = (0.96, 0.56) and (0.48, 0.98).
  EXPECT_EQ(fit.seed_topic_indices, (std::vector<std::uint64_t>{0, 1}));
}

TEST(GuidedNmf, TiesGoToTheHighestTopicAndZeroRowsStayZero) {
  GuidedNmfProblem p = hand_problem(1.0, 0);
  // Equal row sums keep the tie in B intact after weighting, and zero sweeps keep the fit from
  // breaking it. Group 1's zeros are a tie as well, so both groups report topic 1.
  p.init_s = make(2, 4, {0.25, 0.25, 0.25, 0.25, 0.5, 0.5, 0, 0});  // both rows sum to 1
  p.init_b = make(2, 2, {0.5, 0.5, 0, 0});                          // group 0 tied, group 1 all zero
  p.init_a = make(3, 2, {0, 0, 1, 0, 0.5, 0.5});
  GuidedNmfFit fit = fit_guided_nmf(kHandDocs, p, quiet);
  EXPECT_EQ(fit.seed_topic_indices, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(fit.doc_rows.row(0)[0], 0.0);
  EXPECT_EQ(fit.doc_rows.row(0)[1], 0.0);

  p = hand_problem(1.0, 0);
  // Topic 0 has no weight on any word, so normalising its row would be 0 / 0; the row is expected
  // to stay at zero.
  p.init_s = make(2, 4, {0, 0, 0, 0, 0.2, 0.6, 0.5, 0.1});
  fit = fit_guided_nmf(kHandDocs, p, quiet);
  for (double v : fit.topic_rows.row(0)) EXPECT_EQ(v, 0.0);  // a vanished topic is not uniform
}

TEST(GuidedNmf, ToleranceBudgetPollsAndTeams) {
  const Docs docs = planted_docs(45, 3);
  GuidedNmfProblem p;
  p.vocab_size = 30;
  // The two seed words lie in the first and second planted blocks, which leaves the third topic
  // without a seed.
  p.seed_rows = Matrix(2, 30);
  p.seed_rows(0, 0) = p.seed_rows(1, 15) = 1.0;
  p.num_topics = 3;
  p.iters = 12;
  for (GuidedNmfStart start : {GuidedNmfStart::Random, GuidedNmfStart::Nndsvd}) {
    p.start = start;
    // The generator is reset before each fit that is compared, so that only the thread count
    // differs between the runs.
    p.rng = seed_rng_from_u64<ChaCha8>(5);
    p.threads = 1;
    test_support::PollCounter polls;
    const GuidedNmfFit one = fit_guided_nmf(docs, p, polls);
    // Each of the 12 sweeps polls once; the NNDSVD start adds its 19, giving 31.
    EXPECT_EQ(polls.polls, start == GuidedNmfStart::Random ? 12u : 31u);  // NNDSVD polls its SVD's 19 steps
    EXPECT_EQ(one.objective_history.size(), 13u);
    EXPECT_LT(one.objective_history.back(), one.objective_history.front());
    p.rng = seed_rng_from_u64<ChaCha8>(5);
    p.threads = 8;
    const GuidedNmfFit eight = fit_guided_nmf(docs, p, quiet);
    // Bitwise equality requires that sharing the work among threads leaves the order of every
    // rounded sum unchanged.
    EXPECT_TRUE(same_bits(one.s.data, eight.s.data));
    EXPECT_TRUE(same_bits(one.a.data, eight.a.data));
    EXPECT_TRUE(same_bits(one.objective_history, eight.objective_history));

    // This counter raises StopRequest from a poll, and the fit has to let it through to the
    // caller.
    test_support::PollCounter stop(2);
    p.rng = seed_rng_from_u64<ChaCha8>(5);
    EXPECT_THROW(fit_guided_nmf(docs, p, stop), test_support::StopRequest);
  }
  p.start = GuidedNmfStart::Random;
  p.iters = 100000;
  // The tolerance, not the budget, should now end the run. The history still holds the start plus
  // one entry for each sweep.
  p.convergence_tol = 1e-3;
  const GuidedNmfFit early = fit_guided_nmf(docs, p, quiet);
  EXPECT_TRUE(early.converged);
  EXPECT_LT(early.iterations_run, 100000u);
  EXPECT_EQ(early.objective_history.size(), early.iterations_run + 1);
}

TEST(KeyNmf, MapToVocabularyRepeatsAndCase) {
  // "c" and "zz" are not in the vocabulary and are dropped, so the first document maps to 2, 1, 2,
  // 3. Its candidates are the same positions, sorted and without repeats.
  const VocabularyMapping m = map_to_vocabulary({"a", "b", "a", "C"}, {{"a", "c", "b", "a", "zz", "C"}, {}, {"A"}});
  EXPECT_EQ(m.tokens[0], (std::vector<std::uint32_t>{2, 1, 2, 3}));  // "a" is its last position
  EXPECT_EQ(m.candidates[0], (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(m.tokens[1].empty());
  EXPECT_TRUE(m.candidates[2].empty());  // no case folding
}

TEST(KeyNmf, KeywordsTruncateThenDropAndBreakTiesLow) {
  KeyNmfProblem p;
  p.num_docs = 3;
  p.vocab_size = 5;
  p.width = 2;
  p.dot = true;
  p.top_n = 2;
  p.candidates = {{0, 1, 2}, {0, 3, 4}, {1}};
  // Embeddings are stored flat, two values to a document: documents 0 and 1 are (1, 0), document 2
  // is (0, 0).
  p.doc_embeddings = {1, 0, 1, 0, 0, 0};
  // Scores against (1, 0): w0 0.5, w1 0, w2 -0.1, w3 0.9, w4 0.5.
  p.word_embeddings = {0.5, 1, 0, 1, -0.1, 3, 0.9, 0, 0.5, -2};
  std::vector<KeywordList> kw = select_keywords(p);
  EXPECT_EQ(kw[0], (KeywordList{{0, 0.5}}));            // w1's 0 was inside top_n: dropped, not replaced
  EXPECT_EQ(kw[1], (KeywordList{{3, 0.9}, {0, 0.5}}));  // tie at the boundary: the lower position
  EXPECT_TRUE(kw[2].empty());                           // zero document vector
  // Cosine divides by the word's length, which separates the tied pair: w0 scores about 0.447 and
  // w4 about 0.243.
  p.dot = false;
  kw = select_keywords(p);
  EXPECT_NEAR(kw[1][0].second, 1.0, 1e-15);                 // cosine of parallel vectors
  EXPECT_NEAR(kw[1][1].second, 0.5 / std::sqrt(1.25), 1e-15);  // w0 now beats w4 (0.5 / sqrt(4.25))
  EXPECT_TRUE(kw[2].empty());
}

// Scores are the plain dot products (e ascending) for any candidate count and width, the lists
// are the full sort's first top_n, and a problem large enough for a team gives the same lists.
TEST(KeyNmf, KeywordsKeepTheReferenceScoresAndOrderOnTeams) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  for (std::uint64_t width : {1u, 7u, 16u}) {
    KeyNmfProblem p;
    p.num_docs = 300;
    p.vocab_size = 90;
    p.width = width;
    p.top_n = 9;
    for (std::size_t d = 0; d < p.num_docs; ++d) {
      std::vector<std::uint32_t> c;
      // Each word is a candidate with probability 0.6, about 54 of the 90. Adding them in
      // ascending order lets the stable sort below settle ties by the lower position.
      for (std::uint32_t w = 0; w < p.vocab_size; ++w)
        if (uniform01(rng) < 0.6) c.push_back(w);
      p.candidates.push_back(c);
    }
    // Half the words take coarse values, so that equal scores (ties across the top_n boundary)
    // occur; the other half's scores are rounded sums that another order would change.
    for (std::size_t i = 0; i < p.num_docs * width; ++i) p.doc_embeddings.push_back(std::floor(uniform01(rng) * 4) - 1);
    // Even words take values from -0.25 to 0.5 in steps of 0.25. Multiplied by the whole-number
    // document values these sum exactly, so their dot products can tie.
    for (std::size_t i = 0; i < p.vocab_size * width; ++i)
      p.word_embeddings.push_back(i / width % 2 ? uniform01(rng) - 0.2 : std::floor(uniform01(rng) * 4) * 0.25 - 0.25);
    for (bool dot : {true, false}) {
      p.dot = dot;
      p.threads = 1;
      const std::vector<KeywordList> one = select_keywords(p);
      p.threads = 8;
      const std::vector<KeywordList> eight = select_keywords(p);
      ASSERT_EQ(one.size(), p.num_docs);
      for (std::size_t d = 0; d < p.num_docs; ++d) {
        const double* x = p.doc_embeddings.data() + d * width;
        double xx = 0.0;
        for (std::size_t e = 0; e < width; ++e) xx += x[e] * x[e];
        KeywordList ref;
        for (std::uint32_t w : p.candidates[d]) {
          const double* y = p.word_embeddings.data() + w * width;
          double s = 0.0, yy = 0.0;
          for (std::size_t e = 0; e < width; ++e) s += y[e] * x[e];
          for (std::size_t e = 0; e < width; ++e) yy += y[e] * y[e];
          // The two roots are taken separately because sqrt(yy * xx) can round differently, and
          // the scores are compared bit for bit. A zero vector makes q 0 and the score 0.
          const double q = std::sqrt(yy) * std::sqrt(xx);
          ref.emplace_back(w, dot ? s : (q > 0.0 ? s / q : 0.0));
        }
        std::stable_sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        // Cutting to top_n comes before dropping scores that are not positive, so a dropped
        // keyword is not replaced and a list may be shorter than top_n.
        if (ref.size() > p.top_n) ref.resize(p.top_n);
        std::erase_if(ref, [](const auto& kw) { return !(kw.second > 0.0); });
        ASSERT_EQ(one[d].size(), ref.size()) << "document " << d;
        for (std::size_t i = 0; i < ref.size(); ++i) {
          EXPECT_EQ(one[d][i].first, ref[i].first) << "document " << d;
          EXPECT_TRUE(std::memcmp(&one[d][i].second, &ref[i].second, sizeof(double)) == 0) << "document " << d;
        }
        EXPECT_EQ(one[d], eight[d]);
      }
    }
  }
}

TEST(KeyNmf, FitIsIdenticalForTeamsAndSeeds) {
  const Docs docs = planted_docs(30, 4);
  KeyNmfProblem p;
  p.num_docs = 30;
  p.vocab_size = 30;
  p.width = 3;
  p.num_topics = 3;
  p.top_n = 6;
  p.iters = 20;
  for (const auto& d : docs) {
    std::vector<std::uint32_t> c(d.begin(), d.end());
    // std::unique removes only neighbouring repeats, so the words have to be sorted first.
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    p.candidates.push_back(c);
  }
  for (std::size_t i = 0; i < 30; ++i)
    for (std::size_t e = 0; e < 3; ++e) p.doc_embeddings.push_back(i % 3 == e ? 1.0 : 0.1);
  // Word w points along the axis of its block, matching the documents of that topic. The 0.01 * w
  // term keeps words of one block from scoring alike: word 9 has 1.09, word 8 has 1.08.
  for (std::size_t w = 0; w < 30; ++w)
    for (std::size_t e = 0; e < 3; ++e) p.word_embeddings.push_back(w / 10 == e ? 1.0 + 0.01 * static_cast<double>(w) : 0.05);
  p.threads = 1;
  test_support::PollCounter polls;
  const KeyNmfFit one = fit_key_nmf(p, polls);
  // A lower bound: at least one poll for each of the 20 iterations, with room for polls outside
  // them.
  EXPECT_GE(polls.polls, 20u);
  p.threads = 8;
  // The seed changes along with the thread count, so the equality below also requires that this
  // fit does not depend on the seed.
  p.seed = 99;
  const KeyNmfFit eight = fit_key_nmf(p, quiet);
  EXPECT_TRUE(same_bits(one.nmf.h.data, eight.nmf.h.data));
  EXPECT_TRUE(same_bits(one.nmf.error_history, eight.nmf.error_history));
  ASSERT_EQ(one.keywords.size(), 30u);
  for (const KeywordList& list : one.keywords) {
    EXPECT_LE(list.size(), 6u);
    // Scores must not increase along a list; equal neighbours are allowed.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].second, list[i].second);
  }
}

}  // namespace factorisation_guided_keynmf_test
