/*
 * Checks the CorEx topic fit at two levels: single steps against sums written out by hand, and
 * whole fits against properties such as topic order, stopping, anchoring and thread independence.
 * Inputs are small synthetic corpora drawn from a seeded generator, and run() seeds a fresh
 * generator for each fit, so two fits differ only in the problem settings or seed a test changes.
 * Near the end, a plain single-topic version of the algorithm serves as the reference for the
 * iteration at which sign alignment begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/corex_s3/corex.hpp"
#include "support/progress.hpp"

namespace corex_s3_corex_test {

using namespace merova;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Compares bytes rather than values, so 0.0 and -0.0 count as different and identical NaNs as
// equal. The empty case returns early because data() may then be null, which memcmp must not be
// given.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Documents from K disjoint word groups of `per` words, group g switched on by bit g of a
// per-document draw; each active group contributes a few of its words.
Docs planted(std::size_t num_docs, std::size_t k, std::size_t per, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Docs docs(num_docs);
  for (auto& doc : docs)
    for (std::size_t g = 0; g < k; ++g) {
      // A switched-off group skips its word draws, so the number of draws per document varies and
      // any change here shifts all later documents. A document can end up empty.
      if (uniform01(rng) < 0.5) continue;
      for (std::size_t w = 0; w < per; ++w)
        if (uniform01(rng) < 0.7) doc.push_back(static_cast<std::uint32_t>(g * per + w));
    }
  return docs;
}

CorExProblem problem(std::size_t v, std::size_t k, std::uint64_t iters) {
  CorExProblem p;
  p.vocab_size = v;
  p.num_topics = k;
  // One empty group per topic means that no topic is anchored.
  p.anchors.assign(k, {});
  p.iters = iters;
  return p;
}

// The default seed matters: tests that replay the draws themselves also seed with 13.
CorExFit run(const Docs& docs, const CorExProblem& p, std::uint64_t seed = 13) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  NoProgress quiet;
  return fit_cor_ex(docs, p, rng, quiet);
}

}  // namespace

// With five words, ids 9 and 7 are out of range and dropped. The first row keeps 3 once and lists
// its columns in ascending order, and the two rows without known words still get their row_ptr
// entries.
TEST(CorExCore, BinaryMatrixCountsEachWordOnceAndSkipsUnknownIds) {
  const CsrMatrix x = binary_doc_word_matrix(std::vector<std::vector<std::uint32_t>>{{3, 1, 3, 9}, {}, {7, 7}}, 5);
  EXPECT_EQ(x.rows, 3u);
  EXPECT_EQ(x.row_ptr, (std::vector<std::uint64_t>{0, 2, 2, 2}));
  EXPECT_EQ(x.col_idx, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(x.values, (std::vector<double>{1.0, 1.0}));
}

TEST(CorExCore, LatentStepEqualsTheDirectSumOverAllWords) {
  const std::size_t v = 7, k = 3;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  // Memberships are stored topic by word, whereas the marginals below are word by topic.
  Matrix alpha(k, v);
  for (double& a : alpha.data) a = uniform01(rng);
  CorExMarginals m{Matrix(v, k), Matrix(v, k), Matrix(v, k), Matrix(v, k)};
  std::vector<double> lpy(k), lp0(v), odds(v);
  for (std::size_t i = 0; i < v; ++i) {
    // Probabilities stay between 0.05 and 0.95, so each logarithm below is finite.
    const double p1 = 0.05 + 0.9 * uniform01(rng);
    lp0[i] = std::log(1.0 - p1);
    odds[i] = lp0[i] - std::log(p1);
    for (std::size_t t = 0; t < k; ++t) {
      const double a = 0.05 + 0.9 * uniform01(rng), b = 0.05 + 0.9 * uniform01(rng);
      m.x1_y1(i, t) = std::log(a);
      m.x0_y1(i, t) = std::log1p(-a);
      m.x1_y0(i, t) = std::log(b);
      m.x0_y0(i, t) = std::log1p(-b);
    }
  }
  for (std::size_t t = 0; t < k; ++t) lpy[t] = std::log(0.2 + 0.6 * uniform01(rng));
  // Covers a repeated word, an empty document and an id beyond the vocabulary, which the expected
  // sum has to ignore as well.
  const Docs docs{{0, 2, 2, 5}, {}, {1, 3, 4, 6, 0}, {6, 40}};
  const CsrMatrix x = binary_doc_word_matrix(docs, v);
  const CorExLatent got = corex_latent_step(x, alpha, m, lpy, lp0, odds, 2);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    std::vector<bool> present(v, false);
    for (std::uint32_t w : docs[d])
      if (w < v) present[w] = true;
    for (std::size_t t = 0; t < k; ++t) {
      // b and a collect the unnormalized log weights of the topic being on and off, each starting
      // from its prior.
      double b = lpy[t], a = std::log1p(-std::exp(lpy[t]));
      for (std::size_t i = 0; i < v; ++i) {
        // Derived from lp0 alone, so an error in how the step uses the odds vector cannot cancel
        // out in the expected value.
        const double lp1 = std::log(1.0 - std::exp(lp0[i]));
        if (present[i]) {
          b += alpha(t, i) * (m.x1_y1(i, t) - lp1);
          a += alpha(t, i) * (m.x1_y0(i, t) - lp1);
        } else {
          b += alpha(t, i) * (m.x0_y1(i, t) - lp0[i]);
          a += alpha(t, i) * (m.x0_y0(i, t) - lp0[i]);
        }
      }
      // Plain exponentials suffice here: with seven words, weights below 1 and log ratios of at
      // most about 2.94, the sums stay far from overflow and underflow.
      const double lz = std::log(std::exp(a) + std::exp(b));
      EXPECT_NEAR(got.log_z(d, t), lz, 1e-10);
      // The normalizer is compared unclamped, but the membership is expected to be held between
      // 1e-6 and 0.999999.
      EXPECT_NEAR(got.p(d, t), std::clamp(std::exp(b - lz), 1e-6, 0.999999), 1e-10);
    }
  }
}

TEST(CorExCore, DocumentFrequenciesOfZeroAndAllAreMovedInside) {
  // N = 1: every word is in the document (df = 0.99) or not (df = 0.01).
  const CorExFit f = run({{0, 2}}, problem(4, 2, 3));
  EXPECT_DOUBLE_EQ(f.log_p_x0[0], std::log(1.0 - 0.99));
  EXPECT_DOUBLE_EQ(f.log_p_x0[1], std::log(1.0 - 0.01));
  EXPECT_DOUBLE_EQ(f.log_odds_x0[1], std::log(0.99) - std::log(0.01));
  for (double v : f.doc_topic.data) EXPECT_TRUE(v >= 1e-6 && v <= 0.999999);
}

TEST(CorExCore, ZeroIterationsReturnTheStartState) {
  const Docs docs = planted(30, 3, 4, 1);
  const CorExFit f = run(docs, problem(12, 3, 0));
  EXPECT_EQ(f.iters_run, 0u);
  EXPECT_FALSE(f.converged);
  EXPECT_TRUE(f.tc_history.empty());
  EXPECT_EQ(f.total_correlation, 0.0);
  for (double v : f.doc_topic.data) EXPECT_EQ(v, 0.999999);
  for (const auto& row : f.labels)
    for (auto b : row) EXPECT_EQ(b, 1);
  for (const auto& row : f.signs)
    for (auto s : row) EXPECT_EQ(s, 0);
  // alpha is the first K x V uniforms of the generator, in topic order.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  // Holds only because this generator has the same seed as the default of run(). Exact equality
  // also shows that the start values are neither rescaled nor reordered.
  for (double a : f.alpha.data) EXPECT_EQ(a, uniform01(rng));
}

TEST(CorExCore, MembershipsStartMovingInTheSecondIteration) {
  const Docs docs = planted(40, 3, 4, 2);
  const CorExFit one = run(docs, problem(12, 3, 1));
  const CorExFit two = run(docs, problem(12, 3, 2));
  const CorExFit start = run(docs, problem(12, 3, 0));
  // One iteration keeps the random start (up to the topic order); two do not.
  std::vector<double> a1 = one.alpha.data, a0 = start.alpha.data;
  std::sort(a1.begin(), a1.end());
  std::sort(a0.begin(), a0.end());
  EXPECT_TRUE(same_bits(a1, a0));
  std::vector<double> a2 = two.alpha.data;
  std::sort(a2.begin(), a2.end());
  EXPECT_FALSE(same_bits(a2, a0));
  // The history of a shorter fit is a prefix of a longer one's.
  const CorExFit five = run(docs, problem(12, 3, 5));
  // The total correlation recorded for an iteration must not depend on how many iterations were
  // requested.
  ASSERT_EQ(five.tc_history.size(), 5u);
  EXPECT_EQ(two.tc_history[0], five.tc_history[0]);
  EXPECT_EQ(two.tc_history[1], five.tc_history[1]);
}

TEST(CorExCore, StopRuleEndsTheEleventhIterationAtTheEarliest) {
  const Docs docs = planted(40, 2, 4, 3);
  CorExProblem p = problem(8, 2, 50);
  // A tolerance this large is met by any finite change, so the stopping point shows when the rule
  // is first applied, not when the fit settles.
  p.convergence_tol = 1e300;
  const CorExFit early = run(docs, p);
  EXPECT_EQ(early.iters_run, 11u);
  EXPECT_TRUE(early.converged);
  // Zero, negative and NaN tolerances all switch early stopping off, and the fit uses its full 15
  // iterations.
  for (double tol : {0.0, -1.0, std::nan("")}) {
    p.convergence_tol = tol;
    p.iters = 15;
    const CorExFit all = run(docs, p);
    EXPECT_EQ(all.iters_run, 15u);
    EXPECT_FALSE(all.converged);
    EXPECT_EQ(all.tc_history.size(), 15u);
  }
}

TEST(CorExCore, TopicsAreSortedByTotalCorrelationUnlessAnchored) {
  const Docs docs = planted(80, 4, 5, 4);
  const CorExFit f = run(docs, problem(20, 4, 30));
  for (std::size_t t = 1; t < 4; ++t) EXPECT_GE(f.topic_tc[t - 1], f.topic_tc[t]);
  double sum = 0.0;
  for (double tc : f.topic_tc) sum += tc;
  EXPECT_DOUBLE_EQ(f.total_correlation, sum);
  EXPECT_EQ(f.tc_history.back(), f.total_correlation);
  for (std::size_t i = 0; i < 20; ++i) {
    std::size_t best = 0;
    // The strict comparison gives ties to the lowest topic index, and the fit's clusters must
    // follow the same rule.
    for (std::size_t t = 1; t < 4; ++t)
      if (f.alpha(t, i) > f.alpha(best, i)) best = t;
    EXPECT_EQ(f.clusters[i], best);
  }
  for (std::size_t e = 0; e < f.topic_word.data.size(); ++e)
    EXPECT_EQ(f.topic_word.data[e], f.alpha.data[e] * f.mis.data[e]);
}

TEST(CorExCore, AnchorWordInTwoGroupsCarriesTheStrengthInBoth) {
  const Docs docs = planted(60, 3, 4, 5);
  CorExProblem p = problem(12, 3, 12);
  // Group g belongs to topic g, so the empty middle group holds a place without counting as
  // anchored. Sorting the topics by total correlation would move these rows and break the checks
  // below.
  p.anchors = {{9, 0}, {}, {0, 5}};
  p.anchor_strength = 2.5;
  const CorExFit f = run(docs, p);
  EXPECT_EQ(f.num_anchored, 2u);
  EXPECT_EQ(f.alpha(0, 0), 2.5);
  EXPECT_EQ(f.alpha(2, 0), 2.5);
  // An anchored word has zero weight in the topics that do not list it, instead of a learned
  // membership.
  EXPECT_EQ(f.alpha(1, 0), 0.0);
  EXPECT_EQ(f.alpha(0, 9), 2.5);
  EXPECT_EQ(f.alpha(1, 9), 0.0);
  EXPECT_EQ(f.alpha(2, 9), 0.0);
  EXPECT_EQ(f.alpha(2, 5), 2.5);
}

TEST(CorExCore, SingleTopicKeepsUnitMemberships) {
  const CorExFit f = run(planted(30, 2, 3, 6), problem(6, 1, 5));
  for (double a : f.alpha.data) EXPECT_EQ(a, 1.0);
  for (auto c : f.clusters) EXPECT_EQ(c, 0u);
}

TEST(CorExCore, SameBitsForAnyThreadCountAndPollsEveryIteration) {
  const Docs docs = planted(300, 4, 6, 7);
  CorExProblem p = problem(24, 4, 20);
  // Zero tolerance rules out early stopping, so the poll count below must equal the 20 iterations.
  p.convergence_tol = 0.0;
  p.threads = 1;
  const CorExFit a = run(docs, p);
  p.threads = 8;
  const CorExFit b = run(docs, p);
  EXPECT_TRUE(same_bits(a.doc_topic.data, b.doc_topic.data));
  EXPECT_TRUE(same_bits(a.alpha.data, b.alpha.data));
  EXPECT_TRUE(same_bits(a.tc_history, b.tc_history));

  test_support::PollCounter counter;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  fit_cor_ex(docs, p, rng, counter);
  EXPECT_EQ(counter.polls, 20u);
  test_support::PollCounter stopper(3);
  ChaCha8 rng2 = seed_rng_from_u64<ChaCha8>(13);
  // The exception thrown by the poll has to leave the fit unchanged in type, here with eight
  // threads requested.
  EXPECT_THROW(fit_cor_ex(docs, p, rng2, stopper), test_support::StopRequest);
}

TEST(CorExCore, PlantedGroupsBecomeTopics) {
  const std::size_t k = 3, per = 5;
  const CorExFit f = run(planted(400, k, per, 8), problem(k * per, k, 100));
  // Every group's words share one cluster, and the groups' clusters differ.
  std::vector<std::uint64_t> of_group(k);
  for (std::size_t g = 0; g < k; ++g) {
    // Group g owns the ids from g * per up to (g + 1) * per - 1, so its first word names the
    // cluster that the others must share. Which topic number a group gets is left open.
    of_group[g] = f.clusters[g * per];
    for (std::size_t w = 0; w < per; ++w) EXPECT_EQ(f.clusters[g * per + w], of_group[g]);
  }
  EXPECT_NE(of_group[0], of_group[1]);
  EXPECT_NE(of_group[0], of_group[2]);
  EXPECT_NE(of_group[1], of_group[2]);
  EXPECT_EQ(corex_shape_error(f, k, k * per, 400), "");
}

namespace {

// The single-topic fit written out step by step (no jitter draws, alpha fixed at 1), with the
// sign alignment starting at iteration `align_from`; returns P and whether any flip happened.
std::pair<Matrix, bool> single_topic_reference(const Docs& docs, std::size_t v, std::uint64_t iters,
                                               std::uint64_t align_from, std::uint64_t seed) {
  const CsrMatrix x = binary_doc_word_matrix(docs, v);
  const double n = static_cast<double>(docs.size());
  std::vector<double> df(v, 0.0), h(v), lp0(v), odds(v);
  // The matrix is binary, so each stored entry adds exactly one document to its word's frequency.
  for (auto c : x.col_idx) df[c] += 1.0;
  for (std::size_t i = 0; i < v; ++i) {
    // Keeps both logarithms below finite. With 25 documents, a frequency of 0 becomes 0.01 and one
    // of 25 becomes 24.99.
    if (df[i] == 0.0 || df[i] == n) df[i] = std::min(n - 0.01, std::max(0.01, df[i]));
    const double p = df[i] / n;
    h[i] = binary_entropy_bits(p);
    lp0[i] = std::log(1.0 - p);
    odds[i] = lp0[i] - std::log(p);
  }
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix p(docs.size(), 1);
  // These are the only draws, so the memberships take the generator's first values, one per
  // document.
  for (double& e : p.data) e = uniform01(rng);
  const Matrix alpha(1, v, 1.0);
  CorExMarginals m{Matrix(v, 1), Matrix(v, 1), Matrix(v, 1), Matrix(v, 1)};
  std::vector<double> sign(v, 0.0), lpy(1);
  Matrix mis;
  bool flipped = false;
  for (std::uint64_t it = 0; it < iters; ++it) {
    // Uses the mis and sign left by the previous iteration. Both are first filled at the end of
    // iteration 0, so align_from must be at least 1.
    if (it >= align_from) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < v; ++i)
        if (mis(0, i) > mis(0, best)) best = i;
      if (sign[best] < 0) {
        flipped = true;
        // On and off are interchangeable labels for a single binary topic. Taking complements
        // makes the most informative word point to the on side. It must happen before the
        // marginals are computed from p.
        for (double& e : p.data) e = 1.0 - e;
      }
    }
    double s = 0.0;
    for (double e : p.data) s += e;
    lpy[0] = std::log(s / n);
    const double q = std::exp(lpy[0]);
    for (std::size_t i = 0; i < v; ++i) {
      // c is the expected number of documents that contain word i and have the topic on.
      double c = 0.0;
      for (std::size_t d = 0; d < docs.size(); ++d)
        for (auto e = x.row_ptr[d]; e < x.row_ptr[d + 1]; ++e)
          if (x.col_idx[e] == i) c += p(d, 0);
      // Scaling the bounds by q keeps p(x=1|y=1), which is c / (n * q), strictly between 0 and 1.
      // For 25 documents it lies within 0.0004 and 0.9996, so the log1p below stays finite.
      c = std::clamp(c, 0.01 * q, (n - 0.01) * q);
      m.x1_y1(i, 0) = std::log(c) - std::log(n) - lpy[0];
      // The rest of the word's frequency belongs to documents with the topic off. The floor avoids
      // the logarithm of zero when c takes up all of df.
      m.x1_y0(i, 0) = std::log(std::max(df[i] - c, 1e-12)) - std::log(n) - std::log1p(-q);
      m.x0_y1(i, 0) = std::log1p(-std::exp(m.x1_y1(i, 0)));
      m.x0_y0(i, 0) = std::log1p(-std::exp(m.x1_y0(i, 0)));
      sign[i] = m.x1_y1(i, 0) >= m.x1_y0(i, 0) ? 1.0 : -1.0;
    }
    mis = corex_mutual_information(m.x1_y1, m.x1_y0, lpy, h, n);
    // Replaces p last, since the marginals and mis of this iteration all describe the old
    // memberships.
    p = corex_latent_step(x, alpha, m, lpy, lp0, odds).p;
  }
  return {p, flipped};
}

}  // namespace

TEST(CorExCore, SignAlignmentStartsInTheThirdIteration) {
  const Docs docs = planted(25, 2, 3, 9);
  int flips = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const CorExFit f = run(docs, problem(6, 1, 4), seed);
    // Iterations count from zero, so 2 means the third. Four iterations leave two in which a flip
    // can occur and end well before the stop rule can act.
    const auto [want, flipped] = single_topic_reference(docs, 6, 4, 2, seed);
    ASSERT_EQ(f.doc_topic.data.size(), want.data.size());
    for (std::size_t e = 0; e < want.data.size(); ++e) ASSERT_NEAR(f.doc_topic.data[e], want.data[e], 1e-9) << seed;
    flips += flipped;
  }
  EXPECT_GT(flips, 0);  // some seeds start on the wrong side, so the alignment was exercised
}

}  // namespace corex_s3_corex_test
