// The descending cyclic Jacobi: fixed cases whose rotations are known, and random symmetric
// matrices checked by V diag(values) V^T = A, orthonormality and order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "core/numeric/sym_eigen.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace numeric_sym_eigen_test {

using namespace merova;

// A 1 x 1 matrix has no pair p < q to rotate, so its entry comes back as the eigenvalue with the
// unit vector 1, and both are compared exactly.
TEST(SymEigenDesc, EmptyAndSingle) {
  const auto none = sym_eigen_desc({}, 0);
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.vectors.rows, 0u);
  const std::vector<double> one = {-2.5};
  const auto r = sym_eigen_desc(one, 1);
  EXPECT_EQ(r.values, std::vector<double>{-2.5});
  EXPECT_EQ(r.vectors.data, std::vector<double>{1.0});
}

TEST(SymEigenDesc, DiagonalNeedsNoRotationAndKeepsTiesInOrder) {
  // The diagonal is 3, 1, 3, 5. The equal 3s at indices 0 and 2 show whether the descending order
  // is stable: swapping them would leave the values right but exchange e0 and e2.
  const std::vector<double> a = {3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 5};
  const auto r = sym_eigen_desc(a, 4);
  EXPECT_EQ(r.values, (std::vector<double>{5, 3, 3, 1}));
  // Exact unit vectors: e3, then e0 before e2 (equal values keep diagonal order), then e1.
  const std::size_t expected_axis[] = {3, 0, 2, 1};
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.vectors(k, i), i == expected_axis[k] ? 1.0 : 0.0);
}

TEST(SymEigenDesc, OneRotationCases) {
  const double h = 1.0 / std::sqrt(2.0);
  struct Case {
    std::vector<double> a;
    std::vector<double> values;
    std::vector<double> vectors;  // row k: eigenvector k
  };
  // Both cases rotate by t = 1, so c = s = h, row 0 becomes (h, -h) and row 1 (h, h). The values
  // are a_pp - t a_pq and a_qq + t a_pq, 1 and 3 in the first case, which sorting turns into 3, 1.
  // With t = -1 the second case would give the value -1 the vector (-h, h) instead.
  const Case cases[] = {
      // theta = 0: t = 1.
      {{2, 1, 1, 2}, {3, 1}, {h, h, h, -h}},
      // theta = -0 (the diagonal difference is -0 - +0): also t = 1, which fixes the signs.
      {{0.0, 1, 1, -0.0}, {1, -1}, {h, h, h, -h}},
  };
  for (const auto& c : cases) {
    const auto r = sym_eigen_desc(c.a, 2);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(r.values[k], c.values[k], 1e-15);
    for (std::size_t t = 0; t < 4; ++t) EXPECT_NEAR(r.vectors.data[t], c.vectors[t], 1e-15) << t;
  }
}

TEST(SymEigenDesc, RandomSymmetricReconstructs) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  for (std::size_t n : {2u, 3u, 5u, 8u, 13u, 24u}) {
    std::vector<double> a(n * n);
    // Only the upper triangle is drawn; mirroring each draw makes a exactly symmetric.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = 10.0 * sample_normal(rng);
    const auto r = sym_eigen_desc(a, n);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GE(r.values[k - 1], r.values[k]);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double rebuilt = 0.0, gram = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          // Eigenvectors are rows, so k is the row index here, while gram is the dot product of
          // rows i and j.
          rebuilt += r.vectors(k, i) * r.values[k] * r.vectors(k, j);
          gram += r.vectors(i, k) * r.vectors(j, k);
        }
        EXPECT_NEAR(rebuilt, a[i * n + j], 1e-10) << "n=" << n;
        EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-12) << "n=" << n;
      }
  }
}

