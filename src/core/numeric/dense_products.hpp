// Dense products, transpose and modified Gram-Schmidt in fixed summation orders. Every product
// writes each output row (or column block) from one job with a fixed summation order, so
// results are bit-identical for any number of threads; `threads` is the team size of the
// parallel loops (0: the process-wide default).
//
// Summation orders (each is the serial reference order of the product):
//   dense_matmul(A, B)          out[i, :]  += A[i, k] * B[k, :]    k ascending, A[i, k] == 0 skipped
//   dense_t_matmul(A, B)        out[i, :]  += A[u, i] * B[u, :]    u ascending, A[u, i] == 0 skipped
//   dense_matmul_t(A, B)        out[i, j]   = sum A[i, k] * B[j, k] k ascending
// A skipped zero meets NaN and infinity of the other factor without passing them on.
#pragma once

#include <cstddef>

#include "core/base/array.hpp"

namespace merova {

Matrix transpose(const Matrix& a, int threads = 0);

Matrix dense_matmul(const Matrix& a, const Matrix& b, int threads = 0);
Matrix dense_t_matmul(const Matrix& a, const Matrix& b, int threads = 0);
Matrix dense_matmul_t(const Matrix& a, const Matrix& b, int threads = 0);
// dense_t_matmul(A, A) when the caller knows whether A is finite (no NaN or infinity).
Matrix dense_t_gram(const Matrix& a, bool finite, int threads = 0);
// A A^T from AT = A transposed, with the bits of dense_matmul_t(A, A); `finite` says AT holds
// no NaN or infinity.
Matrix gram_of_transposed(const Matrix& at, bool finite, int threads = 0);

// When modified Gram-Schmidt gives a column up (it becomes 0): `absolute` when its remaining
// norm is <= 1e-12; `relative` when it is <= 1e-10 * max(the column's norm before any
// projection, 1).
enum class ColumnCutoff { absolute, relative };

// Modified Gram-Schmidt over the columns, i ascending in every dot product and update: column
// j loses its projections onto columns 0, 1, ..., j - 1 in turn and is then divided by its
// norm, or set to 0 under `cutoff`.
Matrix orthonormalize_columns(const Matrix& a, int threads = 0, ColumnCutoff cutoff = ColumnCutoff::absolute);

}  // namespace merova
