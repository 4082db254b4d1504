#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "core/numeric/dense_products.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace numeric_dense_products_test {

using namespace merova;

namespace {

// The same bits in every entry, where every NaN counts as one value: which NaN an operation on
// NaN operands returns (its sign and payload) depends on the order the compiler gives the
// operands of a commutative operation, which differs between the release and sanitizer builds.
bool same_bits(const Matrix& a, const Matrix& b) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    if (std::isnan(a.data[i]) && std::isnan(b.data[i])) continue;
    if (std::memcmp(&a.data[i], &b.data[i], sizeof(double)) != 0) return false;
  }
  return true;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random matrix with shares of +0 and -0; with `specials`, a few NaN and infinite entries.
Matrix random_matrix(std::size_t r, std::size_t c, std::uint64_t seed, bool specials = false) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix m(r, c);
  for (double& x : m.data) {
    const double u = uniform01(rng);
    if (u < 0.15)
      x = 0.0;
    else if (u < 0.2)
      x = -0.0;
    else if (specials && u < 0.22)
      x = kNaN;
    else if (specials && u < 0.24)
      x = u < 0.23 ? kInf : -kInf;
    else
      x = uniform01(rng) * 2.0 - 0.7;
  }
  return m;
}

// The serial products and Gram-Schmidt that the shared ones replace, as they were written:
// rows of A times B with A's zeros skipped; A^T B over rows ascending with A's zeros skipped;
// modified Gram-Schmidt on the transposed columns with the cutoff relative to each column's
// norm before its projections.
Matrix serial_matmul(const Matrix& a, const Matrix& b) {
  Matrix c(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i) {
    double* out = c.row(i).data();
    for (std::size_t t = 0; t < a.cols; ++t) {
      const double x = a(i, t);
      if (x == 0.0) continue;
      for (std::size_t s = 0; s < b.cols; ++s) out[s] += x * b(t, s);
    }
  }
  return c;
}

Matrix serial_t_matmul(const Matrix& a, const Matrix& b) {
  Matrix c(a.cols, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t t = 0; t < a.cols; ++t) {
      const double x = a(i, t);
      if (x == 0.0) continue;
      for (std::size_t s = 0; s < b.cols; ++s) c(t, s) += x * b(i, s);
    }
  return c;
}

double serial_dot(const double* x, const double* y, std::size_t n) {
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += x[i] * y[i];
  return acc;
}

Matrix serial_basis(const Matrix& y, bool relative) {
  const std::size_t n = y.rows, l = y.cols;
  Matrix qt(l, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < l; ++j) qt(j, i) = y(i, j);
  for (std::size_t j = 0; j < l; ++j) {
    double* v = qt.row(j).data();
    const double before = serial_dot(v, v, n);
    for (std::size_t p = 0; p < j; ++p) {
      const double* u = qt.row(p).data();
      const double proj = serial_dot(u, v, n);
      for (std::size_t i = 0; i < n; ++i) v[i] -= proj * u[i];
    }
    const double norm = std::sqrt(serial_dot(v, v, n));
    const double limit = relative ? std::max(std::sqrt(before), 1.0) * 1e-10 : 1e-12;
    if (norm > limit) {
      for (std::size_t i = 0; i < n; ++i) v[i] /= norm;
    } else {
      std::fill(v, v + n, 0.0);
    }
  }
  Matrix q(n, l);
  for (std::size_t j = 0; j < l; ++j)
    for (std::size_t i = 0; i < n; ++i) q(i, j) = qt(j, i);
  return q;
}

struct Shape {
  std::size_t p, m, q;  // A is p x m, B is m x q (A^T B takes B as p x q)
  bool specials;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.p << "x" << s.m << "x" << s.q << (s.specials ? " with NaN and inf" : "");
}

class DenseProducts : public ::testing::TestWithParam<Shape> {};

// Shapes around the kernels' cuts: one row, the 1024-column block, the Gram tiles of widths
// 8, 4 and 1, rows past the 512-row chunk; with NaN and infinities where asked.
INSTANTIATE_TEST_SUITE_P(Shapes, DenseProducts,
                         ::testing::Values(Shape{1, 1, 1, false}, Shape{1, 5, 3, true}, Shape{37, 13, 11, false},
                                           Shape{9, 4, 1500, true}, Shape{600, 21, 19, false},
                                           Shape{70, 33, 8, true}, Shape{3, 40, 2, false}));

