// The CBLAS wrapper against our own reference loop, with transposes, strides and empty shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/base/blas.hpp"
#include "core/base/error.hpp"

using namespace merova;

namespace {
Matrix filled(std::size_t r, std::size_t c, double seed) {
  Matrix m(r, c);
  for (std::size_t i = 0; i < m.size(); ++i) m.data[i] = std::sin(seed + 0.37 * static_cast<double>(i));
  return m;
}
Matrix naive(const Matrix& a, bool ta, const Matrix& b, bool tb) {
  const std::size_t m = ta ? a.cols : a.rows, k = ta ? a.rows : a.cols, n = tb ? b.rows : b.cols;
  Matrix c(m, n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t l = 0; l < k; ++l) c(i, j) += (ta ? a(l, i) : a(i, l)) * (tb ? b(j, l) : b(l, j));
  return c;
}
}  // namespace

TEST(Gemm, MatchesReferenceLoop) {
  for (bool ta : {false, true})
    for (bool tb : {false, true}) {
      const Matrix a = ta ? filled(37, 23, 1) : filled(23, 37, 1);
      const Matrix b = tb ? filled(19, 37, 2) : filled(37, 19, 2);
      const Matrix c = gemm(a, ta ? Trans::Yes : Trans::No, b, tb ? Trans::Yes : Trans::No);
      const Matrix want = naive(a, ta, b, tb);
      ASSERT_EQ(c.rows, 23u);
      ASSERT_EQ(c.cols, 19u);
      for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c.data[i], want.data[i], 1e-12);
    }
  EXPECT_THROW(gemm(filled(2, 3, 0), filled(2, 3, 0)), InternalError);
}

TEST(Gemm, AlphaBetaStridesAndEmpty) {
  // C (2 x 2 inside a 2 x 3 buffer) = 2 A B + 1 C.
  const double a[] = {1, 2, 3, 4};
  const double b[] = {5, 6, 7, 8};
  double c[] = {1, 1, 99, 1, 1, 99};
  gemm(Trans::No, Trans::No, 2, 2, 2, 2.0, a, 2, b, 2, 1.0, c, 3);
  EXPECT_EQ(std::vector<double>(c, c + 6), (std::vector<double>{39, 45, 99, 87, 101, 99}));
  // k = 0 with beta = 0 clears C even when it holds NaN.
  double d[] = {NAN, NAN};
  gemm(Trans::No, Trans::No, 1, 2, 0, 1.0, a, 1, b, 2, 0.0, d, 2);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[1], 0.0);
  const Matrix e = gemm(Matrix(3, 0), Matrix(0, 4));
  EXPECT_EQ(e, Matrix(3, 4, 0.0));
  EXPECT_EQ(gemm(Matrix(0, 2), Matrix(2, 5)).size(), 0u);
}
