// Top2Vec's model code: memberships, the size ordering, the fit on clustered embeddings,
// word alignment, the ranking of searches, merges with their names, one hierarchical step,
// outlier reassignment, and the model-file record's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/embed_cluster/cluster_state.hpp"
#include "models/embed_cluster/top2vec.hpp"

namespace embed_cluster_top2vec_test {

using namespace merova;

namespace {

// Runs the Top2Vec functions on small matrices whose results can be worked out by hand. A fit
// holds several arrays indexed by topic (vectors, word weights, membership columns, names) plus
// the document labels, and merging or reordering edits them in place, so the tests check that they
// still agree on one numbering. Most of the editing tests start from a fresh five-topic fit,
// because a changed one cannot be reused. The clustering test draws its points from a fixed seed
// and avoids relying on which number a cluster receives.
Matrix matrix(const std::vector<std::vector<double>>& rows) {
  // The first row sets the width, so the other rows must have at least as many values. No rows
  // give a 0 x 0 matrix.
  Matrix m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < m.cols; ++c) m(r, c) = rows[r][c];
  return m;
}

// Five topics with 1, 3, 2, 2, 4 documents along distinct axes, and one noise document.
Top2VecFit five_topics() {
  Top2VecFit f;
  f.corpus.vocabulary = {"a", "b", "c", "d", "e"};
  f.model.num_topics = 5;
  f.model.doc_labels = {0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, -1};
  // Each document is a single word whose id is its topic number, so word k occurs in topic k. The
  // noise document gets word 0, because -1 cannot be a word id.
  for (const auto l : f.model.doc_labels) f.corpus.docs.push_back({static_cast<std::uint32_t>(l < 0 ? 0 : l)});
  f.model.topic_vectors = matrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}});
  // Uniform memberships make merged columns easy to predict: two columns of 0.2 must add up to
  // 0.4.
  f.model.doc_topic = Matrix(13, 5, 0.2);
  f.model.topic_word = normalized_class_tfidf(f.corpus.docs, f.model.doc_labels, 5, 5);
  f.topic_names = {"n0", "n1", "n2", "n3", "n4"};
  return f;
}

}  // namespace

