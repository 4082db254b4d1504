// Class-based TF-IDF (plain, bm25, reduce_frequent) on the small fixture, topics without
// documents, the document-level weighting, outlier reassignment with its ties, and topic
// merging with the K = 8 example and overlapping groups in either order.
#include <gtest/gtest.h>

#include <cmath>

#include "models/embed_cluster/topic_representation.hpp"

namespace embed_cluster_topic_representation_test {

using namespace merova;

namespace {

// Documents [0, 0, 1] in topic 0, [1, 2] in topic 1, [2, 2] as noise, V = 3.
const DocumentIds kDocs{{0, 0, 1}, {1, 2}, {2, 2}};
const std::vector<std::int64_t> kLabels{0, 1, -1};

void expect_rows(const Matrix& m, const std::vector<std::vector<double>>& rows) {
  ASSERT_EQ(m.rows, rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(m.cols, rows[r].size());
    for (std::size_t c = 0; c < rows[r].size(); ++c) EXPECT_NEAR(m(r, c), rows[r][c], 1e-12) << r << "," << c;
  }
}

double row_sum(const Matrix& m, std::size_t r) {
  double s = 0.0;
  for (double x : m.row(r)) s += x;
  return s;
}

}  // namespace

TEST(ClassTfidf, FixtureInEachVariant) {
  const double l225 = std::log(2.25), l35 = std::log(3.5);
  struct Case {
    bool bm25, reduce;
    std::vector<std::vector<double>> rows;
  };
  const Case cases[] = {
      {false, false, {{2 * l225, l225, 0}, {0, l225, l35}}},
      {true, false, {{2 * std::log(1.4), std::log(1.4), 0}, {0, std::log(1.4), std::log(7.0 / 3.0)}}},
      {false, true, {{std::sqrt(2.0) * l225, l225, 0}, {0, l225, l35}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bm25 * 2 + c.reduce);
    expect_rows(class_tfidf(kDocs, kLabels, 3, c.bm25, c.reduce), c.rows);
    // Any weighting other than "tfidf-idf" is the class-based one.
    expect_rows(represent_topics(kDocs, kLabels, 3, "c-tf-idf", c.bm25, c.reduce), c.rows);
  }
}

TEST(ClassTfidf, TopicsWithoutDocumentsAndNoTopics) {
  // Labels [0, 2]: topic 1 has a zero row and A divides the 5 tokens by 3.
  const Matrix w = class_tfidf({{0, 0, 1}, {1, 2}}, {0, 2}, 3, false, false);
  const double a = 5.0 / 3.0;
  expect_rows(w, {{2 * std::log(a / 2 + 1), std::log(a / 2 + 1), 0}, {0, 0, 0}, {0, std::log(a / 2 + 1), std::log(a + 1)}});
  for (const auto& labels : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{-1, -1, -1}}) {
    EXPECT_EQ(class_tfidf(kDocs, labels, 3, false, false).rows, 0u);
    EXPECT_EQ(represent_topics(kDocs, labels, 3, "tfidf-idf", false, false).rows, 0u);
  }
  // Word ids not below V count nowhere.
  expect_rows(class_tfidf({{0, 7}, {1, 9}}, {0, 1}, 2, false, false), {{std::log(2.0), 0}, {0, std::log(2.0)}});
}

TEST(TfidfIdf, RowsSumToOneAndEmptyTopicsStayZero) {
  // Topic 1's only document holds ids >= V; topic 2 has no document.
  const DocumentIds docs{{0, 1, 1}, {5, 6}, {1, 2}, {0, 2, 2}, {3}};
  const std::vector<std::int64_t> labels{0, 1, 0, 3, -1};
  const Matrix w = represent_topics(docs, labels, 4, "tfidf-idf", true, true);  // the flags are ignored
  ASSERT_EQ(w.rows, 4u);
  EXPECT_NEAR(row_sum(w, 0), 1.0, 1e-12);
  EXPECT_NEAR(row_sum(w, 3), 1.0, 1e-12);
  EXPECT_EQ(row_sum(w, 1), 0.0);
  EXPECT_EQ(row_sum(w, 2), 0.0);
  EXPECT_EQ(w(0, 3), 0.0);  // word 3 is only in a noise document
  EXPECT_EQ(w, represent_topics(docs, labels, 4, "tfidf-idf", false, false));
  // By hand for topic 3 ([0, 2, 2]): N = 4 taken documents, df = [2, 2, 2, 0], so both words
  // have document idf ln(5/3) + 1; the topic idf of words 0 and 2 is ln(5/3) + 1 (two topics).
  const double di = std::log(5.0 / 3.0) + 1.0;
  const double v0 = di, v2 = 2 * di, norm = std::sqrt(v0 * v0 + v2 * v2);
  EXPECT_NEAR(w(3, 0), (v0 / norm) / (v0 / norm + v2 / norm), 1e-12);
  // A word in every topic gets the topic idf 1.
  const Matrix all = represent_topics({{0, 1}, {0, 2}}, {0, 1}, 3, "tfidf-idf", false, false);
  const double d0 = std::log(3.0 / 3.0) + 1.0, d1 = std::log(3.0 / 2.0) + 1.0, t1 = std::log(3.0 / 2.0) + 1.0;
  EXPECT_NEAR(all(0, 0), d0 * 1.0 / (d0 * 1.0 + d1 * t1), 1e-12);
}

TEST(ReassignOutliers, ScoresNoiseDocumentsAgainstEveryTopic) {
  Matrix t(2, 3);
  t.data = {0.7, 0.2, 0.1, 0.1, 0.1, 0.8};
  const DocumentIds docs{{0, 0}, {2}, {}, {1}, {2, 2, 0}};
  const std::vector<std::int64_t> labels{-1, -1, -1, 1, -1};
  EXPECT_EQ(reassign_outliers(docs, labels, t), (std::vector<std::int64_t>{0, 1, -1, 1, 1}));
  EXPECT_EQ(reassign_outliers(docs, labels, Matrix()), labels);
  // Equal scores: the lower topic; a NaN score never wins, so all-NaN rows leave -1.
  Matrix tie(2, 2);
  tie.data = {0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(reassign_outliers({{0, 1}}, {-1}, tie), (std::vector<std::int64_t>{0}));
  Matrix nan(2, 1);
  nan.data = {NAN, NAN};
  EXPECT_EQ(reassign_outliers({{0}}, {-1}, nan), (std::vector<std::int64_t>{-1}));
  Matrix half(2, 1);
  half.data = {NAN, 0.5};
  EXPECT_EQ(reassign_outliers({{0}}, {-1}, half), (std::vector<std::int64_t>{1}));
  // The thread count changes nothing.
  DocumentIds many(500);
  std::vector<std::int64_t> noise(500, -1);
  for (std::size_t d = 0; d < many.size(); ++d) many[d] = {static_cast<std::uint32_t>(d % 3), 2};
  EXPECT_EQ(reassign_outliers(many, noise, t, 1), reassign_outliers(many, noise, t, 4));
}

TEST(MergeTopicLabels, GroupsAndDenseRenumbering) {
  const std::vector<std::int64_t> ids{0, 1, 2, 3, 4, 5, 6, 7, -1};
  struct Case {
    std::vector<std::vector<std::uint64_t>> groups;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {{{3, 7}, {1, 2}}, {0, 1, 1, 2, 3, 4, 5, 2, -1}},
      {{{9}}, ids},
      {{{4}}, ids},
      {{}, ids},
      {{{7, 9, 5}}, {0, 1, 2, 3, 4, 5, 6, 5, -1}},
      // Groups sharing a topic merge into one, in either order.
      {{{0, 1}, {1, 2}}, {0, 0, 0, 1, 2, 3, 4, 5, -1}},
      {{{1, 2}, {0, 1}}, {0, 0, 0, 1, 2, 3, 4, 5, -1}},
      {{{6, 7}, {2, 4}, {4, 6}}, {0, 1, 2, 3, 2, 4, 2, 2, -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_topic_labels(ids, c.groups), c.expected);
  EXPECT_EQ(merge_topic_labels({-3, 2, -1}, {{0, 2}}), (std::vector<std::int64_t>{-1, 0, -1}));
  EXPECT_EQ(merge_topic_labels({-3, -1}, {{0, 1}}), (std::vector<std::int64_t>{-3, -1}));
  EXPECT_TRUE(merge_topic_labels({}, {{0, 1}}).empty());
}

}  // namespace embed_cluster_topic_representation_test
