#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/factorisation/matrices.hpp"
#include "models/factorisation/nmf_kernels.hpp"
#include "support/progress.hpp"

namespace factorisation_matrices_test {

using namespace merova;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The same bits in every entry, where every NaN counts as one value: which NaN an operation on
// NaN operands returns (its sign and payload) depends on the order the compiler gives the
// operands of a commutative operation, which differs between optimisation levels (the sanitizer
// build compiles the tests at -O0, the library at -O1). A NaN is still required exactly where
// the other side has one.
bool same_bits_any_nan(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
  }
  return true;
}

// A random corpus with empty documents and repeated words.
Docs random_docs(std::size_t d, std::uint32_t v, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Docs docs(d);
  for (std::size_t i = 0; i < d; ++i) {
    if (i % 7 == 3) continue;
    const std::size_t len = 1 + static_cast<std::size_t>(uniform01(rng) * 40);
    for (std::size_t t = 0; t < len; ++t) docs[i].push_back(static_cast<std::uint32_t>(uniform01(rng) * v));
  }
  return docs;
}

// A dense matrix with a share of exact zeros.
Matrix random_dense(std::size_t r, std::size_t c, std::uint64_t seed, double zero_share = 0.2) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix m(r, c);
  for (double& x : m.data) x = uniform01(rng) < zero_share ? 0.0 : uniform01(rng) - 0.3;
  return m;
}

// The serial reference orders of the products.
Matrix ref_csr_transpose_matmul(const CsrMatrix& x, const Matrix& b) {
  Matrix out(x.cols, b.cols);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (auto e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e)
      for (std::size_t p = 0; p < b.cols; ++p) out(x.col_idx[e], p) += x.values[e] * b(i, p);
  return out;
}
Matrix ref_dense_t_csr_matmul(const Matrix& a, const CsrMatrix& x) {
  Matrix out(a.cols, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t f = 0; f < a.cols; ++f) {
      if (a(i, f) == 0.0) continue;
      for (auto e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) out(f, x.col_idx[e]) += x.values[e] * a(i, f);
    }
  return out;
}
Matrix ref_csr_matmul_t(const CsrMatrix& x, const Matrix& b) {
  Matrix out(x.rows, b.rows);
  for (std::size_t r = 0; r < x.rows; ++r)
    for (std::size_t w = 0; w < b.rows; ++w) {
      double s = 0.0;
      for (auto e = x.row_ptr[r]; e < x.row_ptr[r + 1]; ++e) s += x.values[e] * b(w, x.col_idx[e]);
      out(r, w) = s;
    }
  return out;
}
Matrix ref_dense_matmul(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k)
      if (a(i, k) != 0.0)
        for (std::size_t j = 0; j < b.cols; ++j) out(i, j) += a(i, k) * b(k, j);
  return out;
}
Matrix ref_dense_t_matmul(const Matrix& a, const Matrix& b) {
  Matrix out(a.cols, b.cols);
  for (std::size_t i = 0; i < a.cols; ++i)
    for (std::size_t u = 0; u < a.rows; ++u)
      if (a(u, i) != 0.0)
        for (std::size_t j = 0; j < b.cols; ++j) out(i, j) += a(u, i) * b(u, j);
  return out;
}
Matrix ref_dense_matmul_t(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows, b.rows);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.rows; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < a.cols; ++k) s += a(i, k) * b(j, k);
      out(i, j) = s;
    }
  return out;
}
Matrix ref_orthonormalize(const Matrix& a) {
  std::vector<std::vector<double>> cols(a.cols, std::vector<double>(a.rows));
  for (std::size_t j = 0; j < a.cols; ++j)
    for (std::size_t i = 0; i < a.rows; ++i) cols[j][i] = a(i, j);
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      double f = 0.0;
      for (std::size_t i = 0; i < a.rows; ++i) f += cols[k][i] * cols[j][i];
      for (std::size_t i = 0; i < a.rows; ++i) cols[j][i] -= f * cols[k][i];
    }
    double s = 0.0;
    for (double x : cols[j]) s += x * x;
    if (std::sqrt(s) > 1e-12)
      for (double& x : cols[j]) x /= std::sqrt(s);
    else
      for (double& x : cols[j]) x = 0.0;
  }
  Matrix out(a.rows, a.cols);
  for (std::size_t j = 0; j < a.cols; ++j)
    for (std::size_t i = 0; i < a.rows; ++i) out(i, j) = cols[j][i];
  return out;
}

}  // namespace

