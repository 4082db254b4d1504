/*
 * Builds sparse document-term matrices from token ids and multiplies them with dense matrices.
 * Counting comes first, and tf-idf rescales the counted values without touching the pattern.
 * Products with X itself walk its rows, while products with its transpose walk a column index that
 * is either passed in or built on the spot. Both kinds end in the same line kernel, which adds
 * scaled rows of the dense operand into one output row, so the parallel jobs share no output.
 */
#include "models/factorisation/matrices.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"
#include "models/factorisation/sparse_lines.hpp"

namespace merova {

// Gathers the values through the index's source positions. Slot e is written only by the range
// that holds e, so the ranges may run in any order.
std::vector<double> column_order_values(const CsrMatrix& x, const CsrTranspose& xt, int threads) {
  std::vector<double> v(x.nnz());
  threads = thread_request(threads, multiply_adds(x.nnz()));
  for_ranges(x.nnz(), static_cast<std::size_t>(resolve_num_threads(threads)) * 4, threads, [&](std::size_t e0, std::size_t e1) {
    for (std::size_t e = e0; e < e1; ++e) v[e] = x.values[xt.src[e]];
  });
  return v;
}

namespace {

// Rows [c0, c1) of X^T A: row c = sum over the entries (i, x) of column c, rows ascending, of
// x * A[i, :] (with A's exact zeros skipped when `skip_zero`).
MEROVA_VECTOR_CLONES void transposed_product_kernel(const CsrTranspose& xt, const double* vals, const Matrix& a,
                                                    Matrix& out, bool skip_zero, std::size_t c0,
                                                    std::size_t c1) {
  // Output row c starts at c * a.cols and is the only row that column c writes. It is added to,
  // not overwritten, so the caller must hand in a zeroed matrix.
  for (std::size_t c = c0; c < c1; ++c)
    sparse_line_axpy(out.data.data() + c * a.cols, xt.row_idx.data(), vals, xt.col_ptr[c], xt.col_ptr[c + 1],
                     a.data.data(), a.cols, skip_zero);
}

// out row c (c over X's columns) = X^T A row c, in the kernel's order; `vals` are X's values in
// column order.
void transposed_product(const CsrTranspose& xt, std::span<const double> vals, const Matrix& a,
                        Matrix& out, bool skip_zero, int threads) {
  // The work estimate is the entry count times the width of A, because each stored entry touches
  // one full row of A.
  const std::size_t q = a.cols;
  threads = thread_request(threads, multiply_adds(xt.row_idx.size()), q);
  for_work_ranges(xt.col_ptr.data(), xt.cols, 1, static_cast<std::size_t>(resolve_num_threads(threads)) * 8, threads, [&](std::size_t c0, std::size_t c1) {
    transposed_product_kernel(xt, vals.data(), a, out, skip_zero, c0, c1);
  });
}

// Rows [r0, r1) of X B: row r += x * B[j, :] over the row's entries in stored order.
MEROVA_VECTOR_CLONES void csr_rows_kernel(const CsrMatrix& x, const Matrix& b, Matrix& out, std::size_t r0,
                                          std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r)
    sparse_line_axpy(out.data.data() + r * b.cols, x.col_idx.data(), x.values.data(), x.row_ptr[r], x.row_ptr[r + 1],
                     b.data.data(), b.cols, false);
}

}  // namespace

// Builds the column index by a counting sort: count the entries per column, turn the counts into
// start offsets, then place each entry. It takes time linear in rows, columns and entries.
CsrTranspose transpose_pattern(const CsrMatrix& x, PollBudget* polls) {
  CsrTranspose t;
  t.rows = x.rows;
  t.cols = x.cols;
  t.col_ptr.assign(x.cols + 1, 0);
  // Counts go one slot to the right so that the running sum below leaves the start of column c in
  // col_ptr[c]. Column counts 2, 0, 1 become 0, 2, 2, 3.
  for (std::uint64_t c : x.col_idx) ++t.col_ptr[c + 1];
  for (std::size_t c = 0; c < x.cols; ++c) t.col_ptr[c + 1] += t.col_ptr[c];
  t.row_idx.resize(x.nnz());
  t.src.resize(x.nnz());
  // Write cursors, one per column, begin at the column starts. They are a copy because col_ptr
  // itself must stay intact for readers of the index.
  std::vector<std::uint64_t> next(t.col_ptr.begin(), t.col_ptr.end() - 1);
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (polls) polls->spend(4 * (x.row_ptr[i + 1] - x.row_ptr[i]) + 1);
    for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) {
      // Rows are visited in ascending order and each cursor only moves forward, which is what
      // keeps the row indices ascending inside every column.
      const std::uint64_t pos = next[x.col_idx[e]]++;
      t.row_idx[pos] = i;
      t.src[pos] = e;
    }
  }
  return t;
}

