// Dense linear algebra: fixed matrices against NumPy (values pasted from numpy.linalg:
// cholesky, inv, slogdet, eigh, qr run on the same entries), random SPD and symmetric
// matrices checked by their defining identities, and the repair paths on singular input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/linalg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace numeric_linalg_test {

using namespace merova;

namespace {

using V = std::vector<double>;

void expect_near_all(const V& got, const V& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

V random_matrix(std::uint64_t seed, std::size_t m, std::size_t n) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  V a(m * n);
  for (double& x : a) x = sample_normal_chacha(rng);
  return a;
}

// B B^T + shift I: symmetric positive definite.
V random_spd(std::uint64_t seed, std::size_t n, double shift) {
  const V b = random_matrix(seed, n, n);
  V a = matmul(b, transpose(b, n, n), n, n, n);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] += shift;
  return a;
}

V identity(std::size_t n) {
  V e(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) e[i * n + i] = 1.0;
  return e;
}

const V kA = {3.134084, -1.249268, -3.3510020000000003, -2.1278680000000003, -1.249268, 2.72463, 1.84765,
              0.3350730000000002, -3.3510020000000003, 1.84765, 5.329044000000001, 4.0894330000000005,
              -2.1278680000000003, 0.3350730000000002, 4.0894330000000005, 7.018797};

}  // namespace

TEST(Cholesky, AgainstNumpy) {
  const V l = {1.7703344316823304,  0.0, 0.0, 0.0, -0.7056677979272162, 1.4922007100147598, 0.0, 0.0,
               -1.8928638228063934, 0.3430617281900747, 1.2760952938405525, 0.0, -1.2019582073980843,
               -0.34386138404268346, 1.5141937147523803, 1.7785022379623314};
  const V inv = {1.0251665077935475,  -0.020916345320942845, 0.7463118325230181,  -0.1230360027549932,
                 -0.020916345320942924, 0.561624984747446,   -0.32996502652687654, 0.15909810155860313,
                 0.7463118325230179,  -0.3299650265268764,  1.0592234809541146,  -0.3751366537040604,
                 -0.12303600275499321, 0.1590981015586031,  -0.37513665370406046, 0.31614853084839883};
  const auto got = cholesky(kA, 4);
  ASSERT_TRUE(got);
  expect_near_all(*got, l, 1e-14);
  expect_near_all(*spd_inverse(kA, 4), inv, 1e-13);
  const auto il = spd_inverse_logdet(kA, 4);
  expect_near_all(il.inverse, inv, 1e-13);
  EXPECT_NEAR(2 * il.half_logdet, 3.5819938492786747, 1e-13);  // slogdet
  EXPECT_NEAR(sum_log_diagonal(*got, 4), il.half_logdet, 0.0);
  expect_near_all(spd_inverse_jittered(kA, 4), inv, 1e-13);
}

TEST(Cholesky, RandomSpdIdentities) {
  for (std::size_t n : {1u, 2u, 7u, 16u}) {
    const V a = random_spd(100 + n, n, 0.1);
    const auto l = cholesky(a, n);
    ASSERT_TRUE(l);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) EXPECT_EQ((*l)[i * n + j], 0.0);
    expect_near_all(matmul(*l, transpose(*l, n, n), n, n, n), a, 1e-11);
    const V inv = cholesky_inverse(*l, n);
    expect_near_all(matmul(a, inv, n, n, n), identity(n), 1e-8);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(inv[i * n + j], inv[j * n + i]);  // exactly symmetric
  }
}

TEST(Cholesky, SmallCasesAndLowerTriangle) {
  EXPECT_TRUE(cholesky(V{}, 0) && cholesky(V{}, 0)->empty());
  EXPECT_EQ(*cholesky(V{4}, 1), V{2});
  EXPECT_FALSE(cholesky(V{0}, 1));
  EXPECT_FALSE(cholesky(V{-1}, 1));
  // Only the lower triangle is read.
  EXPECT_EQ(*cholesky(V{4, 99, 2, 2}, 2), *cholesky(V{4, 2, 2, 2}, 2));
  // A NaN pivot is stored and propagates instead of failing.
  const auto nan_factor = cholesky(V{1, NAN, NAN, 1}, 2);
  ASSERT_TRUE(nan_factor);
  EXPECT_TRUE(std::isnan((*nan_factor)[3]));
  EXPECT_THROW(cholesky(V{1, 2, 3}, 2), InternalError);  // shorter than its dimensions
}