TEST(Top2Vec, CentroidMembershipCases) {
  const Matrix topics = matrix({{1, 0}, {0, 1}});
  // Rows of other widths than the topic vectors compare over their common leading entries.
  const Rows rows{{1, 1}, {0, 0}, {-1, -1}, {2}, {std::nan(""), 1}, {3, 0, 9}};
  // {2} shares only its first entry with the topics, so it belongs wholly to topic 0, and {3, 0,
  // 9} is read as {3, 0} with the same result. The zero, negative and NaN rows favour neither
  // topic and must give an even split, never NaN.
  const double want[][2] = {{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {1, 0}, {0.5, 0.5}, {1, 0}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Starting from -1 exposes any entry that the function fails to write.
    double out[2] = {-1, -1};
    centroid_doc_topic_row(rows[r], topics, out);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(out[k], want[r][k], 1e-12) << r;
  }
  // The matrix of rows gives each row's memberships.
  const Matrix square = matrix({{1, 1}, {0, 0}, {-1, -1}, {std::nan(""), 1}});
  PollBudget quiet = PollBudget::idle();
  const Matrix out = centroid_doc_topic(square, topics, quiet);
  ASSERT_EQ(out.rows, 4u);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(out(r, k), 0.5, 1e-12) << r;
  // Without topics the result has no columns; it is not an error.
  EXPECT_EQ(centroid_doc_topic(square, Matrix(), quiet).cols, 0u);
}

TEST(Top2Vec, OrderBySizeRenumbersEverything) {
  Top2VecModel m;
  m.num_topics = 3;
  m.doc_labels = {0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, -1};
  m.topic_vectors = matrix({{0}, {1}, {2}});
  m.topic_word = matrix({{10, 0}, {11, 0}, {12, 0}});
  m.doc_topic = Matrix(14, 3);
  // Each column holds its own old index, so after the reordering a value tells which column it
  // came from.
  for (std::size_t d = 0; d < 14; ++d)
    for (std::size_t k = 0; k < 3; ++k) m.doc_topic(d, k) = static_cast<double>(k);
  // The result lists the old topic at each new position. Sizes are 3, 5 and 5, so topics 1 and 2
  // tie and keep their old order. Labels need the inverse mapping: old 0 becomes 2, and -1 is left
  // alone.
  EXPECT_EQ(order_topics_by_size(m), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(m.doc_labels, (std::vector<std::int64_t>{2, 2, 2, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, -1}));
  EXPECT_EQ(m.topic_vectors.data, (std::vector<double>{1, 2, 0}));
  EXPECT_EQ(m.topic_word(0, 0), 11);
  EXPECT_EQ(m.doc_topic(4, 0), 1);
  EXPECT_EQ(m.doc_topic(4, 2), 0);
  EXPECT_TRUE(order_topics_by_size(m).empty());  // already ordered
}

TEST(Top2Vec, FitRecoversSeparatedClusters) {
  // Three tight groups of 12 points far apart in 4-D, clustered unreduced.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  Matrix e(36, 4);
  DocumentIds docs;
  for (std::size_t d = 0; d < 36; ++d) {
    // The coordinate of the point's group is near 10 and the others near 0, each shifted by at
    // most 0.05. The fourth coordinate carries only this noise.
    for (std::size_t c = 0; c < 4; ++c)
      e(d, c) = (c == d / 12 ? 10.0 : 0.0) + (static_cast<double>(rng.next_u64() % 1000) / 1000.0 - 0.5) * 0.1;
    // Word 3 is in every document, so it cannot tell topics apart and must weigh less than the
    // group's own word.
    docs.push_back({static_cast<std::uint32_t>(d / 12), 3});
  }
  EmbeddingClusterOptions o;
  // Zero components turns the reduction off, so the clusterer sees the distances set up above.
  o.n_components = 0;
  o.min_cluster_size = 5;
  o.min_samples = 5;
  NoProgress progress;
  const Top2VecModel m = fit_top2vec_model(e, docs, 4, o, progress);
  ASSERT_EQ(m.num_topics, 3u);
  // Compares with the first document of the group, for example d = 17 with 12, since the three
  // groups have equal sizes and may be numbered in any order.
  for (std::size_t d = 0; d < 36; ++d) EXPECT_EQ(m.doc_labels[d], m.doc_labels[(d / 12) * 12]);
  EXPECT_EQ(m.doc_embeddings, e);
  for (std::size_t k = 0; k < 3; ++k) {
    double s = 0;
    for (double v : m.topic_word.row(k)) s += v;
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
  for (std::size_t d = 0; d < 36; ++d) {
    const auto l = static_cast<std::size_t>(m.doc_labels[d]);
    EXPECT_GT(m.topic_word(l, d / 12), m.topic_word(l, 3));  // the cluster's own word leads
    for (std::size_t k = 0; k < 3; ++k)
      if (k != l) {
        EXPECT_GT(m.doc_topic(d, l), m.doc_topic(d, k));
      }
  }
}

TEST(Top2Vec, AlignTakesLastRowAndExactCase) {
  const Matrix rows = matrix({{1, 1}, {2, 2}, {3, 3}});
  // "x" occurs twice and its last row wins. "Y" does not match "y", and "z" has no row; both get
  // zeros, so row i still belongs to vocabulary word i.
  const Matrix out = align_word_embeddings({"x", "Y", "z"}, {"x", "y", "x"}, rows);
  EXPECT_EQ(out.data, (std::vector<double>{3, 3, 0, 0, 0, 0}));
}

TEST(Top2Vec, NearestWordsOrder) {
  const Matrix rows = matrix({{0, 1}, {1, 0}, {0, 0}, {2, 0}, {std::nan(""), 0}});
  // Asking for 10 of 5 rows returns all 5.
  const ScoredPairs got = nearest_words(std::vector<double>{1, 0}, rows, 10);
  ASSERT_EQ(got.size(), 5u);
  // NaN rows (here a NaN norm) sort by the IEEE total order, above every number.
  EXPECT_EQ(got[0].first, 4u);
  EXPECT_EQ(got[1].first, 1u);
  EXPECT_EQ(got[2].first, 3u);  // equal cosine 1.0: lower index first
  EXPECT_EQ(got[3].first, 0u);
  EXPECT_EQ(got[4].first, 2u);
  // A zero query scores 0.0 and falls back to index order; even the NaN row does not come first
  // here.
  const ScoredPairs zero = nearest_words(std::vector<double>{0, 0}, rows, 2);
  EXPECT_EQ(zero, (ScoredPairs{{0, 0.0}, {1, 0.0}}));
  EXPECT_TRUE(nearest_words(std::vector<double>{1, 0}, rows, 0).empty());
}

TEST(Top2Vec, ResolveKeywords) {
  const std::vector<std::string> vocab{"a", "b"};
  // Unknown words are dropped, while repeats are kept in the order given. An error is raised only
  // when no word is left.
  EXPECT_EQ(resolve_keywords(vocab, {"b", "zz", "b"}), (std::vector<std::size_t>{1, 1}));
  for (const std::vector<std::string>& none : {std::vector<std::string>{}, std::vector<std::string>{"A"}}) {
    try {
      resolve_keywords(vocab, none);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("none of the keywords [", 0), 0u) << e.what();
    }
  }
}

TEST(Top2Vec, MergeThreeIntoOneKeepsNames) {
  Top2VecFit f = five_topics();
  // The merged topic takes the lowest number of its group, 1, whatever order the group is written
  // in, along with that topic's name. Old topic 4 moves down to 3 to close the gap.
  merge_top2vec_topics(f, {{3, 1}});
  const Top2VecModel& m = f.model;
  ASSERT_EQ(m.num_topics, 4u);
  EXPECT_EQ(m.doc_labels, (std::vector<std::int64_t>{0, 1, 1, 1, 2, 2, 1, 1, 3, 3, 3, 3, -1}));
  EXPECT_EQ(f.topic_names, (std::vector<std::string>{"n0", "n1", "n2", "n4"}));
  // (3 * (0, 1, 0) + 2 * (1, 1, 0)) / 5
  EXPECT_NEAR(m.topic_vectors(1, 0), 0.4, 1e-12);
  EXPECT_NEAR(m.topic_vectors(1, 1), 1.0, 1e-12);
  // Memberships of joined topics add up: 0.2 + 0.2.
  EXPECT_NEAR(m.doc_topic(0, 1), 0.4, 1e-12);
  EXPECT_EQ(m.topic_word.rows, 4u);
  EXPECT_EQ(m.topic_word.cols, 5u);

  Top2VecFit g = five_topics();
  // Topic 99 does not exist, which leaves a group of one and nothing to merge.
  merge_top2vec_topics(g, {{2, 99}});
  EXPECT_EQ(g.model.doc_labels, five_topics().model.doc_labels);
  EXPECT_EQ(g.model.num_topics, 5u);
}

TEST(Top2Vec, HierarchicalStepMergesSmallestIntoNearest) {
  Top2VecFit f = five_topics();
  NoProgress progress;
  // The target must be at least 1 and below the current count of 5; a refused call leaves the
  // topic count as it was.
  for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{5}}) {
    EXPECT_THROW(hierarchical_topic_reduction(f, bad, progress), Error);
    EXPECT_EQ(f.model.num_topics, 5u);
  }
  hierarchical_topic_reduction(f, 4, progress);
  // Topic 0 (1 document, vector (1,0,0)) joins topic 3 ((1,1,0) is its nearest), then the
  // topics are ordered by size: old 4 (4), old 3+0 (3), old 1 (3), old 2 (2).
  ASSERT_EQ(f.model.num_topics, 4u);
  // The joined topic keeps the name of its lower number, n0. It ties with old topic 1 at 3
  // documents and stays ahead of it.
  EXPECT_EQ(f.topic_names, (std::vector<std::string>{"n4", "n0", "n1", "n2"}));
  EXPECT_EQ(f.model.doc_labels, (std::vector<std::int64_t>{1, 2, 2, 2, 3, 3, 1, 1, 0, 0, 0, 0, -1}));
}

