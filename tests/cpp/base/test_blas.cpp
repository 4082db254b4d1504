// The CBLAS wrapper against our own reference loop, with transposes, strides and empty shapes;
// the tiled product's independence from the team; OpenBLAS kept single-threaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include "core/base/blas.hpp"
#include "core/base/error.hpp"

namespace base_blas_test {

using namespace merova;

namespace {

// Every test process runs OpenBLAS single-threaded, as the extension module does.
class SingleThreadedBlas : public ::testing::Environment {
 public:
  void SetUp() override { blas_init_single_threaded(); }
};
[[maybe_unused]] ::testing::Environment* const kBlasEnvironment =
    ::testing::AddGlobalTestEnvironment(new SingleThreadedBlas);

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

TEST(Gemm, SinglePrecisionMatchesReferenceLoop) {
  // C (3 x 2 inside a 3 x 3 buffer) = A B^T for A 3 x 4 and B 2 x 4, then 2 A B^T + 1 C.
  const float a[] = {1, 2, 3, 4, -1, 0.5f, 2, 0, 3, -2, 1, 1};
  const float b[] = {0.25f, 1, -1, 2, 3, 0, 1, -0.5f};
  float c[9];
  std::fill(c, c + 9, 99.0f);
  gemm(Trans::No, Trans::Yes, 3, 2, 4, 1.0f, a, 4, b, 4, 0.0f, c, 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) {
      float want = 0;
      for (int k = 0; k < 4; ++k) want += a[i * 4 + k] * b[j * 4 + k];
      EXPECT_FLOAT_EQ(c[i * 3 + j], want);
    }
    EXPECT_EQ(c[i * 3 + 2], 99.0f);
  }
  gemm(Trans::No, Trans::Yes, 3, 2, 4, 2.0f, a, 4, b, 4, 1.0f, c, 3);
  EXPECT_FLOAT_EQ(c[0], 3 * (0.25f + 2 - 3 + 8));
  // k = 0 with beta = 0 clears C even when it holds NaN.
  float d[] = {NAN, NAN};
  gemm(Trans::No, Trans::No, 1, 2, 0, 1.0f, a, 1, b, 2, 0.0f, d, 2);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], 0.0f);
}

TEST(Gemm, OpenBlasRunsOnTheCallingThread) {
  EXPECT_EQ(blas_num_threads(), 1);
  blas_init_single_threaded();  // idempotent
  EXPECT_EQ(blas_num_threads(), 1);
}

TEST(GemmTiled, TilesFollowTheShapeAlone) {
  EXPECT_EQ(gemm_tiles(10, 10, 10).rows, 10u);  // too small to split
  EXPECT_EQ(gemm_tiles(10, 10, 10).cols, 10u);
  for (auto [m, n, k] : {std::tuple{533u, 517u, 41u}, std::tuple{4000u, 64u, 1000u}, std::tuple{64u, 4000u, 3u}}) {
    const GemmTiles t = gemm_tiles(m, n, k);
    const std::size_t count = ((m + t.rows - 1) / t.rows) * ((n + t.cols - 1) / t.cols);
    EXPECT_LE(count, 32u);
    EXPECT_GE(t.rows, 16u);
    EXPECT_GE(t.cols, 16u);
    EXPECT_TRUE(count == 1 || t.rows * t.cols * k >= (1u << 19)) << m << " " << n << " " << k;
  }
}