TEST_P(DenseProducts, GiveTheSerialBitsForAnyTeam) {
  const Shape s = GetParam();
  const Matrix a = random_matrix(s.p, s.m, 11 + s.p, s.specials);
  const Matrix b = random_matrix(s.m, s.q, 12 + s.q, s.specials);
  const Matrix c = random_matrix(s.p, s.q, 13 + s.m, s.specials);
  const Matrix mm = serial_matmul(a, b), tm = serial_t_matmul(a, c), gram = serial_t_matmul(a, a);
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(same_bits(dense_matmul(a, b, threads), mm));
    EXPECT_TRUE(same_bits(dense_t_matmul(a, c, threads), tm));
    EXPECT_TRUE(same_bits(dense_t_matmul(a, a, threads), gram));
    const Matrix t = transpose(a, threads);
    ASSERT_EQ(t.rows, a.cols);
    for (std::size_t i = 0; i < a.rows; ++i)
      for (std::size_t j = 0; j < a.cols; ++j)
        EXPECT_EQ(std::memcmp(&t.data[j * t.cols + i], &a.data[i * a.cols + j], sizeof(double)), 0);
  }
}

TEST(DenseProducts, SkippedZerosStopNaNAndInfinity) {
  // Row 0 of A meets B's NaN and infinite row only through +0 and -0.
  Matrix a(2, 2);
  a(0, 0) = 0.0, a(0, 1) = -0.0, a(1, 0) = 2.0, a(1, 1) = 1.0;
  Matrix b(2, 2);
  b(0, 0) = kNaN, b(0, 1) = kInf, b(1, 0) = 1.0, b(1, 1) = -kInf;
  const Matrix p = dense_matmul(a, b, 1);
  EXPECT_TRUE(same_bits(p, serial_matmul(a, b)));
  EXPECT_EQ(p(0, 0), 0.0);
  EXPECT_TRUE(std::isnan(p(1, 0)));
  const Matrix t = dense_t_matmul(a, b, 1);
  EXPECT_TRUE(same_bits(t, serial_t_matmul(a, b)));
}

struct Basis {
  std::size_t n, l;
  std::size_t repeat_from;  // columns from here copy earlier ones (scaled), so they vanish
  ColumnCutoff cutoff;
};

void PrintTo(const Basis& b, std::ostream* os) {
  *os << b.n << "x" << b.l << ", dependent from " << b.repeat_from
      << (b.cutoff == ColumnCutoff::relative ? ", relative" : ", absolute");
}

class GramSchmidt : public ::testing::TestWithParam<Basis> {};

INSTANTIATE_TEST_SUITE_P(Bases, GramSchmidt,
                         ::testing::Values(Basis{1, 1, 1, ColumnCutoff::relative}, Basis{40, 7, 7, ColumnCutoff::relative},
                                           Basis{40, 12, 5, ColumnCutoff::relative},
                                           Basis{300, 21, 21, ColumnCutoff::relative},
                                           Basis{3, 6, 6, ColumnCutoff::relative},
                                           Basis{40, 12, 5, ColumnCutoff::absolute},
                                           Basis{65, 30, 30, ColumnCutoff::absolute}));

TEST_P(GramSchmidt, GivesTheSerialBitsForAnyTeam) {
  const Basis s = GetParam();
  Matrix y = random_matrix(s.n, s.l, 5 + s.n * s.l);
  // Dependent columns: the relative cutoff zeroes them, large or small.
  for (std::size_t j = s.repeat_from; j < s.l; ++j)
    for (std::size_t i = 0; i < s.n; ++i) y(i, j) = y(i, j - s.repeat_from) * (j % 2 ? 1e6 : 3.0);
  const Matrix want = serial_basis(y, s.cutoff == ColumnCutoff::relative);
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(same_bits(orthonormalize_columns(y, threads, s.cutoff), want));
  }
}

TEST(GramSchmidt, CutoffsDifferOnLargeDependentColumns) {
  // A column of norm ~1e6 that repeats an earlier one keeps a rounding residual far above 1e-12
  // (so the absolute cutoff normalises it) but far below 1e-10 of its norm (the relative one
  // drops it).
  Matrix y(50, 2);
  for (std::size_t i = 0; i < 50; ++i) {
    y(i, 0) = std::sin(static_cast<double>(i) + 0.5);
    y(i, 1) = 1e6 * y(i, 0);
  }
  const Matrix rel = orthonormalize_columns(y, 1, ColumnCutoff::relative);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(rel(i, 1), 0.0);
  EXPECT_TRUE(same_bits(orthonormalize_columns(y, 1, ColumnCutoff::absolute), serial_basis(y, false)));
}

}  // namespace

}  // namespace numeric_dense_products_test