// Counts without building anything, so the arrays can be reserved at their exact size. The initial
// marker is the largest 64-bit value, which no document index reaches, so words of document 0 are
// counted too. With V = 6, documents {2, 2, 5} and {2} give 3 entries.
std::uint64_t count_matrix_entries(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size,
                                   PollBudget* polls) {
  // The last document that counted each word, so a document counts a word once.
  std::vector<std::uint64_t> seen(vocab_size, std::numeric_limits<std::uint64_t>::max());
  std::uint64_t entries = 0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    if (polls) polls->spend(docs[d].size() + 1);
    for (std::uint32_t id : docs[d])
      if (id < vocab_size && seen[id] != d) {
        seen[id] = d;
        ++entries;
      }
  }
  return entries;
}

CsrMatrix count_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size,
                       PollBudget* polls) {
  CsrMatrix x;
  x.rows = docs.size();
  x.cols = vocab_size;
  x.row_ptr.reserve(docs.size() + 1);
  const std::uint64_t entries = count_matrix_entries(docs, vocab_size, polls);
  x.col_idx.reserve(entries);
  x.values.reserve(entries);
  // Holds one running count per word and is all zeros between documents. Only the touched words
  // are reset after each row, so a short document does not pay for the whole vocabulary.
  std::vector<double> scratch(vocab_size, 0.0);
  std::vector<std::uint32_t> touched;
  for (const auto& doc : docs) {
    if (polls) polls->spend(4 * doc.size() + 1);
    for (std::uint32_t id : doc) {
      if (id >= vocab_size) continue;
      // A zero count means the word is new to this document, so touched receives each id once.
      // Document {3, 1, 3} gives touched {3, 1}, which is sorted to {1, 3} with counts 1 and 2.
      if (scratch[id] == 0.0) touched.push_back(id);
      scratch[id] += 1.0;
    }
    // Short lists use an insertion sort in place. The ids are distinct, so both branches give the
    // same order.
    if (touched.size() <= 20) {
      for (std::size_t i = 1; i < touched.size(); ++i) {
        const std::uint32_t v = touched[i];
        std::size_t j = i;
        for (; j > 0 && touched[j - 1] > v; --j) touched[j] = touched[j - 1];
        touched[j] = v;
      }
    } else {
      std::sort(touched.begin(), touched.end());
    }
    for (std::uint32_t id : touched) {
      x.col_idx.push_back(id);
      x.values.push_back(scratch[id]);
      scratch[id] = 0.0;
    }
    // An empty document still adds an end offset, equal to the previous one, so row_ptr keeps rows
    // + 1 entries.
    x.row_ptr.push_back(x.col_idx.size());
    touched.clear();
  }
  return x;
}

CsrMatrix tfidf_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size,
                       PollBudget* polls) {
  CsrMatrix x = count_matrix(docs, vocab_size, polls);
  std::vector<double> df(vocab_size, 0.0);
  // A row stores each of its words once, so counting column indices gives the number of documents
  // that contain the word, not its total occurrences.
  for (std::uint64_t c : x.col_idx) df[c] += 1.0;
  const double d1 = static_cast<double>(x.rows) + 1.0;
  std::vector<double> idf(vocab_size);
  // Adding 1 to df keeps the divisor above zero for a word that occurs nowhere. With 3 documents,
  // a word found in one gets ln(4 / 2) + 1, about 1.69, and a word found in all gets 1.
  for (std::size_t v = 0; v < vocab_size; ++v) idf[v] = std::log(d1 / (df[v] + 1.0)) + 1.0;
  if (polls) polls->spend(2 * x.nnz());
  for (std::size_t e = 0; e < x.nnz(); ++e) x.values[e] *= idf[x.col_idx[e]];
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (polls) polls->spend(2 * (x.row_ptr[i + 1] - x.row_ptr[i]) + 1);
    double s = 0.0;
    for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) s += x.values[e] * x.values[e];
    // A row without entries has s = 0 and is skipped, which avoids dividing by zero.
    if (s > 0.0) {
      const double norm = std::sqrt(s);
      for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) x.values[e] /= norm;
    }
  }
  return x;
}

