#include <gtest/gtest.h>

#include "support/errors.hpp"

#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/inspect/ranking.hpp"
#include "core/inspect/topic_metrics.hpp"

namespace inspect_topic_metrics_test {

using namespace merova;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLogFloor = std::log(0x1p-52);

using merova::test_support::value_error_of;

void expect_rows_near(const Matrix& got, const std::vector<std::vector<double>>& want, double tol = 1e-12) {
  ASSERT_EQ(got.rows, want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got.cols, want[r].size());
    for (std::size_t c = 0; c < want[r].size(); ++c) EXPECT_NEAR(got(r, c), want[r][c], tol) << r << "," << c;
  }
}

// The dense topic-word matrix of rows written out in a test.
Matrix dense(const Rows& rows) { return rectangular_matrix("beta", rows); }

}  // namespace

TEST(Ranking, AverageRanks) {
  EXPECT_EQ(average_ranks(std::vector<double>{0.2, 0.1, 0.2}), (std::vector<double>{2.5, 1, 2.5}));
  EXPECT_TRUE(average_ranks(std::vector<double>{}).empty());
  EXPECT_EQ(average_ranks(std::vector<double>{3, 3, 3, 3}), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
  EXPECT_EQ(average_ranks(std::vector<double>{5, 1, 4, 1, 1}), (std::vector<double>{5, 2, 4, 2, 2}));
  // -0 and +0 compare equal and tie; every NaN is a rank of its own, -NaN lowest, +NaN highest.
  EXPECT_EQ(average_ranks(std::vector<double>{0.0, -0.0, 1.0}), (std::vector<double>{1.5, 1.5, 3}));
  EXPECT_EQ(average_ranks(std::vector<double>{kNaN, 1.0, kNaN, -kNaN, -INFINITY}),
            (std::vector<double>{4, 3, 5, 1, 2}));
}

TEST(Ranking, TopIndices) {
  const std::vector<double> v{0.2, 0.5, 0.2, 0.1};
  EXPECT_EQ(top_indices(v, 3), (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(top_indices(v, 100), (std::vector<std::uint32_t>{1, 0, 2, 3}));
  EXPECT_TRUE(top_indices(v, 0).empty());
  EXPECT_EQ(top_indices(std::vector<double>{1.0, kNaN, -kNaN, 2.0}, 4), (std::vector<std::uint32_t>{1, 3, 0, 2}));
}

TEST(TopicMetrics, EmptyInputs) {
  const Rows none, one_empty{{}};
  EXPECT_EQ(frex_scores(dense(none), {}, 0.5).rows, 0u);
  EXPECT_TRUE(lift_scores(none, {}).empty());
  EXPECT_EQ(score_scores(dense(none)).rows, 0u);
  EXPECT_TRUE(exclusivity(dense(none), 3, 0.7).empty());

  const Matrix f = frex_scores(dense(one_empty), {}, 0.5), s = score_scores(dense(one_empty));
  EXPECT_EQ(f.rows, 1u);
  EXPECT_EQ(f.cols, 0u);
  EXPECT_EQ(s.rows, 1u);
  EXPECT_EQ(s.cols, 0u);
  EXPECT_EQ(lift_scores(one_empty, {}), Rows{{}});
  const auto e = exclusivity(dense(one_empty), 5, 0.7);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], 0.0);
  EXPECT_TRUE(std::signbit(e[0]));
}

TEST(TopicMetrics, FrexUnshrunkAndUniform) {
  const Matrix beta = dense({{0.6, 0.4}, {0.2, 0.8}});
  expect_rows_near(frex_scores(beta, {}, 0.5), {{1.0, 0.5}, {0.5, 1.0}});
  // A word count list of another length than V skips the shrinkage.
  const std::vector<std::uint32_t> three{5, 5, 5};
  expect_rows_near(frex_scores(beta, three, 0.5), {{1.0, 0.5}, {0.5, 1.0}});
  // Counts of at most 1 make every exclusivity uniform: all exclusivity ranks tie at 1.5.
  for (std::vector<std::uint32_t> counts : {std::vector<std::uint32_t>{1, 1}, std::vector<std::uint32_t>{0, 1}})
    expect_rows_near(frex_scores(beta, counts, 0.5), {{6.0 / 7.0, 0.6}, {0.6, 6.0 / 7.0}});
}

TEST(TopicMetrics, FrexShrinkageReordersExclusivity) {
  // Word 0 is the more exclusive for topic 0 (share 0.9 vs 0.8) but has count 2, so it is
  // shrunk with lambda 0.5625 to 0.675; word 1 (count 101, lambda 0.0178) stays at 0.795.
  const Matrix beta = dense({{0.9, 0.8}, {0.1, 0.2}});
  expect_rows_near(frex_scores(beta, {}, 0.5), {{1.0, 0.5}, {0.5, 1.0}});
  const std::vector<std::uint32_t> counts{2, 101};
  expect_rows_near(frex_scores(beta, counts, 0.5), {{2.0 / 3, 2.0 / 3}, {2.0 / 3, 2.0 / 3}});
  // w weights the frequency rank: row 0 has frequency ranks (2, 1), exclusivity ranks (1, 2).
  expect_rows_near(frex_scores(beta, counts, 0.25), {{4.0 / 7, 0.8}, {0.8, 4.0 / 7}});
}

TEST(TopicMetrics, FrexClampedAndZeroSpreadShrinkage) {
  // Word 0 has equal shares (spread d = 0: kept), word 1 is pulled fully to uniform
  // (lambda 3 clamped to 1): topic 0's exclusivity ranks tie.
  const Matrix beta = dense({{0.5, 0.3}, {0.5, 0.1}});
  const std::vector<std::uint32_t> counts{5, 2};
  expect_rows_near(frex_scores(beta, counts, 0.5), {{6.0 / 7, 0.6}, {6.0 / 7, 0.6}});
}

TEST(TopicMetrics, FrexSingleTopicAndTies) {
  // One topic: all log-exclusivities are 0, ranks tie at (V + 1) / 2 = 2.
  const Matrix beta = dense({{0.2, 0.1, 0.2}});
  const std::vector<std::uint32_t> counts{4, 0, 9};
  const Matrix f = frex_scores(beta, counts, 0.5);
  // Frequency ranks 2.5, 1, 2.5 over V = 3.
  expect_rows_near(f, {{1.0 / (0.5 / (2.5 / 3) + 0.5 / (2.0 / 3)), 1.0 / (0.5 / (1.0 / 3) + 0.5 / (2.0 / 3)),
                        1.0 / (0.5 / (2.5 / 3) + 0.5 / (2.0 / 3))}});
  EXPECT_EQ(f(0, 0), f(0, 2));
}

TEST(TopicMetrics, LiftScores) {
  const std::vector<std::uint32_t> counts{3, 0};
  const Rows lift = lift_scores(Rows{{0.5, 0.25, 0.0}, {0.1}}, counts);
  ASSERT_EQ(lift.size(), 2u);
  ASSERT_EQ(lift[0].size(), 3u);
  ASSERT_EQ(lift[1].size(), 1u);  // rows keep their own lengths
  EXPECT_NEAR(lift[0][0], std::log(0.5), 1e-14);
  EXPECT_NEAR(lift[0][1], std::log(0.75), 1e-14);               // count 0 is taken as 1
  EXPECT_NEAR(lift[0][2], kLogFloor + std::log(3.0), 1e-12);   // past the counts: 1; 0 floored
  EXPECT_NEAR(lift[1][0], std::log(0.1), 1e-14);
  // Entries beyond V still add to the total.
  const std::vector<std::uint32_t> five{1, 1, 1, 1, 1};
  EXPECT_NEAR(lift_scores(Rows{{0.5}}, five)[0][0], std::log(2.5), 1e-14);
  EXPECT_EQ(lift_scores(Rows{{0.5, -1.0, kNaN}}, {}), (Rows{{std::log(0.5), kLogFloor, kLogFloor}}));
}

TEST(TopicMetrics, ScoreScores) {
  const Matrix s = score_scores(dense({{0.5, 0.0}, {0.5, 1.0}}));
  // Word 1's mean log is ln(2^-52) / 2; the raw 0 makes topic 0's score zero.
  expect_rows_near(s, {{0.0, 0.0}, {0.0, -kLogFloor / 2}});
  const Matrix t = score_scores(dense({{0.25, 0.75}}));
  expect_rows_near(t, {{0.0, 0.0}});
}

TEST(TopicMetrics, Exclusivity) {
  const Matrix beta = dense({{0.6, 0.4}, {0.2, 0.8}});
  EXPECT_EQ(exclusivity(beta, 1, 0.7), (std::vector<double>{1.0, 1.0}));
  const auto all = exclusivity(beta, 2, 0.7);
  EXPECT_NEAR(all[0], 1.5, 1e-15);
  EXPECT_EQ(exclusivity(beta, 99, 0.7), all);
  for (double v : exclusivity(beta, 0, 0.7)) {
    EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(std::signbit(v));
  }
  // Topic 0 ranks word 0 first by probability (F = 2, 1) but last by share (E = 1, 2):
  // frexw weights the exclusivity rank.
  const Matrix mixed = dense({{0.5, 0.4}, {0.5, 0.1}});
  const auto e1 = exclusivity(mixed, 1, 0.7);
  EXPECT_NEAR(e1[0], 1.0 / 1.7, 1e-15);
  EXPECT_NEAR(e1[1], 1.0, 1e-15);
  EXPECT_NEAR(exclusivity(mixed, 2, 0.7)[0], 1.0 / 1.7 + 1.0 / 1.3, 1e-15);
  EXPECT_NEAR(exclusivity(mixed, 1, 0.3)[0], 1.0 / 1.3, 1e-15);
}

TEST(TopicMetrics, RaggedBetaIsRefused) {
  // The matrix the scores take is made by one check, whichever row is off and however.
  const Rows shorter{{0.5, 0.5}, {1.0}}, longer{{0.5, 0.5}, {0.2, 0.3, 0.5}}, late{{1.0}, {1.0}, {}};
  for (const auto& [rows, message] : {std::pair{shorter, "beta must be rectangular: row 1 has 1 entries, row 0 has 2"},
                                      std::pair{longer, "beta must be rectangular: row 1 has 3 entries, row 0 has 2"},
                                      std::pair{late, "beta must be rectangular: row 2 has 0 entries, row 0 has 1"}})
    EXPECT_EQ(value_error_of([&] { dense(rows); }), message);
  const Matrix square = dense({{0.5, 0.5}, {0.2, 0.8}});
  EXPECT_EQ(square.rows, 2u);
  EXPECT_EQ(square.data, (std::vector<double>{0.5, 0.5, 0.2, 0.8}));
}

}  // namespace inspect_topic_metrics_test
