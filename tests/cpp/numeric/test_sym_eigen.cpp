// The descending cyclic Jacobi: fixed cases whose rotations are known, and random symmetric
// matrices checked by V diag(values) V^T = A, orthonormality and order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/numeric/sym_eigen.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

using namespace merova;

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
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = 10.0 * sample_normal(rng);
    const auto r = sym_eigen_desc(a, n);
    for (std::size_t k = 1; k < n; ++k) EXPECT_GE(r.values[k - 1], r.values[k]);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double rebuilt = 0.0, gram = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          rebuilt += r.vectors(k, i) * r.values[k] * r.vectors(k, j);
          gram += r.vectors(i, k) * r.vectors(j, k);
        }
        EXPECT_NEAR(rebuilt, a[i * n + j], 1e-10) << "n=" << n;
        EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-12) << "n=" << n;
      }
  }
}