TEST(Top2Vec, ReduceOutliersCounts) {
  Top2VecFit f = five_topics();
  // Word 4 occurs in topic 4 alone, so the noise document has one clear best topic. The return
  // value counts the documents moved, hence 0 on the second call, when no noise is left.
  f.corpus.docs.back() = {4};
  EXPECT_EQ(reduce_top2vec_outliers(f), 1u);
  EXPECT_EQ(f.model.doc_labels.back(), 4);
  EXPECT_EQ(reduce_top2vec_outliers(f), 0u);
  Top2VecFit g = five_topics();
  // A document without words has nothing to score, so it stays at -1.
  g.corpus.docs.back() = {};
  EXPECT_EQ(reduce_top2vec_outliers(g), 0u);
  EXPECT_EQ(g.model.doc_labels.back(), -1);
}

TEST(Top2Vec, StateRecordRoundTripAndChecks) {
  const Top2VecFit f = five_topics();
  Top2VecState s;
  s.model = f.model;
  s.corpus.vocabulary = f.corpus.vocabulary;
  s.corpus.docs = f.corpus.docs;
  s.topic_names = f.topic_names;
  // Differs from the default "cosine", so the round trip shows that the setting is really stored.
  s.settings.umap.metric = "euclidean";
  const auto body = encode_body(s);
  const auto back = decode_body<Top2VecState>(body);
  EXPECT_EQ(back.settings.umap.metric, "euclidean");
  EXPECT_EQ(back.model, s.model);

  // Each broken record starts again from the valid one and carries a single fault. Encoding lets
  // it through; decoding has to refuse it.
  auto broken = s;
  broken.corpus.docs[0] = {9};  // word id beyond V
  EXPECT_THROW(decode_body<Top2VecState>(encode_body(broken)), Error);
  broken = s;
  broken.has_word_embeddings = true;  // but no word rows
  EXPECT_THROW(decode_body<Top2VecState>(encode_body(broken)), Error);
  broken = s;
  // With 5 topics the highest valid label is 4.
  broken.model.doc_labels[0] = 5;
  EXPECT_THROW(decode_body<Top2VecState>(encode_body(broken)), Error);
}

}  // namespace embed_cluster_top2vec_test
