#include "core/base/blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>

#include "core/base/error.hpp"

namespace merova {
namespace {

blasint as_blas(std::size_t v) {
  ensure(v <= static_cast<std::size_t>(std::numeric_limits<blasint>::max()),
         "matrix dimension exceeds the BLAS integer range");
  return static_cast<blasint>(v);
}

}  // namespace

void gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc) {
  if (m == 0 || n == 0) return;
  ensure(ldc >= n, "gemm: ldc < n");
  if (k == 0 || alpha == 0.0) {
    // Nothing to multiply: C = beta * C (BLAS semantics: beta = 0 does not read C).
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0 ? 0.0 : beta * c[i * ldc + j];
    return;
  }
  const bool ta = trans_a == Trans::Yes, tb = trans_b == Trans::Yes;
  ensure(lda >= (ta ? m : k), "gemm: lda too small");
  ensure(ldb >= (tb ? k : n), "gemm: ldb too small");
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, as_blas(m),
              as_blas(n), as_blas(k), alpha, a, as_blas(lda), b, as_blas(ldb), beta, c, as_blas(ldc));
}

Matrix gemm(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b) {
  const std::size_t m = trans_a == Trans::Yes ? a.cols : a.rows;
  const std::size_t k = trans_a == Trans::Yes ? a.rows : a.cols;
  const std::size_t kb = trans_b == Trans::Yes ? b.cols : b.rows;
  const std::size_t n = trans_b == Trans::Yes ? b.rows : b.cols;
  ensure(k == kb, "gemm: inner dimensions differ");
  Matrix c(m, n, 0.0);
  gemm(trans_a, trans_b, m, n, k, 1.0, a.data.data(), std::max<std::size_t>(a.cols, 1), b.data.data(),
       std::max<std::size_t>(b.cols, 1), 0.0, c.data.data(), std::max<std::size_t>(n, 1));
  return c;
}

Matrix gemm(const Matrix& a, const Matrix& b) { return gemm(a, Trans::No, b, Trans::No); }

}  // namespace merova
