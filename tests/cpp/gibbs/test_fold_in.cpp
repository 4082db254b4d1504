/*
 * Folds short documents into a fixed two-topic model and checks the returned document-by-topic
 * proportions. One hand-made topic-word matrix serves each test, so expected values follow from
 * the prior and the word ids. The sampled cases use loose bounds or whole-number counts, while the
 * thread-count case demands exact equality.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <numeric>

#include "models/gibbs/fold_in.hpp"

namespace gibbs_fold_in_test {

using namespace merova;

namespace {
NoProgress quiet;
// Topic 0 owns words 0-1, topic 1 owns words 2-3.
Matrix two_topics() {
  Matrix tw(2, 4);
  // Each row sums to 1, and a word is 49 times likelier under its own topic than under the other.
  const double rows[2][4] = {{0.49, 0.49, 0.01, 0.01}, {0.01, 0.01, 0.49, 0.49}};
  for (int k = 0; k < 2; ++k)
    for (int w = 0; w < 4; ++w) tw(k, w) = rows[k][w];
  return tw;
}
}  // namespace

TEST(FoldIn, EmptyDocumentsGetThePriorProportions) {
  const Matrix out = gibbs_fold_in({{}, {0, 1}}, two_topics(), {0.1, 0.3}, {}, quiet);
  // With no tokens only the prior is left: 0.1 / (0.1 + 0.3) = 0.25.
  EXPECT_DOUBLE_EQ(out(0, 0), 0.25);
  EXPECT_DOUBLE_EQ(out(0, 1), 0.75);
}

TEST(FoldIn, RowsSumToOneAndFollowTheWords) {
  std::vector<std::vector<std::uint32_t>> docs = {{0, 1, 0, 1, 0, 1, 0, 1}, {2, 3, 2, 3, 2, 3, 2, 3}, {0, 2}};
  const Matrix out = gibbs_fold_in(docs, two_topics(), {0.1, 0.1}, {}, quiet);
  for (std::size_t d = 0; d < docs.size(); ++d) EXPECT_NEAR(out(d, 0) + out(d, 1), 1.0, 1e-12);
  // All eight tokens in topic 0 would give 8.1 / 8.2, about 0.99; 0.8 leaves room for sampled
  // strays.
  EXPECT_GT(out(0, 0), 0.8);
  EXPECT_GT(out(1, 1), 0.8);
}

TEST(FoldIn, SameResultForAnyThreadCount) {
  std::vector<std::vector<std::uint32_t>> docs;
  for (std::uint32_t d = 0; d < 200; ++d) docs.push_back({d % 4, (d * 7) % 4, (d * 3 + 1) % 4, 1, 2});
  // The OpenMP setting outlives this test, so it is saved here and put back after both runs.
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  const Matrix serial = gibbs_fold_in(docs, two_topics(), {0.2, 0.2}, {}, quiet);
  omp_set_num_threads(6);
  const Matrix parallel = gibbs_fold_in(docs, two_topics(), {0.2, 0.2}, {}, quiet);
  omp_set_num_threads(before);
  EXPECT_EQ(serial, parallel);
  // A row depends on the document's position: the same words at another position differ.
  const Matrix shifted = gibbs_fold_in({docs[1], docs[0]}, two_topics(), {0.2, 0.2}, {}, quiet);
  EXPECT_NE(std::vector<double>(shifted.row(0).begin(), shifted.row(0).end()),
            std::vector<double>(serial.row(1).begin(), serial.row(1).end()));
}

TEST(FoldIn, NoSamplesMeansFinalStateProportions) {
  FoldInOptions none;
  none.iters = 0;
  const Matrix out = gibbs_fold_in({{0, 1, 2}}, two_topics(), {0.5, 0.5}, none, quiet);
  // (n_k + 0.5) / (3 + 1) with integer counts n_k.
  for (int k = 0; k < 2; ++k) {
    // Inverts the formula: a count of 2 gives 2.5 / 4 = 0.625, and 0.625 * 4 - 0.5 = 2. An average
    // over several states could leave a fraction.
    const double n = out(0, k) * 4.0 - 0.5;
    EXPECT_NEAR(n, std::round(n), 1e-12);
  }
  FoldInOptions late;
  late.burn_in = 200;  // >= iters: no sample is ever taken
  const Matrix out2 = gibbs_fold_in({{0, 1, 2}}, two_topics(), {0.5, 0.5}, late, quiet);
  const double n = out2(0, 0) * 4.0 - 0.5;
  EXPECT_NEAR(n, std::round(n), 1e-12);
}

}  // namespace gibbs_fold_in_test
