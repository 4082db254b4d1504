// Document-term matrices of the factorisation models and the sparse products their solvers
// are built from (the dense products live in core/numeric/dense_products.hpp). Every product
// writes each output row (or column block) from one job with a fixed summation order, so
// results are bit-identical for any number of threads; `threads` is the team size of the
// parallel loops (0: the process-wide default).
//
// Summation orders (each is the serial reference order of the product):
//   csr_matmul(X, B)            out[r, :]  += x * B[j, :]          entries of row r in stored order
//   csr_transpose_matmul(X, B)  out[c, :]  += x * B[i, :]          rows i ascending
//   dense_t_csr_matmul(A, X)    out[f, c]  += x * A[i, f]          rows i ascending, A[i, f] == 0 skipped
//   csr_matmul_t(X, B)          out[r, w]   = sum x * B[w, j]      entries of row r in stored order
// The transposed sparse products run over a column index of X (CsrTranspose), which lists
// every column's entries in ascending row order, so they need no cross-thread reduction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/dense_products.hpp"

namespace merova {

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
// The builds below spend their work on `polls` when given (each pass over a large corpus takes
// a good part of a second).
CsrTranspose transpose_pattern(const CsrMatrix& x, PollBudget* polls = nullptr);
// X's values in the order of `xt` (column by column, rows ascending).
std::vector<double> column_order_values(const CsrMatrix& x, const CsrTranspose& xt, int threads = 0);

// The entries of count_matrix(docs, vocab_size): per document, its distinct ids below V.
std::uint64_t count_matrix_entries(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size,
                                   PollBudget* polls = nullptr);

// Token counts (ids >= V skipped); columns of a row ascending.
CsrMatrix count_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size,
                       PollBudget* polls = nullptr);
// Counts times idf = ln((D + 1) / (df + 1)) + 1, each non-empty row scaled to unit L2 norm.
CsrMatrix tfidf_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size,
                       PollBudget* polls = nullptr);

Matrix csr_matmul(const CsrMatrix& x, const Matrix& b, int threads = 0);
// `column_values`: X's values in the order of `xt` when the caller keeps them (else built here).
Matrix csr_transpose_matmul(const CsrMatrix& x, const Matrix& b, int threads = 0,
                                 const CsrTranspose* xt = nullptr, std::span<const double> column_values = {});
Matrix dense_t_csr_matmul(const Matrix& a, const CsrMatrix& x, int threads = 0,
                               const CsrTranspose* xt = nullptr, std::span<const double> column_values = {});
Matrix csr_matmul_t(const CsrMatrix& x, const Matrix& b, int threads = 0);

std::vector<std::vector<double>> matrix_to_rows(const Matrix& m);

}  // namespace merova