Matrix csr_matmul(const CsrMatrix& x, const Matrix& b, int threads) {
  ensure(x.cols == b.rows, "csr_matmul: inner dimensions differ");
  ensure(b.cols >= 1, "csr_matmul: result needs at least one column");
  const std::size_t p = b.cols;
  Matrix out(x.rows, p);
  threads = thread_request(threads, multiply_adds(x.nnz()), p);
  for_ranges(x.rows, static_cast<std::size_t>(resolve_num_threads(threads)) * 8, threads,
             [&](std::size_t r0, std::size_t r1) { csr_rows_kernel(x, b, out, r0, r1); });
  return out;
}

namespace {

// X's values in the order of `xt`: `kept` when the caller holds them, else built into `local`.
std::span<const double> kept_or_built_column_values(const CsrMatrix& x, const CsrTranspose& xt,
                                                    std::span<const double> kept, std::vector<double>& local,
                                                    int threads) {
  // Only the length is checked, so the caller must make sure that kept values follow the order of
  // this xt. Otherwise the returned span points into local, which has to outlive the product that
  // reads it.
  if (kept.size() == x.nnz()) return kept;
  local = column_order_values(x, xt, threads);
  return local;
}

}  // namespace

Matrix csr_transpose_matmul(const CsrMatrix& x, const Matrix& b, int threads, const CsrTranspose* xt,
                                 std::span<const double> column_values) {
  ensure(x.rows == b.rows, "csr_transpose_matmul: inner dimensions differ");
  CsrTranspose local;
  // Without a caller's index one is built for this call alone. Callers that multiply by the same
  // pattern repeatedly save that pass by keeping their own.
  if (!xt) {
    local = transpose_pattern(x);
    xt = &local;
  }
  Matrix out(x.cols, b.cols);
  if (b.cols == 0) return out;
  std::vector<double> local_values;
  column_values = kept_or_built_column_values(x, *xt, column_values, local_values, threads);
  transposed_product(*xt, column_values, b, out, false, threads);
  return out;
}

Matrix dense_t_csr_matmul(const Matrix& a, const CsrMatrix& x, int threads, const CsrTranspose* xt,
                               std::span<const double> column_values) {
  ensure(a.rows == x.rows, "dense_t_csr_matmul: inner dimensions differ");
  CsrTranspose local;
  if (!xt) {
    local = transpose_pattern(x);
    xt = &local;
  }
  const std::size_t q = a.cols;
  // With no columns in A there is nothing to sum, and the result is an empty matrix that still has
  // X's column count.
  if (q == 0) return Matrix(0, x.cols);
  // Computed as (X^T A) rows, one per column of X, then transposed.
  Matrix t(x.cols, q);
  std::vector<double> local_values;
  column_values = kept_or_built_column_values(x, *xt, column_values, local_values, threads);
  transposed_product(*xt, column_values, a, t, true, threads);
  return transpose(t, threads);
}

Matrix csr_matmul_t(const CsrMatrix& x, const Matrix& b, int threads) {
  ensure(x.cols == b.cols, "csr_matmul_t: inner dimensions differ");
  ensure(b.rows >= 1, "csr_matmul_t: result needs at least one column");
  // Transposing B first lets the row kernel do the work: each entry then adds a contiguous row of
  // the transposed matrix instead of striding down a column of B.
  return csr_matmul(x, transpose(b, threads), threads);
}

std::vector<std::vector<double>> matrix_to_rows(const Matrix& m) {
  std::vector<std::vector<double>> rows(m.rows);
  for (std::size_t i = 0; i < m.rows; ++i) rows[i].assign(m.data.begin() + i * m.cols, m.data.begin() + (i + 1) * m.cols);
  return rows;
}

}  // namespace merova