TEST(FactorisationMatrices, CountAndTfidfBuilders) {
  const Docs docs = {{2, 0, 2, 2, 9}, {}, {1, 2}, {0}};
  const CsrMatrix c = count_matrix(docs, 4);  // id 9 is skipped
  EXPECT_EQ(c.rows, 4u);
  EXPECT_EQ(c.cols, 4u);
  EXPECT_EQ(c.row_ptr, (std::vector<std::uint64_t>{0, 2, 2, 4, 5}));
  EXPECT_EQ(c.col_idx, (std::vector<std::uint64_t>{0, 2, 1, 2, 0}));
  EXPECT_EQ(c.values, (std::vector<double>{1, 3, 1, 1, 1}));

  const CsrMatrix t = tfidf_matrix(docs, 4);
  EXPECT_EQ(t.row_ptr, c.row_ptr);
  // df: word 0 in 2 docs, word 1 in 1, word 2 in 2 (D = 4, the empty document counted).
  const double idf0 = std::log(5.0 / 3.0) + 1.0, idf1 = std::log(5.0 / 2.0) + 1.0, idf2 = idf0;
  const double n0 = std::sqrt(idf0 * idf0 + 9 * idf2 * idf2);
  EXPECT_DOUBLE_EQ(t.values[0], idf0 / n0);
  EXPECT_DOUBLE_EQ(t.values[1], 3 * idf2 / n0);
  const double n2 = std::sqrt(idf1 * idf1 + idf2 * idf2);
  EXPECT_DOUBLE_EQ(t.values[2], idf1 / n2);
  EXPECT_EQ(t.values[4], 1.0);  // a one-word row is 1 after normalisation

  // All documents empty: D rows, no entries.
  const CsrMatrix e = tfidf_matrix(Docs(3), 5);
  EXPECT_EQ(e.row_ptr, (std::vector<std::uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(e.nnz(), 0u);
  // One document: idf 1, the count row divided by its norm. Long rows take the general sort.
  Docs one(1);
  for (std::uint32_t i = 0; i < 30; ++i) one[0].push_back(29 - i);
  const CsrMatrix o = tfidf_matrix(one, 30);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(o.col_idx[i], i);
    EXPECT_DOUBLE_EQ(o.values[i], 1.0 / std::sqrt(30.0));
  }
}

TEST(FactorisationMatrices, BuildersPollAsTheyGoWithoutChangingTheMatrix) {
  // 300 documents of 40 tokens on a budget of 256 units: every builder polls several times,
  // builds what it builds without one, and ends at a poll that throws.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(4);
  Docs docs(300);
  for (auto& doc : docs)
    for (int i = 0; i < 40; ++i) doc.push_back(static_cast<std::uint32_t>(uniform_below(rng, 50)));
  const auto same = [](const CsrMatrix& a, const CsrMatrix& b) {
    return a.row_ptr == b.row_ptr && a.col_idx == b.col_idx && a.values == b.values;
  };
  const CsrMatrix counts = count_matrix(docs, 50);
  const auto entries = [&](PollBudget* p) { EXPECT_EQ(count_matrix_entries(docs, 50, p), counts.nnz()); };
  const auto count = [&](PollBudget* p) { EXPECT_TRUE(same(count_matrix(docs, 50, p), counts)); };
  const auto tfidf = [&](PollBudget* p) { EXPECT_TRUE(same(tfidf_matrix(docs, 50, p), tfidf_matrix(docs, 50))); };
  const auto transpose = [&](PollBudget* p) {
    const CsrTranspose a = transpose_pattern(counts, p), b = transpose_pattern(counts);
    EXPECT_EQ(a.col_ptr, b.col_ptr);
    EXPECT_EQ(a.row_idx, b.row_idx);
    EXPECT_EQ(a.src, b.src);
  };
  const std::vector<std::pair<const char*, std::function<void(PollBudget*)>>> builders = {
      {"entries", entries}, {"count", count}, {"tfidf", tfidf}, {"transpose", transpose}};
  for (const auto& [name, build] : builders) {
    test_support::PollCounter counter;
    PollBudget polls(counter, 256);
    build(&polls);
    EXPECT_GT(counter.polls, 10u) << name;
    test_support::PollCounter stopper(2);
    PollBudget stop(stopper, 256);
    EXPECT_THROW(build(&stop), test_support::StopRequest) << name;
  }
}

TEST(FactorisationMatrices, ProductsFollowTheirSummationOrderForAnyTeam) {
  const CsrMatrix x = tfidf_matrix(random_docs(157, 61, 5), 61);
  const Matrix a = random_dense(157, 9, 1);    // n x q
  const Matrix bm = random_dense(61, 7, 2);    // m x p
  const Matrix bq = random_dense(9, 61, 3);    // q x m
  const Matrix big = random_dense(9, 2500, 4); // more columns than one block
  const Matrix g = random_dense(9, 9, 6);
  const Matrix wide = random_dense(70, 21, 7);  // Gram tiles of widths 8, 4 and 1; several column groups
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(same_bits(csr_matmul(x, bm, threads).data, ref_csr_matmul_t(x, transpose(bm)).data));
    EXPECT_TRUE(same_bits(csr_transpose_matmul(x, a, threads).data, ref_csr_transpose_matmul(x, a).data));
    EXPECT_TRUE(same_bits(dense_t_csr_matmul(a, x, threads).data, ref_dense_t_csr_matmul(a, x).data));
    EXPECT_TRUE(same_bits(csr_matmul_t(x, bq, threads).data, ref_csr_matmul_t(x, bq).data));
    EXPECT_TRUE(same_bits(dense_matmul(g, big, threads).data, ref_dense_matmul(g, big).data));
    EXPECT_TRUE(same_bits(dense_matmul(a, g, threads).data, ref_dense_matmul(a, g).data));
    EXPECT_TRUE(same_bits(dense_t_matmul(a, a, threads).data, ref_dense_t_matmul(a, a).data));
    EXPECT_TRUE(same_bits(dense_matmul_t(big, big, threads).data, ref_dense_matmul_t(big, big).data));
    EXPECT_TRUE(same_bits(dense_matmul_t(a, g, threads).data, ref_dense_matmul_t(a, g).data));
    EXPECT_TRUE(same_bits(orthonormalize_columns(a, threads).data, ref_orthonormalize(a).data));
    EXPECT_TRUE(same_bits(dense_t_matmul(wide, wide, threads).data, ref_dense_t_matmul(wide, wide).data));
    EXPECT_TRUE(same_bits(orthonormalize_columns(wide, threads).data, ref_orthonormalize(wide).data));
  }
  // The empty documents (every seventh) give zero rows.
  const Matrix xt = csr_matmul_t(x, bq);
  for (std::size_t w = 0; w < xt.cols; ++w) EXPECT_EQ(xt(3, w), 0.0);
}