namespace {

// The two sweeps the shared cyclic Jacobi replaces, as they were written: the SVD's (root stop,
// signed t for theta = -0, pivot kept, rotation at |a_pq| >= 1e-300, eigenvectors in columns)
// and the descending eigen-decomposition's (squared stop, t = 1 for theta = +-0, pivot cleared).
void root_stop_sweeps(std::vector<double>& m, std::size_t n, std::vector<double>& e) {
  e.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) e[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off += m[p * n + q] * m[p * n + q];
    // The root is compared, so this stops once off is below about 1e-28, while squared_stop_sweeps
    // goes on until off <= 1e-30: off = 1e-29 ends here but costs the other rule one more sweep.
    if (std::sqrt(off) < 1e-14) break;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = m[p * n + q];
        // A coupling of exactly 1e-300 is still rotated here. Skipping the smaller ones also keeps
        // a zero apq out of the division below.
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (m[q * n + q] - m[p * n + p]) / (2.0 * apq);
        // signbit sees the sign of -0, which a comparison with 0 would miss.
        const double sgn = std::signbit(theta) ? -1.0 : 1.0;
        // The root of t^2 + 2 theta t - 1 = 0 with the smaller magnitude, so |t| <= 1. For
        // diagonal entries 1 and 2 coupled by 1e-300, theta is 5e299, its square overflows to
        // infinity and t becomes 0, leaving c = 1 and s = 0.
        const double t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t i = 0; i < n; ++i) {
          const double mip = m[i * n + p], miq = m[i * n + q];
          m[i * n + p] = c * mip - s * miq;
          m[i * n + q] = s * mip + c * miq;
        }
        // The row pass reads what the column pass wrote, so exchanging the two could change the
        // rounding that the bit comparison depends on. The residue left in m[p, q] counts towards
        // off in the next sweep.
        for (std::size_t i = 0; i < n; ++i) {
          const double mpi = m[p * n + i], mqi = m[q * n + i];
          m[p * n + i] = c * mpi - s * mqi;
          m[q * n + i] = s * mpi + c * mqi;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const double eip = e[i * n + p], eiq = e[i * n + q];
          e[i * n + p] = c * eip - s * eiq;
          e[i * n + q] = s * eip + c * eiq;
        }
      }
  }
}

void squared_stop_sweeps(std::vector<double>& a, std::size_t n, std::vector<double>& vt) {
  vt.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off <= 1e-30) break;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        // The negated test also skips a NaN coupling, which the test in root_stop_sweeps lets
        // through.
        if (!(std::fabs(apq) > 1e-300)) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        double t = 1.0;
        if (theta != 0.0) t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t r = 0; r < n; ++r) {
          const double x = a[r * n + p], y = a[r * n + q];
          a[r * n + p] = c * x - s * y;
          a[r * n + q] = s * x + c * y;
        }
        for (std::size_t r = 0; r < n; ++r) {
          const double x = a[p * n + r], y = a[q * n + r];
          a[p * n + r] = c * x - s * y;
          a[q * n + r] = s * x + c * y;
        }
        // Cleared after both passes, since each of them writes these entries; off then sees no
        // residue from this rotation.
        a[p * n + q] = 0.0;
        a[q * n + p] = 0.0;
        // Rows are rotated here, so row k of vt belongs to a[k, k], the transpose of the layout in
        // root_stop_sweeps.
        for (std::size_t r = 0; r < n; ++r) {
          const double x = vt[p * n + r], y = vt[q * n + r];
          vt[p * n + r] = c * x - s * y;
          vt[q * n + r] = s * x + c * y;
        }
      }
  }
}

// Comparing bytes tells -0 from +0 and accepts identical NaNs, neither of which == would do. The
// empty case is handled first because data() may then be null.
bool same_doubles(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

enum class Fill { random, equal_diagonal, tiny_pairs, zeros, repeated_eigen };

// A symmetric n x n matrix: random; with an equal diagonal and negative couplings (theta = -0);
// with couplings of exactly 1e-300 beside ordinary ones; all zero; or a Gram matrix of rank 1.
std::vector<double> symmetric(std::size_t n, Fill fill, unsigned seed) {
  std::vector<double> a(n * n, 0.0);
  unsigned s = seed;
  auto next = [&] {
    // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The low bits of such
    // a generator repeat quickly, hence the shift; results run from -1 to 0.999 in steps of 0.001.
    s = s * 1103515245u + 12345u;
    return static_cast<double>((s >> 8) % 2000) / 1000.0 - 1.0;
  };
  // u is drawn for every fill, so the matrix entries start after the first n draws even where u is
  // not used.
  std::vector<double> u(n);
  for (double& x : u) x = next();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) {
      double v = 0.0;
      switch (fill) {
        case Fill::random: v = next(); break;
        // Couplings lie in [-0.75, -0.25], so the first theta is 0 / negative = -0, where the two
        // rules choose opposite signs of t.
        case Fill::equal_diagonal: v = i == j ? 2.0 : -0.25 - 0.5 * std::fabs(next()); break;
        case Fill::tiny_pairs: v = i == j ? 1.0 + static_cast<double>(i) : ((i + j) % 2 ? 1e-300 : next()); break;
        case Fill::zeros: v = 0.0; break;
        case Fill::repeated_eigen: v = u[i] * u[j]; break;
      }
      a[i * n + j] = a[j * n + i] = v;
    }
  return a;
}

