/*
 * Exercises the alias tables, the warp sampler, the CVB0 updates and the Gibbs warm start on small
 * planted corpora with fixed seeds. The warp and CVB0 tests build a state from a corpus and a
 * generator, optionally attach priors or labels before the first sweep, sweep it, then convert it
 * to a topic model whose counts must agree with the documents. The warm start returns its
 * word-topic counts directly, so it is checked by its sums, by repeatability and by its use of the
 * generator.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/alias.hpp"
#include "models/gibbs/cvb0.hpp"
#include "models/gibbs/warm_start.hpp"
#include "models/gibbs/warp.hpp"
#include "support/progress.hpp"

namespace gibbs_samplers_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::expect_recovers_planted;
using merova::testing::planted_corpus;

// The weights 1, 1, 2 have mean 4/3 and scale to 0.75, 0.75, 1.5. Slots 0 and 1 keep 0.75 and fill
// up with 0.25 each from slot 2, which is left with exactly 1. Index 2 is then drawn with
// probability (0.25 + 0.25 + 1) / 3 = 1/2, as its weight asks.
TEST(AliasTable, BuildsTheWalkerTableOfTheReferenceExample) {
  const std::vector<double> w = {1, 1, 2};
  const AliasTable t = build_alias_table(w);
  EXPECT_EQ(t.prob, (std::vector<double>{0.75, 0.75, 1.0}));
  EXPECT_EQ(t.alias[0], 2u);
  EXPECT_EQ(t.alias[1], 2u);
  // Weights without a usable total, all zero or with a NaN, fall back to a table where each slot
  // keeps itself, which is a uniform draw.
  for (const std::vector<double>& bad : {std::vector<double>{0, 0}, std::vector<double>{NAN, 1}}) {
    const AliasTable u = build_alias_table(bad);
    EXPECT_EQ(u.prob, (std::vector<double>{1, 1}));
    EXPECT_EQ(u.alias, (std::vector<std::uint32_t>{0, 1}));
  }
  EXPECT_TRUE(build_alias_table(std::vector<double>{}).prob.empty());
  // Draw frequencies follow the weights.
  const std::vector<double> w2 = {1, 3, 0, 4};
  const AliasTable t2 = build_alias_table(w2);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(3);
  std::vector<int> hits(4, 0);
  // Over 80000 draws the tolerance of 0.01 is more than five standard deviations of a frequency,
  // while a weight of 0 must give no hit at all.
  for (int i = 0; i < 80000; ++i) ++hits[draw_from_alias(t2, rng)];
  EXPECT_EQ(hits[2], 0);
  EXPECT_NEAR(hits[1] / 80000.0, 3.0 / 8.0, 0.01);
  EXPECT_NEAR(hits[3] / 80000.0, 4.0 / 8.0, 0.01);
}

TEST(Warp, FirstDocumentPhaseKeepsAssignmentsAndConversionIsConsistent) {
  const Corpus c = planted_corpus(3, 5, 10, 12, 1);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  const std::vector<double> alpha(3, 0.1);
  WarpSampler s = init_warp_sampler(c, 3, alpha, 0.05, rng);
  // The proposals start equal to the assignments, so a first pass over them offers each token the
  // topic it already has, and accepting or rejecting comes to the same.
  EXPECT_EQ(s.proposals, s.assignments);
  const TopicModel m0 = warp_to_topic_model(s);
  expect_consistent(m0, c.docs);
  for (const auto& row : m0.word_topics)
    for (auto e : row) EXPECT_NE(e, 0u);  // exact rows, no empty slots
  for (int i = 0; i < 30; ++i) warp_sweep(s, rng);
  expect_consistent(warp_to_topic_model(s), c.docs);
  // The accumulated table is word by topic, and after one call each topic's column is a
  // distribution over the words.
  Matrix acc(c.num_words(), 3);
  warp_accumulate_topic_word(s, acc);
  for (std::size_t k = 0; k < 3; ++k) {
    double col = 0;
    for (std::size_t w = 0; w < c.num_words(); ++w) col += acc(w, k);
    EXPECT_NEAR(col, 1.0, 1e-9);
  }
}

TEST(Warp, ExtensionsForPerDocumentPriorsAndSeedWords) {
  const Corpus c = planted_corpus(2, 4, 12, 10, 2);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  WarpSampler s = init_warp_sampler(c, 2, std::vector<double>{0.1, 0.1}, 0.05, rng);
  // Both extensions are attached after the state is built and before the first sweep. They must
  // leave the counts consistent and the topic columns normalised.
  s.doc_alpha = Matrix(c.num_docs(), 2, 0.2);
  SeedPrior sp;
  sp.word_topics.assign(c.num_words(), {});
  sp.word_extra.assign(c.num_words(), {});
  sp.word_topics[0] = {0, 1};
  sp.word_extra[0] = {5.0, 1.0};
  // Each topic's prior total is 0.05 per word plus the extra weight of its seed words. With 8
  // words, topic 0 would have 0.4 + 5 = 5.4 and topic 1 would have 1.4.
  sp.topic_beta_sum = {c.num_words() * 0.05 + 5.0, c.num_words() * 0.05 + 1.0};
  s.seed_prior = sp;
  for (int i = 0; i < 10; ++i) warp_sweep(s, rng);
  expect_consistent(warp_to_topic_model(s), c.docs);
  Matrix acc(c.num_words(), 2);
  warp_accumulate_topic_word(s, acc);
  for (std::size_t k = 0; k < 2; ++k) {
    double col = 0;
    for (std::size_t w = 0; w < c.num_words(); ++w) col += acc(w, k);
    EXPECT_NEAR(col, 1.0, 1e-9);
  }
}

TEST(Cvb0, EntriesShareResponsibilitiesAndTheMapModel) {
  const Corpus c = [] {
    Corpus x = planted_corpus(2, 3, 4, 6, 1);
    x.docs[0] = {0, 1, 0};  // entries (0, 2) and (1, 1)
    return x;
  }();
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2);
  Cvb0State s = init_cvb0_state(c, 2, std::vector<double>{0.5, 0.5}, 0.1, rng);
  // Repeated words of a document share one entry with a count, so the three tokens of document 0
  // take two entries and document 1 starts at offset 2.
  ASSERT_EQ(s.doc_offsets[1], 2u);
  EXPECT_EQ(s.entry_words[0], 0u);
  EXPECT_EQ(s.entry_counts[0], 2u);
  for (int i = 0; i < 5; ++i) cvb0_sweep(s);
  const TopicModel m = cvb0_map_model(s, c.docs);
  expect_consistent(m, c.docs);
  // Tokens 0 and 2 are the same word, hence the same entry and the same responsibilities, so they
  // must map to one topic.
  EXPECT_EQ(m.assignments[0][0], m.assignments[0][2]);
  // Expected tables stay the sums of responsibility x count.
  double total = 0;
  // An entry's responsibilities sum to 1 and are weighted by its count, so the topic totals
  // together give the number of tokens; the entry (0, 2) contributes 2.
  for (double x : s.topic_expected) total += x;
  std::size_t tokens = 0;
  for (const auto& d : c.docs) tokens += d.size();
  EXPECT_NEAR(total, static_cast<double>(tokens), 1e-9);
}

TEST(Cvb0, LabelsRestrictTopicsAndTiesMapToTheLowestTopic) {
  const Corpus c = planted_corpus(3, 3, 6, 8, 4);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2);
  Cvb0State s = init_cvb0_state(c, 3, std::vector<double>{0.3, 0.3, 0.3}, 0.1, rng);
  // The labels come after the initialisation, so it is the sweeps that must move document 0 onto
  // its allowed topic.
  s.doc_labels = std::vector<std::vector<std::uint64_t>>(c.num_docs());
  (*s.doc_labels)[0] = {2};  // document 0 may use topic 2 only; the others any topic
  for (int i = 0; i < 10; ++i) cvb0_sweep(s);
  // Responsibilities are stored entry by entry with K = 3 values each, so e * 3 + 2 is the share
  // of topic 2.
  for (std::size_t e = s.doc_offsets[0]; e < s.doc_offsets[1]; ++e) EXPECT_DOUBLE_EQ(s.responsibilities[e * 3 + 2], 1.0);
  Matrix theta(c.num_docs(), 3);
  cvb0_doc_topic(s, theta);
  // The prior of 0.3 must not reach a topic the labels rule out: its share is exactly 0, and topic
  // 2 holds the whole document.
  EXPECT_EQ(theta(0, 0), 0.0);
  EXPECT_NEAR(theta(0, 2), 1.0, 1e-12);
  // Equal responsibilities everywhere: every token maps to topic 0.
  std::fill(s.responsibilities.begin(), s.responsibilities.end(), 1.0 / 3.0);
  const TopicModel m = cvb0_map_model(s, c.docs);
  for (const auto& z : m.assignments)
    for (auto t : z) EXPECT_EQ(t, 0u);
}

TEST(WarmStart, CountsPerWordAndDeterminism) {
  NoProgress none;
  const Corpus c = planted_corpus(3, 10, 60, 40, 9);
  // The second generator is a copy, so both runs consume the same stream and must return identical
  // tables.
  auto g1 = seed_rng_from_u64<ChaCha8>(5), g2 = g1;
  const Matrix a = gibbs_warm_start(c.docs, c.num_words(), 3, g1, none);
  const Matrix b = gibbs_warm_start(c.docs, c.num_words(), 3, g2, none);
  EXPECT_EQ(a, b);
  // Each token is counted in one topic, so a word's row adds up to its occurrences in the corpus.
  for (std::size_t w = 0; w < c.num_words(); ++w)
    EXPECT_DOUBLE_EQ(a(w, 0) + a(w, 1) + a(w, 2), c.word_counts[w]);
  Matrix normalised(c.num_words(), 3);
  for (std::size_t k = 0; k < 3; ++k) {
    double col = 0;
    for (std::size_t w = 0; w < c.num_words(); ++w) col += a(w, k);
    // Dividing by the topic's total turns counts into a distribution over words, the form compared
    // with the planted topics.
    for (std::size_t w = 0; w < c.num_words(); ++w) normalised(w, k) = a(w, k) / col;
  }
  expect_recovers_planted(normalised, 3, 10);
  // K = 1: each word's occurrence count; no tokens: no draws.
  auto g3 = seed_rng_from_u64<ChaCha8>(5);
  const Matrix one = gibbs_warm_start(c.docs, c.num_words(), 1, g3, none);
  for (std::size_t w = 0; w < c.num_words(); ++w) EXPECT_EQ(one(w, 0), c.word_counts[w]);
  auto g4 = seed_rng_from_u64<ChaCha8>(5), g5 = g4;
  const std::vector<std::vector<std::uint32_t>> empty = {{}, {}};
  EXPECT_EQ(gibbs_warm_start(empty, 4, 2, g4, none), Matrix(4, 2));
  // Equal next outputs show that the run without tokens took nothing from its generator.
  EXPECT_EQ(g4.next_u64(), g5.next_u64());
}

TEST(WarmStart, PollsOncePerSweep) {
  const Corpus c = planted_corpus(3, 10, 20, 10, 9);
  auto g1 = seed_rng_from_u64<ChaCha8>(5), g2 = g1;
  test_support::PollCounter counter;
  NoProgress none;
  // Polling must not disturb the draws, so the counted run equals the quiet one. The 50 polls are
  // one for each sweep, and an exception thrown from a poll must reach the caller.
  EXPECT_EQ(gibbs_warm_start(c.docs, c.num_words(), 3, g1, counter),
            gibbs_warm_start(c.docs, c.num_words(), 3, g2, none));
  EXPECT_EQ(counter.polls, 50u);
  test_support::PollCounter stop(3);
  EXPECT_THROW(gibbs_warm_start(c.docs, c.num_words(), 3, g1, stop), test_support::StopRequest);
}

}  // namespace gibbs_samplers_test