TEST(FactorisationMatrices, ShapeMismatchIsAnInternalError) {
  const CsrMatrix x = count_matrix({{0, 1}}, 2);
  EXPECT_THROW(csr_matmul(x, Matrix(3, 2)), InternalError);
  EXPECT_THROW(csr_matmul(x, Matrix(2, 0)), InternalError);
  EXPECT_THROW(dense_matmul(Matrix(2, 3), Matrix(2, 3)), InternalError);
  EXPECT_THROW(dense_t_csr_matmul(Matrix(2, 3), x), InternalError);
}

TEST(FactorisationMatrices, OrthonormalizeZeroesDependentColumns) {
  Matrix a(4, 3);
  const double col[4] = {1, 2, 0, -1};
  for (std::size_t i = 0; i < 4; ++i) {
    a(i, 0) = col[i];
    a(i, 1) = col[i];
    a(i, 2) = i == 2 ? 1.0 : 0.5;
  }
  const Matrix q = orthonormalize_columns(a);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(q(i, 1), 0.0);
  double n0 = 0, n2 = 0, d02 = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    n0 += q(i, 0) * q(i, 0);
    n2 += q(i, 2) * q(i, 2);
    d02 += q(i, 0) * q(i, 2);
  }
  EXPECT_NEAR(n0, 1.0, 1e-14);
  EXPECT_NEAR(n2, 1.0, 1e-14);
  EXPECT_NEAR(d02, 0.0, 1e-14);
}