TEST(GemmTiled, SameResultForEveryTeamAndCloseToThePlainProduct) {
  // Several tiles with ragged last ones; every transpose; a C inside a wider buffer with beta = 1.
  const std::size_t m = 533, n = 517, k = 41;
  ASSERT_GT(gemm_tiles(m, n, k).rows * gemm_tiles(m, n, k).cols, 0u);
  ASSERT_LT(gemm_tiles(m, n, k).cols, n);
  for (bool ta : {false, true})
    for (bool tb : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "ta " << ta << " tb " << tb);
      const Matrix a = ta ? filled(k, m, 1) : filled(m, k, 1);
      const Matrix b = tb ? filled(n, k, 2) : filled(k, n, 2);
      const Trans tra = ta ? Trans::Yes : Trans::No, trb = tb ? Trans::Yes : Trans::No;
      const Matrix plain = gemm(a, tra, b, trb);
      const Matrix one = gemm_tiled(a, tra, b, trb, 1);
      for (std::int64_t threads : {3, 8, 0}) EXPECT_EQ(gemm_tiled(a, tra, b, trb, threads), one);
      for (std::size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(one.data[i], plain.data[i], 1e-12 * k);

      const std::size_t ldc = n + 3;
      std::vector<double> c1(m * ldc, 0.5), c3(m * ldc, 0.5);
      gemm_tiled(tra, trb, m, n, k, 2.0, a.data.data(), a.cols, b.data.data(), b.cols, 1.0, c1.data(), ldc, 1);
      gemm_tiled(tra, trb, m, n, k, 2.0, a.data.data(), a.cols, b.data.data(), b.cols, 1.0, c3.data(), ldc, 3);
      EXPECT_EQ(c1, c3);
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(c1[i * ldc + j], 2.0 * plain(i, j) + 0.5, 1e-11 * k);
        for (std::size_t j = n; j < ldc; ++j) ASSERT_EQ(c1[i * ldc + j], 0.5);  // outside C: untouched
      }
    }
  // Empty and inner-empty shapes, and a short leading dimension.
  EXPECT_EQ(gemm_tiled(Matrix(3, 0), Trans::No, Matrix(0, 4), Trans::No, 4), Matrix(3, 4, 0.0));
  EXPECT_EQ(gemm_tiled(Matrix(0, 2), Trans::No, Matrix(2, 5), Trans::No, 4).size(), 0u);
  std::vector<double> c(600 * 300);
  const Matrix a = filled(600, 4, 0), b = filled(4, 300, 0);
  EXPECT_THROW(gemm_tiled(Trans::No, Trans::No, 600, 300, 4, 1.0, a.data.data(), 4, b.data.data(), 300, 0.0, c.data(),
                          299, 4),
               InternalError);
}

TEST(GemmTiled, ProductsInOneLoopHaveTheBitsOfEachOnItsOwn) {
  // Products of many tiles, of one tile, an empty one between them and one of empty inner
  // dimension (beta C), transposed and not, with alpha and beta: each must come out as its own
  // gemm_tiled makes it, on any team.
  struct Case {
    bool ta, tb;
    std::size_t m, n, k;
    double alpha, beta;
  };
  const Case cases[] = {{false, false, 533, 517, 41, 1.0, 0.0}, {true, false, 10, 12, 7, 2.0, 1.0},
                        {false, true, 0, 9, 5, 1.0, 0.0},       {true, true, 300, 70, 90, 0.5, 1.0},
                        {false, false, 6, 8, 0, 1.0, 0.5},      {false, true, 40, 4000, 30, 1.0, 0.0}};
  std::vector<Matrix> as, bs, want;
  std::vector<GemmProduct> products;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    as.push_back(c.ta ? filled(c.k, c.m, 1.0 + i) : filled(c.m, c.k, 1.0 + i));
    bs.push_back(c.tb ? filled(c.n, c.k, 2.0 + i) : filled(c.k, c.n, 2.0 + i));
    want.push_back(filled(c.m, c.n, 3.0 + i));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    gemm_tiled(c.ta ? Trans::Yes : Trans::No, c.tb ? Trans::Yes : Trans::No, c.m, c.n, c.k, c.alpha,
               as[i].data.data(), std::max<std::size_t>(as[i].cols, 1), bs[i].data.data(),
               std::max<std::size_t>(bs[i].cols, 1), c.beta, want[i].data.data(), std::max<std::size_t>(c.n, 1), 1);
  }
  for (std::int64_t threads : {1, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    std::vector<Matrix> got;
    products.clear();
    for (std::size_t i = 0; i < std::size(cases); ++i) got.push_back(filled(cases[i].m, cases[i].n, 3.0 + i));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      products.push_back({c.ta ? Trans::Yes : Trans::No, c.tb ? Trans::Yes : Trans::No, c.m, c.n, c.k, c.alpha,
                          as[i].data.data(), std::max<std::size_t>(as[i].cols, 1), bs[i].data.data(),
                          std::max<std::size_t>(bs[i].cols, 1), c.beta, got[i].data.data(),
                          std::max<std::size_t>(c.n, 1)});
    }
    gemm_tiled_all(products, threads);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], want[i]) << "product " << i;
  }
  gemm_tiled_all({}, 4);  // no products: nothing to do
}
}  // namespace base_blas_test