TEST(Cholesky, RepairLadders) {
  // Zero matrix: c0 = 1e-10, first jitter succeeds.
  expect_near_all(cholesky_jittered(V{0, 0, 0, 0}, 2), V{1e-5, 0, 0, 1e-5}, 1e-18);
  // -I: c0 = 2e-10; attempt 11 succeeds after adding 2e-10 (10^11 - 1)/9 = 2.2222 each.
  const V neg = cholesky_jittered(V{-1, 0, 0, -1}, 2);
  const double expect = std::sqrt(-1.0 + 2e-10 * (1e11 - 1) / 9);
  EXPECT_NEAR(neg[0], expect, 1e-12);
  EXPECT_NEAR(neg[0], 1.10554, 1e-5);
  EXPECT_NEAR(neg[3], expect, 1e-12);
  // Indefinite beyond every jitter: diagonal fallback sqrt(max(|a_ii|, 1e-8)).
  EXPECT_EQ(cholesky_jittered(V{0, 1e20, 1e20, 0}, 2), (V{1e-4, 0, 0, 1e-4}));
  EXPECT_EQ(cholesky_jittered(V{-9, 1e20, 1e20, -4}, 2), (V{3, 0, 0, 2}));

  V d = {1, 2, 2, 5};
  make_diagonally_dominant(d, 2);
  EXPECT_EQ(d, (V{2, 2, 2, 5}));
  V z(4, 0.0);
  make_diagonally_dominant(z, 2);
  EXPECT_EQ(z, V(4, 0.0));
  V negdiag = {-3, 0, 0, 1};
  make_diagonally_dominant(negdiag, 2);
  EXPECT_EQ(negdiag, (V{0, 0, 0, 1}));
  // The zero matrix still fails spd_inverse after the repair.
  EXPECT_FALSE(spd_inverse(z, 2));

  const auto il = spd_inverse_logdet(V{4, 0, 0, 9}, 2);
  expect_near_all(il.inverse, V{0.25, 0, 0, 1.0 / 9}, 1e-16);
  EXPECT_NEAR(il.half_logdet, std::log(6.0), 1e-15);
}

