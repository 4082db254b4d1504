/*
 * These tests pin down the count state of a Gibbs topic model: packed word rows of (count, topic)
 * cells, per-topic totals and per-token assignments. They start with single-token additions and
 * removals on one row, then build whole states from given assignments, and go on to the estimates
 * and likelihood read from those states. The last group covers the random, weighted and spectral
 * starts. Expected values come from hand-packed cells, dense formulas or a slower token-by-token
 * path, and shared fixtures supply the corpora and the consistency check.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/init.hpp"
#include "models/gibbs/topic_model.hpp"

namespace gibbs_topic_model_ops_test {

using namespace merova;
using merova::testing::expect_consistent;

namespace {
// The count sits above the topic bits, so comparing two cells as plain integers orders them by
// count first and by topic second. For example cell(2, 1, 2) is 9 and cell(1, 2, 2) is 6. The
// topic must fit in the given bits or it would spill into the count.
std::uint32_t cell(std::uint32_t count, std::uint32_t topic, std::uint32_t bits) { return (count << bits) | topic; }
}  // namespace

TEST(TopicModelRows, AddKeepsDescendingOrderAndHigherTopicFirstOnTies) {
  TopicModel m = new_topic_model(3, 1, 3.0, 0.1);  // mask 3, 2 bits
  EXPECT_EQ(m.topic_mask, 3u);
  EXPECT_EQ(m.topic_bits, 2u);
  // Three zero slots give the row room for all three topics; a zero slot means unused.
  m.word_topics[0].assign(3, 0);
  add_token_count(m, 0, 1);
  add_token_count(m, 0, 2);
  EXPECT_EQ(m.word_topics[0], (std::vector<std::uint32_t>{cell(1, 2, 2), cell(1, 1, 2), 0}));
  // The second token lifts topic 1 from 5 to 9, past topic 2's 6, so the two cells must swap.
  add_token_count(m, 0, 1);
  EXPECT_EQ(m.word_topics[0], (std::vector<std::uint32_t>{cell(2, 1, 2), cell(1, 2, 2), 0}));
  // A full row grows by one slot.
  add_token_count(m, 0, 0);
  // Topic 0 loses ties to both others: at count 2 its cell is 8, still behind topic 1's 9. Only
  // the third token, giving 12, moves it to the front.
  add_token_count(m, 0, 0);
  add_token_count(m, 0, 0);
  EXPECT_EQ(m.word_topics[0], (std::vector<std::uint32_t>{cell(3, 0, 2), cell(2, 1, 2), cell(1, 2, 2)}));
}

TEST(TopicModelRows, RemoveMovesEmptiedCellBehindAndKeepsLength) {
  TopicModel m = new_topic_model(3, 1, 3.0, 0.1);
  m.word_topics[0] = {cell(3, 0, 2), cell(2, 1, 2), cell(1, 2, 2)};
  // Two removals take topic 0 from 12 to 4, below topic 2's 6, so its cell has to travel from the
  // front to the end to keep the row descending.
  remove_token_count(m, 0, 0);
  remove_token_count(m, 0, 0);
  EXPECT_EQ(m.word_topics[0], (std::vector<std::uint32_t>{cell(2, 1, 2), cell(1, 2, 2), cell(1, 0, 2)}));
  // A cell whose count reaches zero must become a full zero, not a bare topic id of 2, since
  // readers of the row take zero as the end of the used cells.
  remove_token_count(m, 0, 2);
  EXPECT_EQ(m.word_topics[0], (std::vector<std::uint32_t>{cell(2, 1, 2), cell(1, 0, 2), 0}));
  // Topic 2 no longer has a cell in this row, so there is no count to lower and the call throws.
  EXPECT_THROW(remove_token_count(m, 0, 2), InternalError);
}

// With one topic no bits are needed for the id, so the mask and shift are both 0 and a cell equals
// its count.
TEST(TopicModelRows, OneTopicHoldsPlainCounts) {
  TopicModel m = new_topic_model(1, 1, 1.0, 0.1);
  EXPECT_EQ(m.topic_mask, 0u);
  EXPECT_EQ(m.topic_bits, 0u);
  m.word_topics[0].assign(1, 0);
  for (int i = 0; i < 5; ++i) add_token_count(m, 0, 0);
  EXPECT_EQ(m.word_topics[0], (std::vector<std::uint32_t>{5}));
}

TEST(TopicModelRebuild, ReportsTheFirstInconsistencyAndChangesNothing) {
  const std::vector<std::vector<std::uint32_t>> docs = {{0, 1}, {1}, {}, {2}};
  TopicModel m = new_topic_model(2, 3, 2.0, 0.1);
  const TopicModel before = m;
  // The rebuild reports failure through an optional message, and success leaves it empty. The
  // three bad inputs cover document count, token count per document and topic range.
  EXPECT_EQ(*rebuild_topic_model(m, docs, {{0, 0}, {1}, {}}), "doc_topics has 3 documents but the corpus has 4");
  EXPECT_EQ(*rebuild_topic_model(m, docs, {{0, 0}, {1, 1}, {}, {0}}), "document 1 has 1 tokens but 2 topic assignments");
  EXPECT_EQ(*rebuild_topic_model(m, docs, {{0, 0}, {2}, {}, {0}}),
            "document 1 has topic id 2 but the model has only 2 topics");
  // Equality with the saved copy shows that a rejected input leaves no partly written counts or
  // assignments.
  EXPECT_EQ(m, before);
  EXPECT_FALSE(rebuild_topic_model(m, docs, {{0, 1}, {1}, {}, {0}}).has_value());
  expect_consistent(m, docs);
  // Two topics need one topic bit, so this cell is (2 << 1) | 1 = 5.
  EXPECT_EQ(m.word_topics[1], (std::vector<std::uint32_t>{cell(2, 1, 1), 0}));  // frequency 2 -> 2 slots
}

// The rows built from the per-word counts are those that adding the tokens one by one keeps:
// ties (higher topic first), words rarer than K (fewer slots), a word that never occurs (no
// slot), one topic (plain counts) and totals added to what the model held.
TEST(TopicModelRebuild, CountedRowsAreTheRowsTokenByTokenAdditionKeeps) {
  for (const std::uint64_t k : {1u, 3u, 5u, 50u}) {
    const Corpus c = merova::testing::planted_corpus(3, 12, 25, 40, 7 + k);
    const std::size_t v = c.num_words() + 1;  // the last word never occurs
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(k);
    std::vector<DocIds> z(c.docs.size());
    for (std::size_t d = 0; d < c.docs.size(); ++d)
      for (std::size_t i = 0; i < c.docs[d].size(); ++i) z[d].push_back(static_cast<std::uint32_t>(rng.next_u64() % k));
    TopicModel expect = new_topic_model(k, v, 1.0, 0.1);
    // Totals start at 1 rather than 0, so a version that overwrote them instead of adding would
    // fail the comparison.
    expect.topic_totals.assign(k, 1);
    TopicModel got = expect;
    std::vector<std::uint64_t> freq(v, 0);
    for (const DocIds& doc : c.docs)
      for (std::uint32_t w : doc) ++freq[w];
    // A word can hold no more distinct topics than it has tokens or than K. Sizing the rows this
    // way up front makes their lengths, including trailing zeros, comparable with the counted
    // ones.
    for (std::size_t w = 0; w < v; ++w) expect.word_topics[w].assign(std::min<std::uint64_t>(freq[w], k), 0);
    for (std::size_t d = 0; d < c.docs.size(); ++d)
      for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
        add_token_count(expect, c.docs[d][i], z[d][i]);
        ++expect.topic_totals[z[d][i]];
      }
    count_assignments(got, c.docs, z);
    EXPECT_EQ(got.word_topics, expect.word_topics) << "K = " << k;
    EXPECT_EQ(got.topic_totals, expect.topic_totals) << "K = " << k;
    EXPECT_TRUE(got.word_topics.back().empty());
  }
}

TEST(TopicModelEstimates, PhiRowsSumToOneAndLikelihoodMatchesTheFormula) {
  const std::vector<std::vector<std::uint32_t>> docs = {{0, 1, 1}, {2, 0}, {}};
  TopicModel m = new_topic_model(2, 4, 1.0, 0.5);  // word 3 never occurs: row of length 0
  ASSERT_FALSE(rebuild_topic_model(m, docs, {{0, 1, 1}, {0, 0}, {}}).has_value());
  EXPECT_TRUE(m.word_topics[3].empty());
  const Matrix phi = topic_word_from_model(m);
  for (std::size_t k = 0; k < 2; ++k) {
    double s = 0.0;
    for (std::size_t w = 0; w < 4; ++w) s += phi(k, w);
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
  // Topic 0 holds three tokens, two of them word 0. Smoothing adds 0.5 per word over four words,
  // giving 2.5 / 5 = 0.5.
  EXPECT_DOUBLE_EQ(phi(0, 0), (2 + 0.5) / (3 + 2.0));
  Matrix acc(4, 2);
  // Calling this twice must give twice phi, which shows that samples are added to the matrix and
  // not written over it.
  accumulate_phi_sample(m, acc);
  accumulate_phi_sample(m, acc);
  for (std::size_t w = 0; w < 4; ++w)
    for (std::size_t k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(acc(w, k), 2 * phi(k, w));
  // Topic-major sums are the word-major ones turned around, bit for bit.
  Matrix by_topic(2, 4);
  accumulate_phi_sample(m, by_topic, PhiLayout::TopicMajor);
  accumulate_phi_sample(m, by_topic, PhiLayout::TopicMajor);
  for (std::size_t w = 0; w < 4; ++w)
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(by_topic(k, w), acc(w, k));

  // Dense evaluation of log p(w|z) p(z).
  auto lg = ln_gamma_stirling2;
  // Here a is alpha_sum / K = 1.0 / 2, b is beta, and bs is beta summed over the four words.
  const double a = 0.5, b = 0.5, bs = 2.0;
  double expect = 0.0;
  // doc 0: n = {1, 2}, doc 1: n = {2, 0}, doc 2 empty
  expect += (lg(1 + a) - lg(a)) + (lg(2 + a) - lg(a)) - lg(3 + 1.0);
  expect += (lg(2 + a) - lg(a)) - lg(2 + 1.0);
  expect += -lg(0 + 1.0);
  expect += 3 * lg(1.0);
  // cells: w0 t0:2, w1 t1:2, w2 t0:1
  expect += lg(2 + b) + lg(2 + b) + lg(1 + b) - 3 * lg(b);
  // The topic totals are 3 and 2, and each topic contributes one normalising term.
  expect += -(lg(3 + bs) + lg(2 + bs)) + 2 * lg(bs);
  EXPECT_NEAR(model_log_likelihood(m, docs), expect, 1e-9);

  TopicModel empty = new_topic_model(2, 4, 1.0, 0.5);
  const std::vector<std::vector<std::uint32_t>> none = {{}, {}};
  ASSERT_FALSE(rebuild_topic_model(empty, none, {{}, {}}).has_value());
  // Without tokens each document's normaliser cancels against its prior term, so the sum is zero.
  EXPECT_NEAR(model_log_likelihood(empty, none), 0.0, 1e-12);
}

TEST(TopicModelEstimates, LikelihoodIsTheSameOnAnyTeam) {
  // Enough tokens for a team and several chunks of documents; equal and unequal alphas (the
  // table and the direct terms). The documents' terms are summed in document order, so the
  // bits cannot depend on the team.
  const Corpus c = merova::testing::planted_corpus(5, 30, 700, 110);
  TopicModel m = new_topic_model(5, c.num_words(), 0.5, 0.05);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(3);
  init_topic_model_random(m, c.docs, rng);
  for (bool unequal : {false, true}) {
    if (unequal) {
      // The likelihood uses both alpha and its sum, so the sum is rebuilt with the entries: 0.05
      // to 0.25 add up to 0.75.
      m.alpha_sum = 0.0;
      for (std::size_t t = 0; t < 5; ++t) m.alpha_sum += (m.alpha[t] = 0.05 * static_cast<double>(t + 1));
    }
    const double serial = model_log_likelihood(m, c.docs, 1);
    // Exact equality is intended: a tolerance would hide a change in summation order.
    for (std::int64_t threads : {2, 3, 8}) EXPECT_EQ(model_log_likelihood(m, c.docs, threads), serial) << threads;
  }
}

TEST(TopicModelInit, RandomInitIsConsistentAndDeterministic) {
  const Corpus c = merova::testing::planted_corpus(3, 8, 20, 30);
  TopicModel a = new_topic_model(3, c.num_words(), 3.0, 0.1), b = a;
  auto r1 = seed_rng_from_u64<MultiplicativePcg128>(5), r2 = r1;
  init_topic_model_random(a, c.docs, r1);
  init_topic_model_random(b, c.docs, r2);
  expect_consistent(a, c.docs);
  EXPECT_EQ(a, b);
  // Equal end states show that both runs consumed the same draws, not merely that they reached the
  // same model.
  EXPECT_EQ(r1.state(), r2.state());
  for (std::size_t w = 0; w < c.num_words(); ++w)
    EXPECT_EQ(a.word_topics[w].size(), std::min<std::size_t>(c.word_counts[w], 3));
}

TEST(TopicModelInit, FromTopicWordFollowsTheWeights) {
  const std::vector<std::vector<std::uint32_t>> docs = {{0, 1, 2, 0}, {}, {2, 2}};
  // Rows are topics and columns are words, the same orientation as phi.
  Matrix tw(3, 3);
  tw(2, 0) = 5.0;                      // word 0: all mass in topic 2
  tw(0, 1) = -1.0;                     // word 1: no positive weight -> uniform
  tw(0, 2) = 1.0, tw(1, 2) = 1.0;      // word 2: topics 0 or 1
  TopicModel m = new_topic_model(3, 3, 3.0, 0.1);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  init_topic_model_from_topic_word(m, docs, tw, rng);
  expect_consistent(m, docs);
  EXPECT_EQ(m.assignments[0][0], 2u);
  EXPECT_EQ(m.assignments[0][3], 2u);
  EXPECT_TRUE(m.assignments[1].empty());
  // These are the three tokens of word 2, whose weight lies on topics 0 and 1 only.
  for (std::uint32_t z : {m.assignments[0][2], m.assignments[2][0], m.assignments[2][1]}) EXPECT_LT(z, 2u);
}

TEST(TopicModelInit, PackingLimitIsRefusedBeforeAnyChange) {
  // K = 1000 -> 10 topic bits -> at most 4194303 tokens of one word in one topic.
  std::vector<std::vector<std::uint32_t>> docs(1, std::vector<std::uint32_t>(4194304, 0));
  TopicModel m = new_topic_model(1000, 1000, 1000.0, 0.1);
  const TopicModel before = m;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  // Catching by hand allows both the kind and the full message to be checked; FAIL covers the case
  // where nothing is thrown.
  try {
    init_topic_model_random(m, docs, rng);
    FAIL() << "expected the packing error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_EQ(std::string(e.what()),
              "merova: a word occurs 4194304 times, but the packed (count, topic) table for num_topics=1000 can "
              "represent at most 4194303 occurrences of a single word in one topic (32-bit packing). Reduce "
              "num_topics or split the corpus.");
  }
  EXPECT_EQ(m, before);
  // One token fewer lands exactly on the limit, which must be accepted.
  docs[0].pop_back();
  init_topic_model_random(m, docs, rng);
  std::uint64_t total = 0;
  for (std::uint32_t n : m.topic_totals) total += n;
  EXPECT_EQ(total, 4194303u);
}

TEST(TopicModelInit, SpectralStartFallsBackWhenDeclined) {
  // One-token documents: the spectral initialiser has no co-occurrence and declines.
  const std::vector<std::vector<std::uint32_t>> docs = {{0}, {1}, {2}};
  TopicModel a = new_topic_model(2, 3, 2.0, 0.1), b = a;
  auto r1 = seed_rng_from_u64<MultiplicativePcg128>(3), r2 = r1;
  NoProgress none;
  EXPECT_FALSE(init_topic_model_spectral(a, docs, r1, none));
  init_topic_model_random(b, docs, r2);
  // Both generators began in the same state, so a declined attempt has to leave the fallback the
  // same draws as a plain random start.
  EXPECT_EQ(a, b);

  const Corpus c = merova::testing::planted_corpus(3, 10, 60, 40);
  TopicModel s = new_topic_model(3, c.num_words(), 3.0, 0.1);
  auto r3 = seed_rng_from_u64<MultiplicativePcg128>(3);
  // Either return value is accepted here; the counts are checked when the spectral start reports
  // success.
  if (init_topic_model_spectral(s, c.docs, r3, none)) expect_consistent(s, c.docs);
}

}  // namespace gibbs_topic_model_ops_test
