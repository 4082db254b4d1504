// Document-term matrices of the factorisation models and the products their solvers are built
// from. Every product writes each output row (or column block) from one job with a fixed
// summation order, so results are bit-identical for any number of threads; `threads` is the
// team size of the parallel loops (0: the process-wide default).
//
// Summation orders (each is the serial reference order of the product):
//   csr_matmul(X, B)            out[r, :]  += x * B[j, :]          entries of row r in stored order
//   csr_transpose_matmul(X, B)  out[c, :]  += x * B[i, :]          rows i ascending
//   dense_t_csr_matmul(A, X)    out[f, c]  += x * A[i, f]          rows i ascending, A[i, f] == 0 skipped
//   csr_matmul_t(X, B)          out[r, w]   = sum x * B[w, j]      entries of row r in stored order
//   dense_matmul(A, B)          out[i, :]  += A[i, k] * B[k, :]    k ascending, A[i, k] == 0 skipped
//   dense_t_matmul(A, B)        out[i, :]  += A[u, i] * B[u, :]    u ascending, A[u, i] == 0 skipped
//   dense_matmul_t(A, B)        out[i, j]   = sum A[i, k] * B[j, k] k ascending
// The transposed sparse products run over a column index of X (CsrTranspose), which lists
// every column's entries in ascending row order, so they need no cross-thread reduction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

using DenseMatrix = Matrix;

// Compressed sparse rows: documents x vocabulary.
struct CsrMatrix {
  std::vector<std::uint64_t> row_ptr{0};  // rows + 1 entries
  std::vector<std::uint64_t> col_idx;
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;

  std::size_t nnz() const { return values.size(); }
};

// The entries of a CsrMatrix grouped by column, rows ascending within a column; `src` is
// each entry's position in the CSR arrays (so it serves any matrix of the same pattern).
struct CsrTranspose {
  std::vector<std::uint64_t> col_ptr;  // cols + 1 entries
  std::vector<std::uint64_t> row_idx;
  std::vector<std::uint64_t> src;
  std::size_t rows = 0;
  std::size_t cols = 0;
};
CsrTranspose transpose_pattern(const CsrMatrix& x);
// X's values in the order of `xt` (column by column, rows ascending).
std::vector<double> column_order_values(const CsrMatrix& x, const CsrTranspose& xt, int threads = 0);

// Token counts (ids >= V skipped); columns of a row ascending.
CsrMatrix count_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size);
// Counts times idf = ln((D + 1) / (df + 1)) + 1, each non-empty row scaled to unit L2 norm.
CsrMatrix tfidf_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size);

DenseMatrix csr_matmul(const CsrMatrix& x, const DenseMatrix& b, int threads = 0);
// `column_values`: X's values in the order of `xt` when the caller keeps them (else built here).
DenseMatrix csr_transpose_matmul(const CsrMatrix& x, const DenseMatrix& b, int threads = 0,
                                 const CsrTranspose* xt = nullptr, std::span<const double> column_values = {});
DenseMatrix dense_t_csr_matmul(const DenseMatrix& a, const CsrMatrix& x, int threads = 0,
                               const CsrTranspose* xt = nullptr, std::span<const double> column_values = {});
DenseMatrix csr_matmul_t(const CsrMatrix& x, const DenseMatrix& b, int threads = 0);
DenseMatrix dense_matmul(const DenseMatrix& a, const DenseMatrix& b, int threads = 0);
DenseMatrix dense_t_matmul(const DenseMatrix& a, const DenseMatrix& b, int threads = 0);
DenseMatrix dense_matmul_t(const DenseMatrix& a, const DenseMatrix& b, int threads = 0);
// dense_t_matmul(A, A) when the caller knows whether A is finite (no NaN or infinity).
DenseMatrix dense_t_gram(const DenseMatrix& a, bool finite, int threads = 0);

// Modified Gram-Schmidt over the columns; a column whose remaining norm is <= 1e-12 becomes 0.
DenseMatrix orthonormalize_columns(const DenseMatrix& a, int threads = 0);

// (W H)[i, j] at every stored entry of X, each a dot product over k ascending. `ht` is H
// transposed (columns x K).
std::vector<double> product_at_entries(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& ht,
                                       int threads = 0);
// X's pattern with values x / ((W H)[i, j] + 1e-10).
CsrMatrix kl_ratio_matrix(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& h, int threads = 0);
// One Frobenius multiplicative step of W in place, one pass per row (rows on the team):
// W <- (X HT) / (W G + 1e-10) * W with G = H H^T, each product in the order of csr_matmul and
// dense_matmul; then wh = (W H) at X's entries (as product_at_entries) and cross[r] = the sum
// of x * wh over row r's entries in stored order. Returns whether the new W is finite.
bool frobenius_update_w(const CsrMatrix& x, const DenseMatrix& ht, const DenseMatrix& gram_h, DenseMatrix& w,
                        std::vector<double>& wh, std::vector<double>& cross, int threads = 0);
// The same step for H, kept transposed (HT, columns x K), one pass per column of X:
// H <- (W^T X) / (G H + 1e-10) * H with G = W^T W, in the orders of dense_t_csr_matmul and
// dense_matmul; `column_values` are X's values in the order of `xt`. Returns whether the new
// HT is finite.
bool frobenius_update_ht(const CsrTranspose& xt, std::span<const double> column_values, const DenseMatrix& w,
                         const DenseMatrix& gram_w, DenseMatrix& ht, int threads = 0);
// A A^T from AT = A transposed, with the bits of dense_matmul_t(A, A); `finite` says AT holds
// no NaN or infinity.
DenseMatrix gram_of_transposed(const DenseMatrix& at, bool finite, int threads = 0);
// 0.5 * ||X - W H||_F^2 by the expansion x2 - 2 <X, WH> + <W^T W, H H^T> (not clamped).
double frobenius_loss(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& h, int threads = 0);
// The same from precomputed parts: (W H) at the entries, W^T W and H H^T.
double frobenius_loss_parts(const CsrMatrix& x, std::span<const double> wh, const DenseMatrix& gram_w,
                            const DenseMatrix& gram_h);

// The loss from the sum of squared values x2, each row's sum of x * (W H), W^T W and H H^T.
double frobenius_loss_from(double x2, std::span<const double> row_cross, const DenseMatrix& gram_w,
                           const DenseMatrix& gram_h);
double squared_sum(const CsrMatrix& x);

DenseMatrix transpose(const DenseMatrix& a, int threads = 0);
std::vector<std::vector<double>> matrix_to_rows(const DenseMatrix& m);

}  // namespace merova