TEST(Cholesky, NearSingularRepairs) {
  // Rank-deficient PSD matrix (rank 3 of 6) made slightly indefinite by rounding noise.
  const std::size_t n = 6;
  const V b = random_matrix(7, n, 3);
  V a = matmul(b, transpose(b, n, 3), n, 3, n);
  a[5 * n + 5] -= 1e-9;
  EXPECT_FALSE(cholesky(a, n));
  const V l = cholesky_jittered(a, n);
  // The jittered factor reproduces a up to the added jitter on the diagonal.
  const V llt = matmul(l, transpose(l, n, n), n, n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(llt[i * n + j], a[i * n + j], i == j ? 1e-3 : 1e-9);
  // spd_inverse_logdet repairs via dominance then jitter: its inverse inverts the repaired
  // matrix, which is positive definite and dominates the original.
  const auto il = spd_inverse_logdet(a, n);
  V repaired = a;
  make_diagonally_dominant(repaired, n);
  const auto rl = cholesky_jittered(repaired, n);
  EXPECT_EQ(il.inverse, cholesky_inverse(rl, n));
  EXPECT_EQ(il.half_logdet, sum_log_diagonal(rl, n));
  EXPECT_TRUE(std::isfinite(il.half_logdet));
  // Inverse ladder: dominance repair then spd_inverse again succeeds here.
  EXPECT_FALSE(spd_inverse(a, n));
  const auto second = spd_inverse(repaired, n);
  ASSERT_TRUE(second);
  expect_near_all(matmul(repaired, *second, n, n, n), identity(n), 1e-8);
}

TEST(Eigen, AgainstNumpyAndRandomSymmetric) {
  const V s = {-0.168, -0.61,  -2.2720000000000002, -0.46699999999999997, -1.8039999999999998,
               -0.61,  -0.126, -0.846,              0.372,                -0.525,
               -2.2720000000000002, -0.846, -1.962, -0.477, -1.0639999999999998,
               -0.46699999999999997, 0.372, -0.477, -2.096, -1.505,
               -1.8039999999999998, -0.525, -1.0639999999999998, -1.505, 2.34};
  const V w = {3.544476648795114, 1.1180194372250307, 0.25975566526876803, -2.170667402848801,
               -4.763584348440113};
  const auto e = symmetric_eigen(s, 5, 1000);
  ASSERT_TRUE(e);
  expect_near_all(e->values, w, 1e-12);

  for (std::size_t n : {3u, 10u, 20u}) {
    const V b = random_matrix(50 + n, n, n);
    V a(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) a[i * n + j] = b[i * n + j] + b[j * n + i];
    const auto r = symmetric_eigen(a, n, n * n * 100);
    ASSERT_TRUE(r);
    // A V = V diag(values), V orthonormal, values descending.
    const V av = matmul(a, r->vectors, n, n, n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(av[i * n + k], r->vectors[i * n + k] * r->values[k], 1e-9);
    expect_near_all(matmul(transpose(r->vectors, n, n), r->vectors, n, n, n), identity(n), 1e-12);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GE(r->values[k - 1], r->values[k]);
  }
}

// Classical Jacobi with the full pivot search over the upper triangle at every step: the
// rotations the cached search must reproduce exactly. Returns the rotated matrix and the
// accumulated rotations, or nothing when the cap is reached.
std::optional<std::pair<V, V>> full_search_jacobi(V w, std::size_t n, std::size_t cap) {
  V v = identity(n);
  for (std::size_t iter = 1;; ++iter) {
    double best = 0.0;
    std::size_t p = 0, q = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (std::fabs(w[i * n + j]) > best) best = std::fabs(w[i * n + j]), p = i, q = j;
    if (best < 1e-12) return std::pair{w, v};
    const double apq = w[p * n + q];
    const double theta = (w[q * n + q] - w[p * n + p]) / (2.0 * apq);
    const double root = std::sqrt(theta * theta + 1.0);
    const double t = theta >= 0.0 ? 1.0 / (theta + root) : -1.0 / (root - theta);
    const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c, tau = s / (1.0 + c);
    w[p * n + p] -= t * apq;
    w[q * n + q] += t * apq;
    w[p * n + q] = w[q * n + p] = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == p || r == q) continue;
      const double x = w[r * n + p], y = w[r * n + q];
      w[r * n + p] = w[p * n + r] = x - s * (y + tau * x);
      w[r * n + q] = w[q * n + r] = y + s * (x - tau * y);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double x = v[k * n + p], y = v[k * n + q];
      v[k * n + p] = x - s * (y + tau * x);
      v[k * n + q] = y + s * (x - tau * y);
    }
    if (iter == cap) return std::nullopt;
  }
}

TEST(Eigen, CachedPivotSearchRotatesAsTheFullSearch) {
  // Random matrices, and small-integer ones whose many equal entries test the tie rule.
  for (std::size_t n : {2u, 5u, 12u, 40u}) {
    for (int integers = 0; integers < 2; ++integers) {
      const V b = random_matrix(90 + n, n, n);
      V a(n * n);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          a[i * n + j] = integers ? std::round(2 * b[i * n + j]) + std::round(2 * b[j * n + i])
                                  : b[i * n + j] + b[j * n + i];
      const auto ref = full_search_jacobi(a, n, n * n * 100);
      const auto got = symmetric_eigen(a, n, n * n * 100);
      ASSERT_TRUE(ref && got) << n;
      // The result lists the diagonal in descending (stable) order with its columns.
      std::vector<std::size_t> order(n);
      for (std::size_t k = 0; k < n; ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return total_order_key(ref->first[x * n + x]) > total_order_key(ref->first[y * n + y]);
      });
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(got->values[k], ref->first[order[k] * n + order[k]]) << n;
        for (std::size_t r = 0; r < n; ++r)
          EXPECT_EQ(got->vectors[r * n + k], ref->second[r * n + order[k]]) << n << " " << k;
      }
    }
  }
}

