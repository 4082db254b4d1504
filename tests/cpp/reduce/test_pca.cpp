// Randomized PCA: the degenerate shapes, exact recovery of a rank-5 point set (scores equal
// the exact principal scores up to sign), ragged rows, and bit-identity per seed and team size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/numeric/sym_eigen.hpp"
#include "models/reduce/pca.hpp"
#include "reduce/reduce_fixtures.hpp"
#include "support/errors.hpp"

namespace reduce_pca_test {

using namespace merova;
using namespace merova::test_support;

namespace {

Matrix pca(const Rows& rows, std::uint64_t k, std::uint64_t seed = 3, int threads = 1) {
  NoProgress progress;
  return pca_reduce(rows, k, seed, progress, threads);
}

bool all_zero(const Matrix& m) {
  for (double x : m.data)
    if (x != 0.0) return false;
  return true;
}

}  // namespace

TEST(PcaReduce, DegenerateShapes) {
  EXPECT_EQ(pca({}, 3).rows, 0u);
  const Rows two = random_rows(2, 4, 1);
  const Matrix k0 = pca(two, 0);
  EXPECT_EQ(k0.rows, 2u);
  EXPECT_EQ(k0.cols, 0u);
  const Rows empty_first = {{}, {1.0, 2.0}};
  EXPECT_EQ(pca(empty_first, 2).cols, 0u);
  EXPECT_EQ(pca(empty_first, 2).rows, 2u);

  // One row, and identical rows: everything centres to zero.
  const Matrix one = pca(random_rows(1, 6, 2), 3);
  EXPECT_EQ(one.rows, 1u);
  EXPECT_EQ(one.cols, 3u);
  EXPECT_TRUE(all_zero(one));
  const Rows same(7, std::vector<double>{1.5, -2.0, 4.0, 0.25});
  EXPECT_TRUE(all_zero(pca(same, 2)));

  // Three rows of dimension 10: the sketch has 3 columns, so components 3 and 4 are zero.
  const Matrix narrow = pca(random_rows(3, 10, 4), 5);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(narrow(i, 3), 0.0);
    EXPECT_EQ(narrow(i, 4), 0.0);
  }
}

TEST(PcaReduce, AtLeastTheWidthGivesCentredRows) {
  const Rows rows = {{1, 2, 3}, {3, 2, 1}, {2, 8, 2}};  // column means 2, 4, 2
  const std::vector<std::vector<double>> centred = {{-1, -2, 1}, {1, -2, -1}, {0, 4, 0}};
  for (std::uint64_t k : {3u, 5u}) {
    const Matrix m = pca(rows, k);
    ASSERT_EQ(m.cols, k);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t c = 0; c < k; ++c) EXPECT_EQ(m(i, c), c < 3 ? centred[i][c] : 0.0);
  }
  // A constant column contributes nothing after centring.
  const Rows constant = {{1, 7}, {2, 7}, {6, 7}};
  const Matrix m = pca(constant, 2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m(i, 1), 0.0);
}

TEST(PcaReduce, RaggedRowsReadAtTheFirstWidth) {
  Rows padded = random_rows(30, 6, 5), ragged = padded;
  padded[4].resize(3);
  padded[4].resize(6, 0.0);
  ragged[4].resize(3);                    // shorter: zero-padded
  ragged[9].push_back(1e9);               // longer: the extra entry is ignored
  EXPECT_EQ(pca(ragged, 2).data, pca(padded, 2).data);
}

TEST(PcaReduce, RecoversRankFiveScoresUpToSign) {
  const std::size_t n = 200, d = 30, r = 5;
  const Rows u = random_rows(n, r, 11), v = random_rows(r, d, 12);
  const double scale[r] = {40, 25, 12, 6, 2};
  Rows x(n, std::vector<double>(d, 3.0));  // an offset the centring removes
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < d; ++c)
      for (std::size_t t = 0; t < r; ++t) x[i][c] += u[i][t] * scale[t] * v[t][c];
  // Exact scores: the centred data projected on the eigenvectors of its scatter matrix.
  std::vector<double> mean(d, 0.0), scatter(d * d, 0.0);
  for (const auto& row : x)
    for (std::size_t c = 0; c < d; ++c) mean[c] += row[c] / n;
  for (const auto& row : x)
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) scatter[a * d + b] += (row[a] - mean[a]) * (row[b] - mean[b]);
  const auto eig = sym_eigen_desc(scatter, d);
  const Matrix got = pca(x, r);
  double largest = 0.0;
  for (double s : got.data) largest = std::max(largest, std::fabs(s));
  for (std::size_t comp = 0; comp < r; ++comp) {
    std::vector<double> exact(n, 0.0);
    std::size_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < d; ++c) exact[i] += (x[i][c] - mean[c]) * eig.vectors(comp, c);
      if (std::fabs(exact[i]) > std::fabs(exact[top])) top = i;
    }
    const double sign = (exact[top] > 0) == (got(top, comp) > 0) ? 1.0 : -1.0;
    // Two power iterations without re-orthonormalisation condition the sketch by
    // (40 / 2)^5: the basis keeps about 1e-8 of relative accuracy.
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_NEAR(got(i, comp), sign * exact[i], 1e-8 * largest) << "component " << comp << " row " << i;
  }
}

TEST(PcaReduce, BitIdenticalPerSeedAndTeamSize) {
  const Rows rows = random_rows(700, 70, 21);
  const Matrix one = pca(rows, 4, 9, 1);
  EXPECT_EQ(pca(rows, 4, 9, 2).data, one.data);
  EXPECT_EQ(pca(rows, 4, 9, 8).data, one.data);
  EXPECT_NE(pca(rows, 4, 10, 1).data, one.data);
}

TEST(PcaReduce, HugeComponentCountIsAMemoryError) {
  const Rows rows = random_rows(4, 3, 1);
  NoProgress progress;
  const std::string msg = error_message_of(ErrorKind::MemoryError, [&] {
    pca_reduce(rows, std::uint64_t{1} << 60, 0, progress);
  });
  EXPECT_NE(msg.find("n_components"), std::string::npos) << msg;
}

}  // namespace reduce_pca_test
