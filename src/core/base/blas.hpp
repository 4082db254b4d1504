// Matrix products for the large dense products of the models, over CBLAS (OpenBLAS, with its
// own worker threads). Row-major throughout. Use it only where no summation order is fixed:
// the kernel's blocking decides the order, and so the last bits of the result.
#pragma once

#include <cstddef>

#include "core/base/array.hpp"

namespace merova {

enum class Trans { No, Yes };

// C = alpha * op(A) * op(B) + beta * C, with op(A) m x k, op(B) k x n, C m x n, and leading
// dimensions (row strides) lda, ldb, ldc. beta = 0 overwrites C without reading it. Any
// dimension may be zero. Dimensions beyond the kernel's integer range are an InternalError.
void gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc);

// a * b as a new matrix (a.cols must equal b.rows: InternalError otherwise).
Matrix gemm(const Matrix& a, const Matrix& b);
// op(a) * op(b) as a new matrix.
Matrix gemm(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b);

}  // namespace merova