struct JacobiCase {
  std::size_t n;
  Fill fill;
};

void PrintTo(const JacobiCase& c, std::ostream* os) {
  // Indexed by the value of Fill, so the names must stay in the order of the enumerators.
  static const char* const names[] = {"random", "equal diagonal", "tiny pairs", "zeros", "repeated eigenvalue"};
  *os << c.n << "x" << c.n << " " << names[static_cast<int>(c.fill)];
}

class CyclicJacobiRules : public ::testing::TestWithParam<JacobiCase> {};

INSTANTIATE_TEST_SUITE_P(Matrices, CyclicJacobiRules,
                         ::testing::Values(JacobiCase{1, Fill::random}, JacobiCase{2, Fill::equal_diagonal},
                                           JacobiCase{5, Fill::random}, JacobiCase{6, Fill::equal_diagonal},
                                           JacobiCase{7, Fill::tiny_pairs}, JacobiCase{4, Fill::zeros},
                                           JacobiCase{9, Fill::repeated_eigen}, JacobiCase{21, Fill::random}));

TEST_P(CyclicJacobiRules, EachRuleGivesTheBitsOfTheSweepItReplaces) {
  const JacobiCase c = GetParam();
  const std::vector<double> input = symmetric(c.n, c.fill, 7u + static_cast<unsigned>(c.n));
  {
    std::vector<double> want = input, e, got = input, vt;
    root_stop_sweeps(want, c.n, e);
    cyclic_jacobi(got, vt, c.n, kJacobiRootStop);
    EXPECT_TRUE(same_doubles(got, want));
    // root_stop_sweeps keeps eigenvectors in columns but cyclic_jacobi returns them in rows, so e
    // is transposed before its bits are compared.
    std::vector<double> et(c.n * c.n);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < c.n; ++j) et[j * c.n + i] = e[i * c.n + j];
    EXPECT_TRUE(same_doubles(vt, et));
  }
  {
    std::vector<double> want = input, wvt, got = input, vt;
    squared_stop_sweeps(want, c.n, wvt);
    cyclic_jacobi(got, vt, c.n, kJacobiSquaredStop);
    EXPECT_TRUE(same_doubles(got, want));
    EXPECT_TRUE(same_doubles(vt, wvt));
  }
}

TEST(CyclicJacobiRules, NegativeZeroThetaTurnsTheRotationUnderTheSignedRule) {
  // Equal diagonal and a negative coupling: theta is -0, so the rules rotate by t = +1 and -1.
  const std::vector<double> input = {1.0, -0.5, -0.5, 1.0};
  std::vector<double> a = input, b = input, va, vb;
  // The first diagonal entry becomes a_pp - t a_pq: 1 + 0.5 = 1.5 for t = 1 and 1 - 0.5 = 0.5 for
  // t = -1.
  cyclic_jacobi(a, va, 2, kJacobiSquaredStop);
  cyclic_jacobi(b, vb, 2, kJacobiRootStop);
  EXPECT_NEAR(a[0], 1.5, 1e-12);
  EXPECT_NEAR(b[0], 0.5, 1e-12);
  EXPECT_NEAR(a[3], 0.5, 1e-12);
  EXPECT_NEAR(b[3], 1.5, 1e-12);
}

}  // namespace

}  // namespace numeric_sym_eigen_test