TEST(FactorisationMatrices, LossAndRatioMatchDenseFormulas) {
  const CsrMatrix x = count_matrix(random_docs(23, 11, 9), 11);
  Matrix w = random_dense(23, 3, 10, 0.0), h = random_dense(3, 11, 11, 0.0);
  for (double& t : w.data) t = std::fabs(t);
  for (double& t : h.data) t = std::fabs(t);
  Matrix dense(23, 11);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (auto e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) dense(i, x.col_idx[e]) = x.values[e];
  double frob = 0.0;
  for (std::size_t i = 0; i < 23; ++i)
    for (std::size_t j = 0; j < 11; ++j) {
      double wh = 0.0;
      for (std::size_t k = 0; k < 3; ++k) wh += w(i, k) * h(k, j);
      frob += (dense(i, j) - wh) * (dense(i, j) - wh);
    }
  EXPECT_NEAR(frobenius_loss(x, w, h), 0.5 * frob, 1e-9 * frob);
  const CsrMatrix r = kl_ratio_matrix(x, w, h);
  EXPECT_EQ(r.col_idx, x.col_idx);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (auto e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) {
      double wh = 0.0;
      for (std::size_t k = 0; k < 3; ++k) wh += w(i, k) * h(k, x.col_idx[e]);
      EXPECT_EQ(r.values[e], x.values[e] / (wh + 1e-10));
    }
}

// The fused Frobenius steps against their products in the serial reference orders, for K on
// either side of the vector widths, of the single register-held row's limit and of the width of
// the slices wider rows are cut into, with and without
// non-finite factors (an infinite or NaN multiplier must still skip exactly the zeros the
// products skip).
TEST(FactorisationMatrices, FusedFrobeniusStepsMatchTheirProducts) {
  const CsrMatrix x = tfidf_matrix(random_docs(157, 61, 5), 61);
  const CsrTranspose xt = transpose_pattern(x);
  const std::vector<double> column_values = column_order_values(x, xt);
  auto update = [](Matrix a, const Matrix& num, const Matrix& den) {
    for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = (num.data[i] / (den.data[i] + 1e-10)) * a.data[i];
    return a;
  };
  auto finite = [](const Matrix& a) {
    for (double v : a.data)
      if (!std::isfinite(v)) return false;
    return true;
  };
  for (std::size_t k : {3, 8, 11, 20, 33, 64, 70, 100}) {
    for (bool non_finite : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "K=" << k << " non_finite=" << non_finite);
      Matrix w = random_dense(157, k, 11 + k);
      Matrix ht = random_dense(61, k, 12 + k);
      const Matrix g = random_dense(k, k, 13 + k, 0.3);
      if (non_finite) {
        w(4, k / 2) = std::numeric_limits<double>::infinity();  // row 4 has entries
        ht(x.col_idx[x.row_ptr[1]], k - 1) = std::numeric_limits<double>::quiet_NaN();
      }
      // W step: W <- (X HT) / (W G + 1e-10) * W, then (W H) at X's entries and each row's cross sum.
      const Matrix w_ref = update(w, ref_csr_matmul_t(x, transpose(ht)), ref_dense_matmul(w, g));
      std::vector<double> wh_ref(x.nnz()), cross_ref(x.rows);
      for (std::size_t r = 0; r < x.rows; ++r) {
        double c = 0.0;
        for (auto e = x.row_ptr[r]; e < x.row_ptr[r + 1]; ++e) {
          double s = 0.0;
          for (std::size_t j = 0; j < k; ++j) s += w_ref(r, j) * ht(x.col_idx[e], j);
          wh_ref[e] = s;
          c += x.values[e] * s;
        }
        cross_ref[r] = c;
      }
      // H step on HT: H <- (W^T X) / (G H + 1e-10) * H.
      const Matrix ht_ref =
          update(ht, transpose(ref_dense_t_csr_matmul(w, x)), transpose(ref_dense_matmul(g, transpose(ht))));
      for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        Matrix w2 = w;
        std::vector<double> wh, cross;
        EXPECT_EQ(frobenius_update_w(x, ht, g, w2, wh, cross, threads), finite(w_ref));
        EXPECT_TRUE(same_bits_any_nan(w2.data, w_ref.data));
        EXPECT_TRUE(same_bits_any_nan(wh, wh_ref));
        EXPECT_TRUE(same_bits_any_nan(cross, cross_ref));
        EXPECT_TRUE(same_bits_any_nan(product_at_entries(x, w_ref, ht, threads), wh_ref));
        Matrix ht2 = ht;
        EXPECT_EQ(frobenius_update_ht(xt, column_values, w, g, ht2, threads), finite(ht_ref));
        EXPECT_TRUE(same_bits_any_nan(ht2.data, ht_ref.data));
      }
    }
  }
}

}  // namespace factorisation_matrices_test
