// The embedding topic-word map: the worked example, empty and degenerate shapes, overflow
// safety, rows of other widths, and the same bits on every team size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/random/seed.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/etm/embedding_map.hpp"

namespace etm_embedding_map_test {

using namespace merova;
using namespace merova::etm_test;

namespace {

// Checks the map from word and topic embeddings to topic-word probabilities on matrices small
// enough to work out by hand, then on a large random pair. The helper fills a matrix row by row
// from a list, which must hold no more than r * c values because the copy does not check the
// length.
Matrix rows(std::size_t r, std::size_t c, std::initializer_list<double> values) {
  Matrix m(r, c);
  std::copy(values.begin(), values.end(), m.data.begin());
  return m;
}

}  // namespace

TEST(EmbeddingMap, WorkedExampleAndDegenerateShapes) {
  const Matrix rho = rows(3, 2, {1, 0, 0, 1, 1, 1});
  // The logits are ln 2, 0 and ln 2, so the weights are 2, 1 and 2 with sum 5, giving 0.4, 0.2 and
  // 0.4.
  const Matrix beta = topic_word_from_embeddings(rho, rows(1, 2, {std::log(2.0), 0.0}));
  ASSERT_EQ(beta.rows, 1u);
  ASSERT_EQ(beta.cols, 3u);
  EXPECT_NEAR(beta(0, 0), 0.4, 1e-15);
  EXPECT_NEAR(beta(0, 1), 0.2, 1e-15);
  EXPECT_NEAR(beta(0, 2), 0.4, 1e-15);

  EXPECT_EQ(topic_word_from_embeddings(rho, Matrix(0, 2)).rows, 0u);  // K = 0
  const Matrix no_words = topic_word_from_embeddings(Matrix(0, 2), rows(2, 2, {1, 2, 3, 4}));
  EXPECT_EQ(no_words.rows, 2u);
  EXPECT_EQ(no_words.cols, 0u);
  // E = 0 and a zero topic embedding both give uniform rows.
  for (const Matrix& b : {topic_word_from_embeddings(Matrix(4, 0), Matrix(2, 0)),
                          topic_word_from_embeddings(rho, Matrix(1, 2, 0.0))})
    for (double x : b.data) EXPECT_DOUBLE_EQ(x, 1.0 / static_cast<double>(b.cols));
}

TEST(EmbeddingMap, LargeLogitsConcentrateWithoutOverflow) {
  const Matrix beta = topic_word_from_embeddings(rows(2, 1, {1.0, 0.0}), rows(1, 1, {1000.0}));
  // exp(1000) overflows a double. Taken relative to the largest logit, the terms are exp(0) = 1
  // and exp(-1000), which is 0 in double precision, so exact comparison holds.
  EXPECT_EQ(beta(0, 0), 1.0);
  EXPECT_EQ(beta(0, 1), 0.0);
  // An empty row is the logarithm of an empty sum, ln 0.
  EXPECT_EQ(row_log_normaliser({}), -std::numeric_limits<double>::infinity());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN never becomes the maximum; it still poisons the sum.
  EXPECT_TRUE(std::isnan(row_log_normaliser(std::vector<double>{nan, 1.0})));
}

TEST(EmbeddingMap, RowsOfOtherWidthsUseTheirCommonCoordinates) {
  const Matrix rho = rows(2, 3, {1, 2, 100, -1, 0.5, -100});
  const Matrix alpha = rows(1, 2, {0.3, -0.2});
  const Matrix logits = embedding_logits(rho, alpha);
  // Only the first two coordinates count: 1 * 0.3 + 2 * (-0.2). The entries of 100 and -100 in the
  // third column of rho would swamp the result if they were read.
  EXPECT_DOUBLE_EQ(logits(0, 0), 0.3 - 0.4);
  EXPECT_DOUBLE_EQ(logits(0, 1), -0.3 - 0.1);
}

TEST(EmbeddingMap, SameBitsOnEveryTeam) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  const Matrix rho = normal_matrix(3000, 40, 1.0, rng), alpha = normal_matrix(30, 40, 1.0, rng);
  const Matrix one = topic_word_from_embeddings(rho, alpha, 1);
  EXPECT_EQ(one, topic_word_from_embeddings(rho, alpha, 4));
  EXPECT_EQ(one, topic_word_from_embeddings(rho, alpha, 0));
  for (std::size_t k = 0; k < one.rows; ++k) {
    double s = 0.0;
    for (double x : one.row(k)) s += x;
    // Equal bits alone would also hold for a result that is wrong in the same way on every team,
    // so the rows are checked to be distributions as well.
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
}

}  // namespace etm_embedding_map_test
