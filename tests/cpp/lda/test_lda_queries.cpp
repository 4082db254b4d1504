// Transform, held-out evaluation, rankings, divergences, diagnostics and the TSV exports.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/progress.hpp"
#include "lda_fixtures.hpp"
#include "models/gibbs/queries.hpp"
#include "models/lda/exports.hpp"
#include "models/lda/lda_diagnostics.hpp"
#include "models/lda/lda_fit.hpp"
#include "support/progress.hpp"

namespace merova::lda_queries_test {
namespace {

NoProgress none;

// Takes the values row by row. They replace the whole data vector, so the list must hold rows *
// cols entries.
Matrix matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
  Matrix m(rows, cols);
  m.data = std::move(values);
  return m;
}

// The corpus has 12 documents of 25 tokens over 3 * 5 = 15 words; the diagnostics and export tests
// rely on these sizes.
LdaState fitted() {
  LdaSettings st;
  st.num_topics = 3;
  LdaFitOptions o;
  o.iters = 60;
  o.num_samples = 2;
  o.sample_interval = 5;
  auto corpus = std::make_shared<const Corpus>(testing::planted_corpus(3, 5, 12, 25));
  return fit_lda(lda_fit_corpus(std::move(corpus), st), st, o, none);
}

TEST(LdaTransform, SeedOrderAndEmptyDocuments) {
  const LdaState s = fitted();
  const TopicModel& m = *s.topic_model;
  TopicModelTransformOptions o;
  const std::vector<DocIds> docs = {{0, 1, 2, 0}, {10, 11, 12}};
  const Matrix a = topic_model_transform(m, docs, o, none);
  EXPECT_EQ(a.data, topic_model_transform(m, docs, o, none).data);
  for (std::size_t d = 0; d < 2; ++d) {
    double sum = 0;
    for (std::size_t k = 0; k < 3; ++k) sum += a(d, k);
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // An empty document draws nothing: inserting one leaves the others' rows as they are.
  const Matrix b = topic_model_transform(m, {{0, 1, 2, 0}, {}, {10, 11, 12}}, o, none);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(b(0, k), a(0, k));
    EXPECT_EQ(b(2, k), a(1, k));
    // Without tokens only the prior is left, so the row is its mean, alpha[k] / alpha_sum, with no
    // sampling noise.
    EXPECT_EQ(b(1, k), m.alpha[k] / m.alpha_sum);
  }
  // sample_interval 0 behaves as 1; burn_in past iters gives the final state's proportions.
  TopicModelTransformOptions zero = o, one = o;
  zero.sample_interval = 0;
  one.sample_interval = 1;
  EXPECT_EQ(topic_model_transform(m, docs, zero, none).data, topic_model_transform(m, docs, one, none).data);
}

// Long inferences poll as their work adds up (a poll draws nothing) and stop at a pending stop.
TEST(LdaHeldOut, PollsAsWorkAddsUp) {
  const LdaState s = fitted();
  const TopicModel& m = *s.topic_model;
  const std::vector<DocIds> docs = {std::vector<std::uint32_t>(600, 3), {0, 1, 2}};
  TopicModelTransformOptions o;
  o.iters = 4000;  // 2.4 million draws
  test_support::PollCounter counter;
  EXPECT_EQ(topic_model_transform(m, docs, o, counter).data, topic_model_transform(m, docs, o, none).data);
  // About 2.4 million draws give two polls, while the 1.8 million of the left-to-right run below
  // give one: polls follow the accumulated work, not the number of documents or iterations.
  EXPECT_EQ(counter.polls, 2u);
  // The argument is the number of the poll that throws, here the first.
  test_support::PollCounter stop(1);
  EXPECT_THROW(topic_model_transform(m, docs, o, stop), test_support::StopRequest);
  // Left to right: 10 particles of 600 * 601 / 2 draws.
  test_support::PollCounter ltr;
  EXPECT_EQ(left_to_right(m, docs, 10, 3, ltr), left_to_right(m, docs, 10, 3, none));
  EXPECT_EQ(ltr.polls, 1u);
  test_support::PollCounter ltr_stop(1);
  EXPECT_THROW(left_to_right(m, docs, 10, 3, ltr_stop), test_support::StopRequest);
}

TEST(MappedDocs, ExactMatchOnly) {
  // Matching is case-sensitive, so "A" is as unknown as "c" and both count as out of vocabulary.
  // The empty document keeps its place, which keeps document indices aligned with the input.
  const MappedDocs ids = map_docs_to_vocab({"a", "b"}, {{"a", "A", "b", "c"}, {}});
  EXPECT_EQ(ids.docs, (std::vector<DocIds>{{0, 1}, {}}));
  EXPECT_EQ(ids.num_kept, 2u);
  EXPECT_EQ(ids.num_oov, 2u);
}

TEST(LdaLeftToRight, OneTokenDocumentIsExact) {
  const LdaState s = fitted();
  const TopicModel& m = *s.topic_model;
  WordColumns cols;
  const DocIds doc = {4};
  cols.build(m, doc);
  double expect = 0;
  // A single token has no earlier assignments to condition on, so its probability is the sum over
  // topics of the word's probability times the prior share. Each particle computes this same sum,
  // which is why neither the particle count nor the last argument can change the result below.
  for (std::size_t k = 0; k < 3; ++k) expect += cols.column(4)[k] * m.alpha[k] / m.alpha_sum;
  EXPECT_NEAR(left_to_right(m, {doc}, 3, 1, none), std::log(expect), 1e-12);
  EXPECT_NEAR(left_to_right(m, {doc}, 1, 99, none), std::log(expect), 1e-12);
  // A document without tokens has probability 1 and adds log 1 = 0.
  EXPECT_EQ(left_to_right(m, {{}}, 3, 1, none), 0.0);
  const double ll = left_to_right(m, {{0, 1, 2}, {5, 6}}, 4, 2, none);
  EXPECT_TRUE(std::isfinite(ll));
  EXPECT_LT(ll, 0.0);
  EXPECT_EQ(ll, left_to_right(m, {{0, 1, 2}, {5, 6}}, 4, 2, none));
}

TEST(LdaRankings, TiesStableAndDivergenceBounds) {
  // Rows 0 and 1 are identical and row 2 shares no word with them, which gives the two ends of the
  // divergence, 0 and 1.
  const Matrix tw = matrix(3, 4, {0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0, 0, 0, 0.25, 0.75});
  const TopLists top = rank_top_word_ids(tw, 3);
  EXPECT_EQ(top[0], (std::vector<std::uint32_t>{0, 1, 2}));
  // 0.75 and 0.25 put words 3 and 2 first; words 0 and 1 tie at zero, so the lower index fills the
  // third place.
  EXPECT_EQ(top[2], (std::vector<std::uint32_t>{3, 2, 0}));
  EXPECT_EQ(rank_top_word_ids(tw, 0)[0].size(), 0u);
  // A request beyond the vocabulary is cut to its 4 words.
  EXPECT_EQ(rank_top_word_ids(tw, 10)[0].size(), 4u);
  const Matrix div = topic_divergence_matrix(tw);
  EXPECT_EQ(div(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(div(0, 2), 1.0);
  EXPECT_EQ(div(2, 0), div(0, 2));
  EXPECT_EQ(div(1, 1), 0.0);

  const Matrix dt = matrix(4, 2, {0.5, 0.5, 0.9, 0.1, 0.5, 0.5, 0.1, 0.9});
  const auto top_docs = rank_top_documents(dt, 0, 10);
  ASSERT_EQ(top_docs.size(), 4u);
  EXPECT_EQ(top_docs[0].first, 1u);
  EXPECT_EQ(top_docs[1].first, 0u);  // equal weights: index order
  EXPECT_EQ(top_docs[2].first, 2u);
  const auto similar = rank_similar_documents(dt, 0, 10);
  // The queried document is left out, so 3 of the 4 remain. Document 2 has the same row as
  // document 0 and therefore leads at distance 0.
  ASSERT_EQ(similar.size(), 3u);
  EXPECT_EQ(similar[0], (std::pair<std::size_t, double>{2, 0.0}));
  EXPECT_TRUE(rank_similar_documents(matrix(1, 2, {0.5, 0.5}), 0, 5).empty());
}

TEST(LdaDiagnostics, MeasuresFollowTheirDefinitions) {
  const LdaState s = fitted();
  const auto rows = lda_diagnostics(s, 4);
  ASSERT_EQ(rows.size(), 3u);
  std::uint64_t rank1 = 0, tokens = 0;
  for (const auto& r : rows) {
    rank1 += r.rank1_docs;
    tokens += r.tokens;
    EXPECT_EQ(r.top_words.size(), 4u);
    // The effective word count lies between 1, for a topic concentrated on one word, and 15, for
    // one spread evenly over the vocabulary.
    EXPECT_GT(r.effective_words, 1.0);
    EXPECT_LE(r.effective_words, 15.0 + 1e-9);
    EXPECT_GE(r.exclusivity, 0.0);
    EXPECT_LE(r.exclusivity, 1.0 + 1e-12);
  }
  // A document has one leading topic, so the counts over all topics add up to the 12 documents,
  // just as the token counts add up to the corpus size.
  EXPECT_EQ(rank1, 12u);
  EXPECT_EQ(tokens, 12u * 25u);
  // With no top words requested there are no pairs to score, and both measures are 0 rather than
  // NaN.
  const auto none = lda_diagnostics(s, 0);
  EXPECT_EQ(none[0].exclusivity, 0.0);
  EXPECT_EQ(none[0].coherence, 0.0);
  EXPECT_TRUE(none[0].top_words.empty());
}

TEST(LdaExports, TablesAreExact) {
  LdaState s = fitted();
  const std::string dt = doc_topic_table(s);
  EXPECT_EQ(dt.substr(0, dt.find('\n')), "doc\ttopic_0\ttopic_1\ttopic_2");
  // One label is enough to add the label column to the whole table; doc_0 has none, so its row
  // shows two tabs in a row.
  testing::own_corpus(s).doc_labels[3] = "x";
  s.doc_topic->data[0] = 1.0;
  // Below half of the eighth decimal, so it prints as 0.00000000 and not in exponent form.
  s.doc_topic->data[1] = 4e-9;
  const std::string labelled = doc_topic_table(s);
  const std::string head = "doc\tlabel\ttopic_0\ttopic_1\ttopic_2\ndoc_0\t\t1.00000000\t0.00000000\t";
  EXPECT_EQ(labelled.substr(0, head.size()), head);
  const std::string tw = topic_word_table(s);
  // One header line plus a line for each of the 3 * 15 topic and word pairs, the last one also
  // ending in a newline.
  EXPECT_EQ(std::count(tw.begin(), tw.end(), '\n'), 1 + 3 * 15);
  EXPECT_EQ(tw.substr(0, 22), "topic\tword\tprobability");
  // A tab inside a word would shift the columns and a newline inside a name would split the row,
  // so the exports throw instead of writing them.
  testing::own_corpus(s).vocabulary[2] = "a\tb";
  EXPECT_THROW(topic_word_table(s), Error);
  testing::own_corpus(s).doc_names[0] = "x\ny";
  EXPECT_THROW(doc_topic_table(s), Error);
}

}  // namespace
}  // namespace merova::lda_queries_test