TEST(Eigen, CapsOrderingAndNaN) {
  const V d = {1, 0, 0, 0, 3, 0, 0, 0, 2};
  EXPECT_FALSE(symmetric_eigen(d, 3, 0));
  EXPECT_FALSE(symmetric_eigen(V{}, 0, 0));
  const auto e = symmetric_eigen(d, 3, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->values, (V{3, 2, 1}));
  EXPECT_EQ(e->vectors, (V{0, 0, 1, 1, 0, 0, 0, 1, 0}));

  EXPECT_FALSE(symmetric_eigen(V{2, 1, 1, 2}, 2, 1));
  const auto two = symmetric_eigen(V{2, 1, 1, 2}, 2, 2);
  ASSERT_TRUE(two);
  expect_near_all(two->values, V{3, 1}, 1e-15);
  const double h = 1 / std::sqrt(2.0);
  expect_near_all(two->vectors, V{h, h, h, -h}, 1e-15);

  // Equal eigenvalues keep diagonal order; +0 sorts before -0.
  const auto eq = symmetric_eigen(V{-0.0, 0, 0, 0, 5, 0, 0, 0, 0.0}, 3, 1);
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->values[0], 5.0);
  EXPECT_FALSE(std::signbit(eq->values[1]));
  EXPECT_TRUE(std::signbit(eq->values[2]));
  EXPECT_EQ(eq->vectors, (V{0, 0, 1, 1, 0, 0, 0, 1, 0}));

  // All-NaN off-diagonals: no pivot, diagonal returned; NaN diagonal sorts by total order.
  const auto nan = symmetric_eigen(V{1, NAN, NAN, NAN, 4, NAN, NAN, NAN, -NAN}, 3, 5);
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->values[0], 4.0);
  EXPECT_EQ(nan->values[1], 1.0);
  EXPECT_TRUE(std::isnan(nan->values[2]));
  const auto pos_nan = symmetric_eigen(V{1, 0, 0, std::fabs(NAN)}, 2, 1);
  ASSERT_TRUE(pos_nan);
  EXPECT_TRUE(std::isnan(pos_nan->values[0]));  // sign bit clear: above every number
}

TEST(Qr, AgainstNumpyAndZeroColumns) {
  const V m = {0.717, -1.998, 0.272, -1.102, 0.033, 0.044, -1.988, -0.233,
               -0.256, 0.962, -1.181, 0.738, -1.099, -0.331, -0.84};
  const auto qr = qr_decompose(m, 5, 3);
  // NumPy's R may differ by column signs; modified Gram-Schmidt has a positive diagonal.
  expect_near_all(V{qr.r[0], qr.r[4], qr.r[8]}, V{2.7953321806182534, 2.2687208625964588, 0.8133486563651345},
                  1e-13);
  expect_near_all(matmul(qr.q, qr.r, 5, 3, 3), m, 1e-14);
  expect_near_all(matmul(transpose(qr.q, 5, 3), qr.q, 3, 5, 3), identity(3), 1e-14);
  EXPECT_EQ(qr.r[3], 0.0);
  EXPECT_EQ(qr.r[6], 0.0);
  EXPECT_EQ(qr.r[7], 0.0);

  // A zero middle column: zero Q column, zero diagonal, zero projections in its row of R.
  const V z = {1, 0, 2, 3, 0, 4};
  const auto zr = qr_decompose(z, 2, 3);
  EXPECT_EQ(zr.q[1], 0.0);
  EXPECT_EQ(zr.q[4], 0.0);
  EXPECT_EQ(zr.r[4], 0.0);
  EXPECT_EQ(zr.r[5], 0.0);
  expect_near_all(matmul(zr.q, zr.r, 2, 3, 3), z, 1e-14);
}

TEST(Matmul, ZeroSkippingAndTranspose) {
  EXPECT_EQ(matmul(V{0, 1}, V{INFINITY, 2}, 1, 2, 1), V{2});
  EXPECT_EQ(matmul(V{-0.0, 1}, V{NAN, 2}, 1, 2, 1), V{2});
  EXPECT_TRUE(std::isnan(matmul(V{NAN, 1}, V{0, 2}, 1, 2, 1)[0]));
  EXPECT_EQ(matmul(V{1, 2, 3, 4}, V{5, 6, 7, 8}, 2, 2, 2), (V{19, 22, 43, 50}));
  EXPECT_EQ(transpose(V{1, 2, 3, 4, 5, 6}, 2, 3), (V{1, 4, 2, 5, 3, 6}));
  EXPECT_TRUE(transpose(V{}, 3, 0).empty());
  EXPECT_THROW(matmul(V{1, 2}, V{1}, 1, 2, 1), InternalError);
}

}  // namespace numeric_linalg_test
