#include "models/factorisation/matrices.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

namespace {

// y[i] += a * x[i]: every y entry is its own sum, so vectorising keeps each one's order.
inline void axpy(double* __restrict y, const double* __restrict x, double a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// y[i] += x * a[i] where a[i] != 0 (an exact zero multiplier contributes nothing). For a
// finite x the skipped terms are x * 0 = +-0, and adding +-0 leaves every partial sum as it
// is (a sum started at +0 is never -0), so the plain product gives the same bits and
// vectorises; only an infinite or NaN x needs the explicit skip.
inline void axpy_skip_zero(double* __restrict y, const double* __restrict a, double x, std::size_t n) {
  if (std::isfinite(x)) {
    axpy(y, a, x, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != 0.0) y[i] += x * a[i];
}

// Runs body(begin, end) over `parts` contiguous ranges of [0, n) on the pool.
template <class Body>
void for_ranges(std::size_t n, std::size_t parts, int threads, Body&& body) {
  if (n == 0) return;
  parts = std::clamp<std::size_t>(parts, 1, n);
  parallel_for(
      parts, [&](std::size_t p) { body(even_range_begin(n, parts, p), even_range_begin(n, parts, p + 1)); },
      threads);
}

// Runs body(begin, end) over `parts` contiguous ranges of [0, n) holding about equal shares of
// the work, item i costing ptr[i + 1] - ptr[i] + extra (ptr: n + 1 offsets, as a CSR row
// index): the columns of a document-term matrix differ in length by orders of magnitude.
template <class Body>
void for_work_ranges(const std::uint64_t* ptr, std::size_t n, std::size_t extra, std::size_t parts, int threads,
                     Body&& body) {
  if (n == 0) return;
  parts = std::clamp<std::size_t>(parts, 1, n);
  const double total = static_cast<double>(ptr[n] - ptr[0]) + static_cast<double>(n) * static_cast<double>(extra);
  auto work_before = [&](std::size_t i) {
    return static_cast<double>(ptr[i] - ptr[0]) + static_cast<double>(i) * static_cast<double>(extra);
  };
  std::vector<std::size_t> cut(parts + 1, n);
  cut[0] = 0;
  for (std::size_t p = 1; p < parts; ++p) {
    const double share = total * static_cast<double>(p) / static_cast<double>(parts);
    std::size_t lo = cut[p - 1], hi = n;  // the first i >= lo whose work before it reaches the share
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (work_before(mid) < share)
        lo = mid + 1;
      else
        hi = mid;
    }
    cut[p] = lo;
  }
  parallel_for(
      parts, [&](std::size_t p) { body(cut[p], cut[p + 1]); }, threads);
}

std::size_t team(int threads) { return static_cast<std::size_t>(resolve_num_threads(threads)); }

// The team request for a product of a x b x c multiply-adds (1 when it is too small to share).
int work_threads(int threads, std::size_t a, std::size_t b = 1, std::size_t c = 1) {
  const double work = static_cast<double>(a) * static_cast<double>(b) * static_cast<double>(c);
  return static_cast<int>(threads_for_work(threads, work));
}

constexpr std::size_t kColumnBlock = 1024;

// The kernels below are cloned for wider vector units. Each vector lane is one output element
// summed in its fixed order, and no multiply-add is fused (-ffp-contract=off), so every clone
// gives the same bits as the plain one.
#define MEROVA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// Output rows [r0, r1), columns [c0, c1) of A B: row i += A[i, k] * B[k, :], k ascending.
MEROVA_VECTOR_CLONES void dense_rows_kernel(const DenseMatrix& a, const DenseMatrix& b, DenseMatrix& out,
                                            std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
  const std::size_t q = a.cols, p = b.cols;
  for (std::size_t i = r0; i < r1; ++i) {
    double* o = out.data.data() + i * p + c0;
    const double* ai = a.data.data() + i * q;
    for (std::size_t k = 0; k < q; ++k) {
      const double v = ai[k];
      if (v != 0.0) axpy(o, b.data.data() + k * p + c0, v, c1 - c0);
    }
  }
}

// out (n x p) rows += A[i, k] * B[k, :] over k ascending, A's exact zeros skipped.
void dense_matmul_into(const DenseMatrix& a, const DenseMatrix& b, DenseMatrix& out, int threads) {
  const std::size_t n = a.rows, q = a.cols, p = b.cols;
  const std::size_t blocks = (p + kColumnBlock - 1) / kColumnBlock;
  const std::size_t row_parts = std::max<std::size_t>(1, std::min(n, team(threads) * 8 / blocks + 1));
  const std::size_t jobs = row_parts * blocks;
  threads = work_threads(threads, n, q, p);
  parallel_for(
      jobs,
      [&](std::size_t job) {
        const std::size_t rp = job / blocks, cb = job % blocks;
        const std::size_t c0 = cb * kColumnBlock;
        dense_rows_kernel(a, b, out, even_range_begin(n, row_parts, rp), even_range_begin(n, row_parts, rp + 1), c0,
                          std::min(p, c0 + kColumnBlock));
      },
      threads);
}

// Rows [r0, r1) of A BT: row i += A[i, k] * BT[k, :], k ascending (with `upper`, only the
// columns j >= i of a square result).
MEROVA_VECTOR_CLONES void transposed_rows_kernel(const DenseMatrix& a, const DenseMatrix& bt, DenseMatrix& out,
                                                 std::size_t r0, std::size_t r1, bool upper) {
  const std::size_t q = a.cols, p = bt.cols;
  for (std::size_t k = 0; k < q; ++k) {
    const double* bk = bt.data.data() + k * p;
    for (std::size_t i = r0; i < r1; ++i) {
      const std::size_t j0 = upper ? i : 0;
      axpy(out.data.data() + i * p + j0, bk + j0, a.data[i * q + k], p - j0);
    }
  }
}

bool all_finite(const DenseMatrix& a) {
  for (double v : a.data)
    if (!std::isfinite(v)) return false;
  return true;
}

// Copies the upper triangle of a square matrix onto the lower one.
void mirror_upper(DenseMatrix& m) {
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = i + 1; j < m.cols; ++j) m.data[j * m.cols + i] = m.data[i * m.cols + j];
}

// out (n x p) entry (i, j) = sum over k ascending of A[i, k] * BT[k, j] (BT is q x p). With
// `upper` only the entries j >= i are computed (the caller mirrors them).
void matmul_by_transposed(const DenseMatrix& a, const DenseMatrix& bt, DenseMatrix& out, int threads,
                          bool upper = false) {
  const std::size_t n = a.rows, q = a.cols, p = bt.cols;
  constexpr std::size_t kRowBlock = 8;
  const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  threads = work_threads(threads, n, q, p);
  parallel_for(
      blocks,
      [&](std::size_t blk) {
        const std::size_t r0 = blk * kRowBlock;
        transposed_rows_kernel(a, bt, out, r0, std::min(n, r0 + kRowBlock), upper);
      },
      threads);
}

// X's values in column order, so the transposed products read them sequentially.
}  // namespace

std::vector<double> column_order_values(const CsrMatrix& x, const CsrTranspose& xt, int threads) {
  std::vector<double> v(x.nnz());
  threads = work_threads(threads, x.nnz());
  for_ranges(x.nnz(), team(threads) * 4, threads, [&](std::size_t e0, std::size_t e1) {
    for (std::size_t e = e0; e < e1; ++e) v[e] = x.values[xt.src[e]];
  });
  return v;
}

namespace {

// y[i] = (((y[i] + a0 x0[i]) + a1 x1[i]) + a2 x2[i]) + a3 x3[i]: four axpy calls in one pass,
// each y entry receiving the same additions in the same order.
inline void axpy4(double* __restrict y, const double* __restrict x0, const double* __restrict x1,
                  const double* __restrict x2, const double* __restrict x3, const double* a, std::size_t n) {
  const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  for (std::size_t i = 0; i < n; ++i) y[i] = (((y[i] + a0 * x0[i]) + a1 * x1[i]) + a2 * x2[i]) + a3 * x3[i];
}

// o += vals[e] * base[idx[e], :] (rows of width q) for e in [e0, e1) in order, with base's exact
// zeros skipped when `skip_zero`; the row four entries ahead is prefetched. Four entries go in
// one pass over `o` where no skip can apply (their values are finite, or nothing is skipped).
inline void sparse_line_axpy(double* o, const std::uint64_t* idx, const double* vals, std::uint64_t e0,
                             std::uint64_t e1, const double* base, std::size_t q, bool skip_zero) {
  std::uint64_t e = e0;
  for (; e + 4 <= e1; e += 4) {
    for (std::uint64_t f = e + 4; f < std::min(e + 8, e1); ++f) __builtin_prefetch(base + idx[f] * q);
    const double* v = vals + e;
    if (!skip_zero ||
        (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]))) {
      axpy4(o, base + idx[e] * q, base + idx[e + 1] * q, base + idx[e + 2] * q, base + idx[e + 3] * q, v, q);
    } else {
      for (std::uint64_t f = e; f < e + 4; ++f) axpy_skip_zero(o, base + idx[f] * q, vals[f], q);
    }
  }
  for (; e < e1; ++e) {
    if (skip_zero)
      axpy_skip_zero(o, base + idx[e] * q, vals[e], q);
    else
      axpy(o, base + idx[e] * q, vals[e], q);
  }
}

// Rows [c0, c1) of X^T A: row c = sum over the entries (i, x) of column c, rows ascending, of
// x * A[i, :] (with A's exact zeros skipped when `skip_zero`).
MEROVA_VECTOR_CLONES void transposed_product_kernel(const CsrTranspose& xt, const double* vals, const DenseMatrix& a,
                                                    DenseMatrix& out, bool skip_zero, std::size_t c0,
                                                    std::size_t c1) {
  for (std::size_t c = c0; c < c1; ++c)
    sparse_line_axpy(out.data.data() + c * a.cols, xt.row_idx.data(), vals, xt.col_ptr[c], xt.col_ptr[c + 1],
                     a.data.data(), a.cols, skip_zero);
}

// out row c (c over X's columns) = X^T A row c, in the kernel's order; `vals` are X's values in
// column order.
void transposed_product(const CsrTranspose& xt, std::span<const double> vals, const DenseMatrix& a,
                        DenseMatrix& out, bool skip_zero, int threads) {
  const std::size_t q = a.cols;
  threads = work_threads(threads, xt.row_idx.size(), q);
  for_work_ranges(xt.col_ptr.data(), xt.cols, 1, team(threads) * 8, threads, [&](std::size_t c0, std::size_t c1) {
    transposed_product_kernel(xt, vals.data(), a, out, skip_zero, c0, c1);
  });
}

// Rows [r0, r1) of X B: row r += x * B[j, :] over the row's entries in stored order.
MEROVA_VECTOR_CLONES void csr_rows_kernel(const CsrMatrix& x, const DenseMatrix& b, DenseMatrix& out, std::size_t r0,
                                          std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r)
    sparse_line_axpy(out.data.data() + r * b.cols, x.col_idx.data(), x.values.data(), x.row_ptr[r], x.row_ptr[r + 1],
                     b.data.data(), b.cols, false);
}

// Output rows [i0, i1) of A^T B: row i += A[u, i] * B[u, :] over u ascending, A's zeros skipped.
MEROVA_VECTOR_CLONES void gram_rows_kernel(const DenseMatrix& a, const DenseMatrix& b, DenseMatrix& out,
                                           std::size_t i0, std::size_t i1) {
  const std::size_t n = a.rows, q = a.cols, p = b.cols;
  for (std::size_t u = 0; u < n; ++u) {
    const double* au = a.data.data() + u * q;
    const double* bu = b.data.data() + u * p;
    for (std::size_t i = i0; i < i1; ++i) {
      const double v = au[i];
      if (v != 0.0) axpy(out.data.data() + i * p, bu, v, p);
    }
  }
}

// The dot products of one row's entries from `e`: out[e] = W[r, :] . HT[col(e), :] over k
// ascending, eight independent sums at a time.
inline void row_entries_portable(const CsrMatrix& x, const double* wr, const DenseMatrix& ht, double* out,
                                 std::uint64_t e, std::uint64_t end) {
  const std::size_t k = ht.cols;
  constexpr std::size_t kWide = 8;
  for (; e + kWide <= end; e += kWide) {
    const double* h[kWide];
    for (std::size_t l = 0; l < kWide; ++l) h[l] = ht.data.data() + x.col_idx[e + l] * k;
    double s[kWide] = {};
    for (std::size_t j = 0; j < k; ++j) {
      const double v = wr[j];
      for (std::size_t l = 0; l < kWide; ++l) s[l] += v * h[l][j];
    }
    for (std::size_t l = 0; l < kWide; ++l) out[e + l] = s[l];
  }
  for (; e < end; ++e) {
    const double* h0 = ht.data.data() + x.col_idx[e] * k;
    double s0 = 0.0;
    for (std::size_t j = 0; j < k; ++j) s0 += wr[j] * h0[j];
    out[e] = s0;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MEROVA_ENTRIES_AVX512 1
// GCC 12 reports its own intrinsics' undefined-vector placeholders as (maybe) uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// q[j] = lane j of every p[l] (an 8 x 8 transpose of doubles).
__attribute__((target("avx512f"))) inline void transpose8(const __m512d p[8], __m512d q[8]) {
  __m512d t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm512_unpacklo_pd(p[2 * i], p[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_pd(p[2 * i], p[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    const int b = 4 * h;
    u[b] = _mm512_shuffle_f64x2(t[b], t[b + 2], 0x88);
    u[b + 1] = _mm512_shuffle_f64x2(t[b], t[b + 2], 0xDD);
    u[b + 2] = _mm512_shuffle_f64x2(t[b + 1], t[b + 3], 0x88);
    u[b + 3] = _mm512_shuffle_f64x2(t[b + 1], t[b + 3], 0xDD);
  }
  q[0] = _mm512_shuffle_f64x2(u[0], u[4], 0x88);
  q[4] = _mm512_shuffle_f64x2(u[0], u[4], 0xDD);
  q[2] = _mm512_shuffle_f64x2(u[1], u[5], 0x88);
  q[6] = _mm512_shuffle_f64x2(u[1], u[5], 0xDD);
  q[1] = _mm512_shuffle_f64x2(u[2], u[6], 0x88);
  q[5] = _mm512_shuffle_f64x2(u[2], u[6], 0xDD);
  q[3] = _mm512_shuffle_f64x2(u[3], u[7], 0x88);
  q[7] = _mm512_shuffle_f64x2(u[3], u[7], 0xDD);
}

// The same dot products eight entries at a time on a block-transposed tile: the products
// W[r, j] * HT[col, j] of eight entries are formed eight k at a time along each HT row, the 8 x 8
// block is transposed so each vector holds one k for the eight entries, and the vectors are
// added in k order: every entry is the same sum of the same products in the same order (no
// multiply-add is fused).
__attribute__((target("avx512f"))) void row_entries_avx512(const CsrMatrix& x, const double* wr,
                                                           const DenseMatrix& ht, double* out, std::uint64_t e,
                                                           std::uint64_t end) {
  const std::size_t k = ht.cols;
  const std::size_t full = k / 8 * 8;
  const __mmask8 tail = static_cast<__mmask8>((1u << (k - full)) - 1u);
  for (; e + 8 <= end; e += 8) {
    const double* h[8];
    for (int l = 0; l < 8; ++l) h[l] = ht.data.data() + x.col_idx[e + l] * k;
    __m512d s = _mm512_setzero_pd();
    __m512d p[8], q[8];
    for (std::size_t j = 0; j < full; j += 8) {
      const __m512d wv = _mm512_loadu_pd(wr + j);
      for (int l = 0; l < 8; ++l) p[l] = _mm512_mul_pd(wv, _mm512_loadu_pd(h[l] + j));
      transpose8(p, q);
      for (int jj = 0; jj < 8; ++jj) s = _mm512_add_pd(s, q[jj]);
    }
    if (tail) {
      const __m512d wv = _mm512_maskz_loadu_pd(tail, wr + full);
      for (int l = 0; l < 8; ++l) p[l] = _mm512_mul_pd(wv, _mm512_maskz_loadu_pd(tail, h[l] + full));
      transpose8(p, q);
      for (std::size_t jj = 0; jj < k - full; ++jj) s = _mm512_add_pd(s, q[jj]);
    }
    _mm512_storeu_pd(out + e, s);
  }
  row_entries_portable(x, wr, ht, out, e, end);
}

bool entries_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}
#pragma GCC diagnostic pop
#endif

// The dot products of one row's entries: out[e] = W[r, :] . HT[col(e), :] over k ascending.
inline void row_entries(const CsrMatrix& x, const double* wr, const DenseMatrix& ht, double* out, std::size_t r) {
#ifdef MEROVA_ENTRIES_AVX512
  if (entries_avx512()) {
    row_entries_avx512(x, wr, ht, out, x.row_ptr[r], x.row_ptr[r + 1]);
    return;
  }
#endif
  row_entries_portable(x, wr, ht, out, x.row_ptr[r], x.row_ptr[r + 1]);
}

// One tile of A^T A: entries (i0 + ii, j0 + jj) for ii < R, jj < C, summed over the rows u of
// [u0, u1) in ascending order onto what `out` holds; the tile's sums stay in registers. Inlined
// into the cloned kernel, so it is built for the clone's vector unit.
template <std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void gram_tile(const DenseMatrix& a, DenseMatrix& out, std::size_t u0,
                                             std::size_t u1, std::size_t i0, std::size_t j0) {
  const std::size_t q = a.cols;
  double acc[R][C];
  for (std::size_t ii = 0; ii < R; ++ii)
    for (std::size_t jj = 0; jj < C; ++jj) acc[ii][jj] = out.data[(i0 + ii) * q + j0 + jj];
  for (std::size_t u = u0; u < u1; ++u) {
    const double* ai = a.data.data() + u * q + i0;
    const double* bj = a.data.data() + u * q + j0;
    for (std::size_t ii = 0; ii < R; ++ii)
      for (std::size_t jj = 0; jj < C; ++jj) acc[ii][jj] += ai[ii] * bj[jj];
  }
  for (std::size_t ii = 0; ii < R; ++ii)
    for (std::size_t jj = 0; jj < C; ++jj) out.data[(i0 + ii) * q + j0 + jj] = acc[ii][jj];
}

// A tile of the upper triangle of a Gram matrix: `rows` (4 or 1) rows from `i`, `cols` (8, 4 or
// 1) columns from `j`.
struct GramTile {
  std::size_t i, j, rows, cols;
};

// The tiles covering the upper triangle of a q x q Gram matrix: rows in blocks of 4 (then single
// rows), each block's columns from its first row rounded down to a multiple of 8, in widths 8, 4
// and 1. Every entry (i, j >= i) lies in exactly one tile; some below the diagonal are covered too.
std::vector<GramTile> gram_upper_tiles(std::size_t q) {
  std::vector<GramTile> tiles;
  for (std::size_t i = 0; i < q;) {
    const std::size_t r = i + 4 <= q ? 4 : 1;
    for (std::size_t j = i / 8 * 8; j < q;) {
      const std::size_t c = j + 8 <= q ? 8 : j + 4 <= q ? 4 : 1;
      tiles.push_back({i, j, r, c});
      j += c;
    }
    i += r;
  }
  return tiles;
}

template <std::size_t R>
[[gnu::always_inline]] inline void gram_tile_of(const DenseMatrix& a, DenseMatrix& out, std::size_t u0,
                                                std::size_t u1, const GramTile& t) {
  if (t.cols == 8)
    gram_tile<R, 8>(a, out, u0, u1, t.i, t.j);
  else if (t.cols == 4)
    gram_tile<R, 4>(a, out, u0, u1, t.i, t.j);
  else
    gram_tile<R, 1>(a, out, u0, u1, t.i, t.j);
}

// Runs chunk(u0, u1) over the rows of A in chunks that stay in cache while every tile passes over them.
template <class Chunk>
[[gnu::always_inline]] inline void gram_row_chunks(std::size_t n, const Chunk& chunk) {
  constexpr std::size_t kChunk = 512;
  for (std::size_t u0 = 0; u0 < n; u0 += kChunk) chunk(u0, std::min(n, u0 + kChunk));
}

// Runs tile(u0, u1, t) for the tiles [t0, t1) chunk by chunk.
template <class Tile>
[[gnu::always_inline]] inline void gram_tile_chunks(std::size_t n, const GramTile* t0, const GramTile* t1,
                                                    const Tile& tile) {
  gram_row_chunks(n, [&](std::size_t u0, std::size_t u1) {
    for (const GramTile* t = t0; t < t1; ++t) tile(u0, u1, *t);
  });
}

struct GramTilePortable {
  const DenseMatrix& a;
  DenseMatrix& out;
  [[gnu::always_inline]] void operator()(std::size_t u0, std::size_t u1, const GramTile& t) const {
    if (t.rows == 4)
      gram_tile_of<4>(a, out, u0, u1, t);
    else
      gram_tile_of<1>(a, out, u0, u1, t);
  }
};

// The tiles [t0, t1) of the upper triangle of A^T A for a finite A: entries (i, j), j >= i,
// each summed over u ascending as gram_rows_kernel does (its skipped zeros add +-0, which
// leaves a sum begun at +0 as it is). Entries below the diagonal are later overwritten by the
// mirror.
MEROVA_VECTOR_CLONES void gram_tiles_kernel(const DenseMatrix& a, DenseMatrix& out, const GramTile* t0,
                                            const GramTile* t1) {
  gram_tile_chunks(a.rows, t0, t1, GramTilePortable{a, out});
}

// Entries of rows [r0, r1): (W H)[r, j] = W[r, :] . HT[j, :], summed over k ascending.
MEROVA_VECTOR_CLONES void entries_kernel(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& ht,
                                         double* out, std::size_t r0, std::size_t r1) {
  for (std::size_t r = r0; r < r1; ++r) row_entries(x, w.data.data() + r * w.cols, ht, out, r);
}

// out[i] = (num[i] / (den[i] + 1e-10)) * a[i]: the multiplicative update of one row.
// Returns whether every new value is finite.
inline bool update_line(double* __restrict a, const double* __restrict num, const double* __restrict den,
                        std::size_t n) {
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = (num[i] / (den[i] + 1e-10)) * a[i];
    finite &= std::isfinite(a[i]);
  }
  return finite;
}

// Rows [r0, r1) of the fused W step: for each row, (X HT)[r, :] and (W G)[r, :] in the orders
// of csr_matmul and dense_matmul, the update, then (W H) at the row's entries and the row's
// sum of x * (W H) in stored order.
MEROVA_VECTOR_CLONES void frobenius_w_kernel(const CsrMatrix& x, const DenseMatrix& ht, const DenseMatrix& gram_h,
                                             DenseMatrix& w, double* wh, double* cross, std::size_t r0,
                                             std::size_t r1, std::atomic<bool>& finite) {
  const std::size_t k = w.cols;
  bool ok = true;
  std::vector<double> num(k), den(k);
  for (std::size_t r = r0; r < r1; ++r) {
    double* wr = w.data.data() + r * k;
    std::fill(num.begin(), num.end(), 0.0);
    std::fill(den.begin(), den.end(), 0.0);
    sparse_line_axpy(num.data(), x.col_idx.data(), x.values.data(), x.row_ptr[r], x.row_ptr[r + 1], ht.data.data(),
                     k, false);
    for (std::size_t j = 0; j < k; ++j)
      if (wr[j] != 0.0) axpy(den.data(), gram_h.data.data() + j * k, wr[j], k);
    ok &= update_line(wr, num.data(), den.data(), k);
    row_entries(x, wr, ht, wh, r);
    double p = 0.0;
    for (std::uint64_t e = x.row_ptr[r]; e < x.row_ptr[r + 1]; ++e) p += x.values[e] * wh[e];
    cross[r] = p;
  }
  if (!ok) finite.store(false, std::memory_order_relaxed);
}

// Rows [c0, c1) of the fused H step on HT: for each column c of X, (X^T W)[c, :] in the order
// of dense_t_csr_matmul and (G H)[:, c] in the order of dense_matmul (G's exact zeros skipped;
// `gram_t` is G transposed), then the update of HT's row c.
MEROVA_VECTOR_CLONES void frobenius_h_kernel(const CsrTranspose& xt, const double* vals, const DenseMatrix& w,
                                             const DenseMatrix& gram_t, DenseMatrix& ht, std::size_t c0,
                                             std::size_t c1, std::atomic<bool>& finite) {
  const std::size_t k = w.cols;
  bool ok = true;
  std::vector<double> num(k), den(k);
  for (std::size_t c = c0; c < c1; ++c) {
    double* hc = ht.data.data() + c * k;
    std::fill(num.begin(), num.end(), 0.0);
    std::fill(den.begin(), den.end(), 0.0);
    sparse_line_axpy(num.data(), xt.row_idx.data(), vals, xt.col_ptr[c], xt.col_ptr[c + 1], w.data.data(), k, true);
    for (std::size_t j = 0; j < k; ++j) axpy_skip_zero(den.data(), gram_t.data.data() + j * k, hc[j], k);
    ok &= update_line(hc, num.data(), den.data(), k);
  }
  if (!ok) finite.store(false, std::memory_order_relaxed);
}

#ifdef MEROVA_ENTRIES_AVX512
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Vector v of a K-long row held in NV vectors of eight (the last one masked to K's remainder).
template <int NV>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512d load_part(const double* p, int v,
                                                                                  __mmask8 last) {
  return v + 1 < NV ? _mm512_loadu_pd(p + 8 * v) : _mm512_maskz_loadu_pd(last, p + 8 * v);
}

// y + m * b in the lanes where b != 0 (NaN included): the y[i] += m * b[i] of axpy_skip_zero.
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512d add_skip_zero(__m512d y, __m512d m,
                                                                                      __m512d b) {
  const __mmask8 nz = _mm512_cmp_pd_mask(b, _mm512_setzero_pd(), _CMP_NEQ_UQ);
  return _mm512_mask_add_pd(y, nz, y, _mm512_mul_pd(m, b));
}

// The multiplicative update of a row slice held in NV vectors: dst = (num / (den + 1e-10)) * src
// (dst may be src); returns whether the new values are finite.
template <int NV>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline bool update_parts(double* dst, const double* src,
                                                                                  const __m512d* num,
                                                                                  const __m512d* den,
                                                                                  __mmask8 last) {
  const __m512d eps = _mm512_set1_pd(1e-10);
  bool ok = true;
  for (int v = 0; v < NV; ++v) {
    const __m512d nw =
        _mm512_mul_pd(_mm512_div_pd(num[v], _mm512_add_pd(den[v], eps)), load_part<NV>(src, v, last));
    const __mmask8 live = v + 1 < NV ? static_cast<__mmask8>(0xFF) : last;
    _mm512_mask_storeu_pd(dst + 8 * v, live, nw);
    // x - x is 0 exactly when x is finite.
    ok &= (_mm512_cmp_pd_mask(_mm512_sub_pd(nw, nw), _mm512_setzero_pd(), _CMP_EQ_OQ) & live) == live;
  }
  return ok;
}

// num = the sum over the entries e in [e0, e1), in order, of vals[e] * base[idx[e] * k + (0 ..
// width - 1)] (a slice of rows of stride k held in NV vectors), with base's exact zeros skipped
// when SkipZero (as sparse_line_axpy); the slice four entries ahead is prefetched.
template <int NV, bool SkipZero>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void sparse_line_parts(
    __m512d* num, const std::uint64_t* idx, const double* vals, std::uint64_t e0, std::uint64_t e1,
    const double* base, std::size_t k, std::size_t width, __mmask8 last) {
  for (int v = 0; v < NV; ++v) num[v] = _mm512_setzero_pd();
  for (std::uint64_t e = e0; e < e1; ++e) {
    if (e + 4 < e1) {
      const double* ahead = base + idx[e + 4] * k;
      __builtin_prefetch(ahead);
      for (std::size_t off = 16; off + 1 < width; off += 16) __builtin_prefetch(ahead + off);
      __builtin_prefetch(ahead + width - 1);
    }
    const __m512d xv = _mm512_set1_pd(vals[e]);
    const double* row = base + idx[e] * k;
    for (int v = 0; v < NV; ++v) {
      const __m512d b = load_part<NV>(row, v, last);
      num[v] = SkipZero ? add_skip_zero(num[v], xv, b) : _mm512_add_pd(num[v], _mm512_mul_pd(xv, b));
    }
  }
}

// Widest slice of a row the fused steps hold in registers (vectors of eight).
constexpr int kSliceVectors = 8;
constexpr std::size_t kSliceWidth = 8 * kSliceVectors;

// The mask of the last of NV vectors covering `width` values.
inline __mmask8 last_mask(std::size_t width, int nv) {
  return static_cast<__mmask8>((1u << (width - 8 * static_cast<std::size_t>(nv - 1))) - 1u);
}

// Slice [s0, s0 + width) of one row's fused update (width <= 8 NV), its two products held in
// registers, each lane one output entry receiving the same products in the same order as the
// portable kernels. W step (HStep false): (X HT)[r, slice] over the row's entries in stored
// order and (W G)[r, slice] over G's rows ascending, W's exact zeros skipped. H step: (X^T
// W)[c, slice] and (G H)[slice, c] with the same exact zeros skipped as frobenius_h_kernel (a
// skipped term of a finite multiplier is +-0, which leaves a sum begun at +0 as it is, so
// skipping by the other factor's zeros alone gives the same bits). The updated slice goes to
// dst; the old row is only read.
template <bool HStep>
struct FusedSlice {
  const std::uint64_t* idx;  // X's entries: row-wise (W step) or column-wise (H step)
  const double* vals;
  const double* base;  // HT (W step) or W (H step)
  const double* g;     // G (W step) or G transposed (H step)
  std::size_t k;
  std::uint64_t e0 = 0, e1 = 0;  // the row's entries
  const double* row = nullptr;   // the row's old values
  template <int NV>
  [[gnu::always_inline]] __attribute__((target("avx512f"))) bool run(double* dst, std::size_t s0,
                                                                    std::size_t width) const {
    const __mmask8 last = last_mask(width, NV);
    __m512d num[NV], den[NV];
    for (int v = 0; v < NV; ++v) den[v] = _mm512_setzero_pd();
    sparse_line_parts<NV, HStep>(num, idx, vals, e0, e1, base + s0, k, width, last);
    for (std::size_t j = 0; j < k; ++j) {
      if (!HStep && row[j] == 0.0) continue;
      const __m512d a = _mm512_set1_pd(row[j]);
      for (int v = 0; v < NV; ++v) {
        const __m512d gv = load_part<NV>(g + j * k + s0, v, last);
        den[v] = HStep ? add_skip_zero(den[v], a, gv) : _mm512_add_pd(den[v], _mm512_mul_pd(a, gv));
      }
    }
    return update_parts<NV>(dst + s0, row + s0, num, den, last);
  }
};

// Updates row `a` (K values) by slices: with NV > 0 (K <= 8 NV) in place as one slice;
// with NV == 0 in slices of kSliceWidth written to `scratch` (every slice reads the old row),
// then copied back. `slice.run<nv>(dst, s0, width)` runs one slice.
template <int NV, class Slice>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline bool update_by_slices(double* a, double* scratch,
                                                                                      std::size_t k,
                                                                                      const Slice& slice) {
  if constexpr (NV > 0) {
    return slice.template run<NV>(a, 0, k);
  } else {
    bool ok = true;
    for (std::size_t s0 = 0; s0 < k; s0 += kSliceWidth) {
      const std::size_t width = std::min(kSliceWidth, k - s0);
      switch ((width + 7) / 8) {
        case 1: ok &= slice.template run<1>(scratch, s0, width); break;
        case 2: ok &= slice.template run<2>(scratch, s0, width); break;
        case 3: ok &= slice.template run<3>(scratch, s0, width); break;
        case 4: ok &= slice.template run<4>(scratch, s0, width); break;
        case 5: ok &= slice.template run<5>(scratch, s0, width); break;
        case 6: ok &= slice.template run<6>(scratch, s0, width); break;
        case 7: ok &= slice.template run<7>(scratch, s0, width); break;
        default: ok &= slice.template run<kSliceVectors>(scratch, s0, width); break;
      }
    }
    std::copy(scratch, scratch + k, a);
    return ok;
  }
}

// frobenius_w_kernel on AVX-512 with each row's slices in registers (NV: see update_by_slices),
// then (W H) at the row's entries and the row's sum of x * (W H) in stored order.
template <int NV>
__attribute__((target("avx512f"))) void frobenius_w_rows_avx512(const CsrMatrix& x, const DenseMatrix& ht,
                                                                const DenseMatrix& gram_h, DenseMatrix& w,
                                                                double* wh, double* cross, std::size_t r0,
                                                                std::size_t r1, std::atomic<bool>& finite) {
  const std::size_t k = w.cols;
  const double* hd = ht.data.data();
  const double* g = gram_h.data.data();
  std::vector<double> scratch(NV > 0 ? 0 : k);
  FusedSlice<false> slice{x.col_idx.data(), x.values.data(), hd, g, k};
  bool ok = true;
  for (std::size_t r = r0; r < r1; ++r) {
    double* wr = w.data.data() + r * k;
    const std::uint64_t e0 = x.row_ptr[r], e1 = x.row_ptr[r + 1];
    slice.e0 = e0;
    slice.e1 = e1;
    slice.row = wr;
    ok &= update_by_slices<NV>(wr, scratch.data(), k, slice);
    row_entries_avx512(x, wr, ht, wh, e0, e1);
    double p = 0.0;
    for (std::uint64_t e = e0; e < e1; ++e) p += x.values[e] * wh[e];
    cross[r] = p;
  }
  if (!ok) finite.store(false, std::memory_order_relaxed);
}

// frobenius_h_kernel on AVX-512 with each column's slices in registers.
template <int NV>
__attribute__((target("avx512f"))) void frobenius_h_cols_avx512(const CsrTranspose& xt, const double* vals,
                                                                const DenseMatrix& w, const DenseMatrix& gram_t,
                                                                DenseMatrix& ht, std::size_t c0, std::size_t c1,
                                                                std::atomic<bool>& finite) {
  const std::size_t k = w.cols;
  const double* wd = w.data.data();
  const double* g = gram_t.data.data();
  std::vector<double> scratch(NV > 0 ? 0 : k);
  FusedSlice<true> slice{xt.row_idx.data(), vals, wd, g, k};
  bool ok = true;
  for (std::size_t c = c0; c < c1; ++c) {
    slice.e0 = xt.col_ptr[c];
    slice.e1 = xt.col_ptr[c + 1];
    slice.row = ht.data.data() + c * k;
    ok &= update_by_slices<NV>(ht.data.data() + c * k, scratch.data(), k, slice);
  }
  if (!ok) finite.store(false, std::memory_order_relaxed);
}

// gram_tiles_kernel on AVX-512: each tile row's (up to eight) sums held in one register, every
// entry receiving the products A[u, i] * A[u, j] over u ascending as gram_tile adds them.
template <std::size_t R>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void gram_tile_avx512(
    const DenseMatrix& a, DenseMatrix& out, std::size_t u0, std::size_t u1, const GramTile& t) {
  const std::size_t q = a.cols;
  const __mmask8 live = static_cast<__mmask8>((1u << t.cols) - 1u);
  double* o = out.data.data() + t.i * q + t.j;
  __m512d acc[R];
  for (std::size_t ii = 0; ii < R; ++ii) acc[ii] = _mm512_maskz_loadu_pd(live, o + ii * q);
  const double* au = a.data.data() + u0 * q;
  for (std::size_t u = u0; u < u1; ++u, au += q) {
    const __m512d b = _mm512_maskz_loadu_pd(live, au + t.j);
    for (std::size_t ii = 0; ii < R; ++ii)
      acc[ii] = _mm512_add_pd(acc[ii], _mm512_mul_pd(_mm512_set1_pd(au[t.i + ii]), b));
  }
  for (std::size_t ii = 0; ii < R; ++ii) _mm512_mask_storeu_pd(o + ii * q, live, acc[ii]);
}

// Two four-row tiles side by side (the same rows i, columns t.j and s.j) in one pass over the
// rows of A: eight independent sums hide the latency of the additions that four leave exposed.
// Every entry still receives its products over u ascending, so the sums are gram_tile_avx512's.
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void gram_tile_pair_avx512(
    const DenseMatrix& a, DenseMatrix& out, std::size_t u0, std::size_t u1, const GramTile& t, const GramTile& s) {
  const std::size_t q = a.cols;
  const __mmask8 live_t = static_cast<__mmask8>((1u << t.cols) - 1u);
  const __mmask8 live_s = static_cast<__mmask8>((1u << s.cols) - 1u);
  double* ot = out.data.data() + t.i * q + t.j;
  double* os = out.data.data() + s.i * q + s.j;
  __m512d at[4], as[4];
  for (std::size_t ii = 0; ii < 4; ++ii) {
    at[ii] = _mm512_maskz_loadu_pd(live_t, ot + ii * q);
    as[ii] = _mm512_maskz_loadu_pd(live_s, os + ii * q);
  }
  const double* au = a.data.data() + u0 * q;
  for (std::size_t u = u0; u < u1; ++u, au += q) {
    const __m512d bt = _mm512_maskz_loadu_pd(live_t, au + t.j);
    const __m512d bs = _mm512_maskz_loadu_pd(live_s, au + s.j);
    for (std::size_t ii = 0; ii < 4; ++ii) {
      const __m512d x = _mm512_set1_pd(au[t.i + ii]);
      at[ii] = _mm512_add_pd(at[ii], _mm512_mul_pd(x, bt));
      as[ii] = _mm512_add_pd(as[ii], _mm512_mul_pd(x, bs));
    }
  }
  for (std::size_t ii = 0; ii < 4; ++ii) {
    _mm512_mask_storeu_pd(ot + ii * q, live_t, at[ii]);
    _mm512_mask_storeu_pd(os + ii * q, live_s, as[ii]);
  }
}

// Not inlined into the chunk loop (built for the baseline); one call per chunk and tile, or
// pair of neighbouring four-row tiles of the same rows.
__attribute__((target("avx512f"))) void gram_chunk_avx512(const DenseMatrix& a, DenseMatrix& out, std::size_t u0,
                                                          std::size_t u1, const GramTile* t0, const GramTile* t1) {
  for (const GramTile* t = t0; t < t1; ++t) {
    if (t->rows == 4 && t + 1 < t1 && t[1].rows == 4 && t[1].i == t->i) {
      gram_tile_pair_avx512(a, out, u0, u1, t[0], t[1]);
      ++t;
    } else if (t->rows == 4) {
      gram_tile_avx512<4>(a, out, u0, u1, *t);
    } else {
      gram_tile_avx512<1>(a, out, u0, u1, *t);
    }
  }
}

__attribute__((target("avx512f"))) void gram_tiles_avx512(const DenseMatrix& a, DenseMatrix& out, const GramTile* t0,
                                                          const GramTile* t1) {
  gram_row_chunks(a.rows, [&](std::size_t u0, std::size_t u1) { gram_chunk_avx512(a, out, u0, u1, t0, t1); });
}

#pragma GCC diagnostic pop
#endif

}  // namespace

CsrTranspose transpose_pattern(const CsrMatrix& x) {
  CsrTranspose t;
  t.rows = x.rows;
  t.cols = x.cols;
  t.col_ptr.assign(x.cols + 1, 0);
  for (std::uint64_t c : x.col_idx) ++t.col_ptr[c + 1];
  for (std::size_t c = 0; c < x.cols; ++c) t.col_ptr[c + 1] += t.col_ptr[c];
  t.row_idx.resize(x.nnz());
  t.src.resize(x.nnz());
  std::vector<std::uint64_t> next(t.col_ptr.begin(), t.col_ptr.end() - 1);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) {
      const std::uint64_t pos = next[x.col_idx[e]]++;
      t.row_idx[pos] = i;
      t.src[pos] = e;
    }
  }
  return t;
}

CsrMatrix count_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size) {
  CsrMatrix x;
  x.rows = docs.size();
  x.cols = vocab_size;
  x.row_ptr.reserve(docs.size() + 1);
  std::size_t tokens = 0;
  for (const auto& d : docs) tokens += d.size();
  x.col_idx.reserve(tokens);
  x.values.reserve(tokens);
  std::vector<double> scratch(vocab_size, 0.0);
  std::vector<std::uint32_t> touched;
  for (const auto& doc : docs) {
    for (std::uint32_t id : doc) {
      if (id >= vocab_size) continue;
      if (scratch[id] == 0.0) touched.push_back(id);
      scratch[id] += 1.0;
    }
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
    x.row_ptr.push_back(x.col_idx.size());
    touched.clear();
  }
  x.col_idx.shrink_to_fit();
  x.values.shrink_to_fit();
  return x;
}

CsrMatrix tfidf_matrix(const std::vector<std::vector<std::uint32_t>>& docs, std::size_t vocab_size) {
  CsrMatrix x = count_matrix(docs, vocab_size);
  std::vector<double> df(vocab_size, 0.0);
  for (std::uint64_t c : x.col_idx) df[c] += 1.0;
  const double d1 = static_cast<double>(x.rows) + 1.0;
  std::vector<double> idf(vocab_size);
  for (std::size_t v = 0; v < vocab_size; ++v) idf[v] = std::log(d1 / (df[v] + 1.0)) + 1.0;
  for (std::size_t e = 0; e < x.nnz(); ++e) x.values[e] *= idf[x.col_idx[e]];
  for (std::size_t i = 0; i < x.rows; ++i) {
    double s = 0.0;
    for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) s += x.values[e] * x.values[e];
    if (s > 0.0) {
      const double norm = std::sqrt(s);
      for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) x.values[e] /= norm;
    }
  }
  return x;
}

DenseMatrix transpose(const DenseMatrix& a, int threads) {
  DenseMatrix t(a.cols, a.rows);
  constexpr std::size_t kTile = 32;
  const std::size_t tiles = (a.rows + kTile - 1) / kTile;
  parallel_for(
      tiles,
      [&](std::size_t tile) {
        const std::size_t i0 = tile * kTile, i1 = std::min(a.rows, i0 + kTile);
        for (std::size_t j0 = 0; j0 < a.cols; j0 += kTile)
          for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j = j0; j < std::min(a.cols, j0 + kTile); ++j) t.data[j * a.rows + i] = a.data[i * a.cols + j];
      },
      work_threads(threads, a.size()), 4);
  return t;
}

DenseMatrix csr_matmul(const CsrMatrix& x, const DenseMatrix& b, int threads) {
  ensure(x.cols == b.rows, "csr_matmul: inner dimensions differ");
  ensure(b.cols >= 1, "csr_matmul: result needs at least one column");
  const std::size_t p = b.cols;
  DenseMatrix out(x.rows, p);
  threads = work_threads(threads, x.nnz(), p);
  for_ranges(x.rows, team(threads) * 8, threads,
             [&](std::size_t r0, std::size_t r1) { csr_rows_kernel(x, b, out, r0, r1); });
  return out;
}

namespace {

// X's values in the order of `xt`: `kept` when the caller holds them, else built into `local`.
std::span<const double> kept_or_built_column_values(const CsrMatrix& x, const CsrTranspose& xt,
                                                    std::span<const double> kept, std::vector<double>& local,
                                                    int threads) {
  if (kept.size() == x.nnz()) return kept;
  local = column_order_values(x, xt, threads);
  return local;
}

}  // namespace

DenseMatrix csr_transpose_matmul(const CsrMatrix& x, const DenseMatrix& b, int threads, const CsrTranspose* xt,
                                 std::span<const double> column_values) {
  ensure(x.rows == b.rows, "csr_transpose_matmul: inner dimensions differ");
  CsrTranspose local;
  if (!xt) {
    local = transpose_pattern(x);
    xt = &local;
  }
  DenseMatrix out(x.cols, b.cols);
  if (b.cols == 0) return out;
  std::vector<double> local_values;
  column_values = kept_or_built_column_values(x, *xt, column_values, local_values, threads);
  transposed_product(*xt, column_values, b, out, false, threads);
  return out;
}

DenseMatrix dense_t_csr_matmul(const DenseMatrix& a, const CsrMatrix& x, int threads, const CsrTranspose* xt,
                               std::span<const double> column_values) {
  ensure(a.rows == x.rows, "dense_t_csr_matmul: inner dimensions differ");
  CsrTranspose local;
  if (!xt) {
    local = transpose_pattern(x);
    xt = &local;
  }
  const std::size_t q = a.cols;
  if (q == 0) return DenseMatrix(0, x.cols);
  // Computed as (X^T A) rows, one per column of X, then transposed.
  DenseMatrix t(x.cols, q);
  std::vector<double> local_values;
  column_values = kept_or_built_column_values(x, *xt, column_values, local_values, threads);
  transposed_product(*xt, column_values, a, t, true, threads);
  return transpose(t, threads);
}

DenseMatrix csr_matmul_t(const CsrMatrix& x, const DenseMatrix& b, int threads) {
  ensure(x.cols == b.cols, "csr_matmul_t: inner dimensions differ");
  ensure(b.rows >= 1, "csr_matmul_t: result needs at least one column");
  return csr_matmul(x, transpose(b, threads), threads);
}

DenseMatrix dense_matmul(const DenseMatrix& a, const DenseMatrix& b, int threads) {
  ensure(a.cols == b.rows, "dense_matmul: inner dimensions differ");
  ensure(b.cols >= 1, "dense_matmul: result needs at least one column");
  DenseMatrix out(a.rows, b.cols);
  dense_matmul_into(a, b, out, threads);
  return out;
}

namespace {

// A^T B; `upper` when B is A and A is finite.
DenseMatrix t_matmul(const DenseMatrix& a, const DenseMatrix& b, bool upper, int threads) {
  const std::size_t n = a.rows, q = a.cols, p = b.cols;
  DenseMatrix out(q, p);
  threads = work_threads(threads, n, q, p);
  if (upper) {
    // The triangle's tiles are cut into contiguous runs of equal shares of the products per
    // row of A; each job streams A once for its run.
    const std::vector<GramTile> tiles = gram_upper_tiles(q);
    const std::size_t parts = std::min(tiles.size(), team(threads));
    double total = 0.0;
    for (const GramTile& t : tiles) total += static_cast<double>(t.rows * t.cols);
    std::vector<std::size_t> cut(parts + 1, tiles.size());
    cut[0] = 0;
    double done = 0.0;
    std::size_t part = 0;
    for (std::size_t t = 0; t < tiles.size() && part + 1 < parts; ++t) {
      done += static_cast<double>(tiles[t].rows * tiles[t].cols);
      if (done >= total * static_cast<double>(part + 1) / static_cast<double>(parts)) cut[++part] = t + 1;
    }
    parallel_for(
        parts,
        [&](std::size_t j) {
#ifdef MEROVA_ENTRIES_AVX512
          if (entries_avx512()) {
            gram_tiles_avx512(a, out, tiles.data() + cut[j], tiles.data() + cut[j + 1]);
            return;
          }
#endif
          gram_tiles_kernel(a, out, tiles.data() + cut[j], tiles.data() + cut[j + 1]);
        },
        threads);
    mirror_upper(out);
    return out;
  }
  // Each job owns an equal range of output rows and streams A and B once.
  const std::size_t parts = std::min(q, team(threads));
  parallel_for(
      parts,
      [&](std::size_t j) {
        gram_rows_kernel(a, b, out, even_range_begin(q, parts, j), even_range_begin(q, parts, j + 1));
      },
      threads);
  return out;
}

}  // namespace

DenseMatrix dense_t_matmul(const DenseMatrix& a, const DenseMatrix& b, int threads) {
  ensure(a.rows == b.rows, "dense_t_matmul: inner dimensions differ");
  ensure(b.cols >= 1, "dense_t_matmul: result needs at least one column");
  // A^T A of a finite A is symmetric bit for bit: entries (i, j) and (j, i) sum the same
  // products in the same order (a skipped zero term is +-0, which leaves a sum begun at +0 as
  // it is), so only the upper triangle is summed.
  return t_matmul(a, b, &a == &b && all_finite(a), threads);
}

DenseMatrix dense_t_gram(const DenseMatrix& a, bool finite, int threads) {
  ensure(a.cols >= 1, "dense_t_gram: result needs at least one column");
  return t_matmul(a, a, finite, threads);
}

DenseMatrix dense_matmul_t(const DenseMatrix& a, const DenseMatrix& b, int threads) {
  ensure(a.cols == b.cols, "dense_matmul_t: inner dimensions differ");
  ensure(b.rows >= 1, "dense_matmul_t: result needs at least one column");
  DenseMatrix out(a.rows, b.rows);
  // A A^T of a finite A is symmetric bit for bit (the same products in the same order).
  const bool upper = &a == &b && all_finite(a);
  matmul_by_transposed(a, transpose(b, threads), out, threads, upper);
  if (upper) mirror_upper(out);
  return out;
}

namespace {

constexpr std::size_t kProjectGroup = 8;

// Columns j0 .. j0 + m - 1 (m <= kProjectGroup) of `cols` (one column per row of n values) lose
// their projections onto columns k0, ..., k1 - 1 in turn: f = c_k . c_j over i ascending, then
// c_j -= f c_k. The group's dot products run side by side, and each pass that removes c_k also
// sums the dot products with c_{k+1} over the values it has just written.
MEROVA_VECTOR_CLONES void project_out_group(double* cols, std::size_t n, std::size_t k0, std::size_t k1,
                                            std::size_t j0, std::size_t m) {
  double* cj[kProjectGroup];
  for (std::size_t jj = 0; jj < m; ++jj) cj[jj] = cols + (j0 + jj) * n;
  double f[kProjectGroup] = {};
  const double* c0 = cols + k0 * n;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t jj = 0; jj < m; ++jj) f[jj] += c0[i] * cj[jj][i];
  for (std::size_t k = k0; k < k1; ++k) {
    const double* ck = cols + k * n;
    if (k + 1 == k1) {
      for (std::size_t jj = 0; jj < m; ++jj)
        for (std::size_t i = 0; i < n; ++i) cj[jj][i] -= f[jj] * ck[i];
      break;
    }
    const double* cn = ck + n;  // column k + 1
    double g[kProjectGroup] = {};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t jj = 0; jj < m; ++jj) {
        cj[jj][i] -= f[jj] * ck[i];
        g[jj] += cn[i] * cj[jj][i];
      }
    for (std::size_t jj = 0; jj < m; ++jj) f[jj] = g[jj];
  }
}

}  // namespace

DenseMatrix orthonormalize_columns(const DenseMatrix& a, int threads) {
  const std::size_t n = a.rows, q = a.cols;
  DenseMatrix cols = transpose(a, threads);  // column j is row j of `cols`
  auto project_out = [&](const double* ck, double* cj) {
    double f = 0.0;
    for (std::size_t i = 0; i < n; ++i) f += ck[i] * cj[i];
    for (std::size_t i = 0; i < n; ++i) cj[i] -= f * ck[i];
  };
  auto normalise = [&](double* cj) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += cj[i] * cj[i];
    const double norm = std::sqrt(s);
    if (norm > 1e-12) {
      for (std::size_t i = 0; i < n; ++i) cj[i] /= norm;
    } else {
      std::fill(cj, cj + n, 0.0);
    }
  };
  // Blocked right-looking form of modified Gram-Schmidt. Column j still receives the
  // projections onto columns 0, 1, ..., j - 1 one after the other and is then normalised,
  // exactly as in the column-by-column form: a panel of columns is finished serially, then
  // its projections are removed from every later column, the later columns in parallel.
  constexpr std::size_t kPanel = 4;
  for (std::size_t k0 = 0; k0 < q; k0 += kPanel) {
    const std::size_t k1 = std::min(q, k0 + kPanel);
    for (std::size_t j = k0; j < k1; ++j) {
      double* cj = cols.data.data() + j * n;
      for (std::size_t k = k0; k < j; ++k) project_out(cols.data.data() + k * n, cj);
      normalise(cj);
    }
    const std::size_t later = q - k1;
    if (later == 0) continue;
    // The later columns go in groups whose dot products run side by side: each is still its
    // own sum over i ascending, but the group's sums no longer wait on one another. The groups
    // come in whole rounds of the team (equal sizes, at most kProjectGroup columns).
    const int team_threads = work_threads(threads, n, later, k1 - k0);
    const std::size_t members = team(team_threads);
    const std::size_t rounds = (later + members * kProjectGroup - 1) / (members * kProjectGroup);
    const std::size_t group = (later + members * rounds - 1) / (members * rounds);
    parallel_for(
        (later + group - 1) / group,
        [&](std::size_t g) {
          const std::size_t j0 = k1 + g * group, m = std::min(group, q - j0);
          project_out_group(cols.data.data(), n, k0, k1, j0, m);
        },
        team_threads);
  }
  return transpose(cols, threads);
}

std::vector<double> product_at_entries(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& ht,
                                       int threads) {
  ensure(w.rows == x.rows && ht.rows == x.cols && w.cols == ht.cols, "product_at_entries: shapes differ");
  const std::size_t k = w.cols;
  std::vector<double> out(x.nnz());
  threads = work_threads(threads, x.nnz(), k);
  for_ranges(x.rows, team(threads) * 8, threads,
             [&](std::size_t r0, std::size_t r1) { entries_kernel(x, w, ht, out.data(), r0, r1); });
  return out;
}

bool frobenius_update_w(const CsrMatrix& x, const DenseMatrix& ht, const DenseMatrix& gram_h, DenseMatrix& w,
                        std::vector<double>& wh, std::vector<double>& cross, int threads) {
  const std::size_t k = w.cols;
  ensure(w.rows == x.rows && ht.rows == x.cols && ht.cols == k && gram_h.rows == k && gram_h.cols == k,
         "frobenius_update_w: shapes differ");
  wh.resize(x.nnz());
  cross.resize(x.rows);
  threads = work_threads(threads, x.nnz() + x.rows * k, k);
  std::atomic<bool> finite{true};
  for_work_ranges(x.row_ptr.data(), x.rows, k, team(threads) * 8, threads, [&](std::size_t r0, std::size_t r1) {
#ifdef MEROVA_ENTRIES_AVX512
    if (entries_avx512()) {
      auto* rows = k <= 8    ? &frobenius_w_rows_avx512<1>
                   : k <= 16 ? &frobenius_w_rows_avx512<2>
                   : k <= 24 ? &frobenius_w_rows_avx512<3>
                   : k <= 32 ? &frobenius_w_rows_avx512<4>
                             : &frobenius_w_rows_avx512<0>;
      rows(x, ht, gram_h, w, wh.data(), cross.data(), r0, r1, finite);
      return;
    }
#endif
    frobenius_w_kernel(x, ht, gram_h, w, wh.data(), cross.data(), r0, r1, finite);
  });
  return finite.load();
}

bool frobenius_update_ht(const CsrTranspose& xt, std::span<const double> column_values, const DenseMatrix& w,
                         const DenseMatrix& gram_w, DenseMatrix& ht, int threads) {
  const std::size_t k = w.cols;
  ensure(w.rows == xt.rows && ht.rows == xt.cols && ht.cols == k && gram_w.rows == k && gram_w.cols == k &&
             column_values.size() == xt.row_idx.size(),
         "frobenius_update_ht: shapes differ");
  const DenseMatrix gram_t = transpose(gram_w, 1);
  threads = work_threads(threads, xt.row_idx.size() + xt.cols * k, k);
  std::atomic<bool> finite{true};
  for_work_ranges(xt.col_ptr.data(), xt.cols, k, team(threads) * 8, threads, [&](std::size_t c0, std::size_t c1) {
#ifdef MEROVA_ENTRIES_AVX512
    if (entries_avx512()) {
      auto* cols = k <= 8    ? &frobenius_h_cols_avx512<1>
                   : k <= 16 ? &frobenius_h_cols_avx512<2>
                   : k <= 24 ? &frobenius_h_cols_avx512<3>
                   : k <= 32 ? &frobenius_h_cols_avx512<4>
                             : &frobenius_h_cols_avx512<0>;
      cols(xt, column_values.data(), w, gram_t, ht, c0, c1, finite);
      return;
    }
#endif
    frobenius_h_kernel(xt, column_values.data(), w, gram_t, ht, c0, c1, finite);
  });
  return finite.load();
}

DenseMatrix gram_of_transposed(const DenseMatrix& at, bool finite, int threads) {
  // For a finite A both sum A[i, v] * A[j, v] over v ascending (A^T's exact zeros skipped: a
  // +-0 term leaves a sum begun at +0 as it is); otherwise the product form runs itself.
  if (!finite) {
    const DenseMatrix a = transpose(at, threads);
    return dense_matmul_t(a, a, threads);
  }
  return dense_t_gram(at, true, threads);
}

CsrMatrix kl_ratio_matrix(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& h, int threads) {
  ensure(w.cols == h.rows && h.cols == x.cols && w.rows == x.rows, "kl_ratio_matrix: shapes differ");
  const std::vector<double> wh = product_at_entries(x, w, transpose(h, threads), threads);
  CsrMatrix r;
  r.row_ptr = x.row_ptr;
  r.col_idx = x.col_idx;
  r.rows = x.rows;
  r.cols = x.cols;
  r.values.resize(x.nnz());
  for (std::size_t e = 0; e < x.nnz(); ++e) r.values[e] = x.values[e] / (wh[e] + 1e-10);
  return r;
}

double squared_sum(const CsrMatrix& x) {
  double x2 = 0.0;
  for (double v : x.values) x2 += v * v;
  return x2;
}

double frobenius_loss_from(double x2, std::span<const double> row_cross, const DenseMatrix& gram_w,
                           const DenseMatrix& gram_h) {
  double c = 0.0;
  for (double p : row_cross) c += p;
  c *= 2.0;
  double e2 = 0.0;
  for (std::size_t i = 0; i < gram_w.size(); ++i) e2 += gram_w.data[i] * gram_h.data[i];
  return ((x2 - c) + e2) * 0.5;
}

double frobenius_loss_parts(const CsrMatrix& x, std::span<const double> wh, const DenseMatrix& gram_w,
                            const DenseMatrix& gram_h) {
  std::vector<double> cross(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double p = 0.0;
    for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) p += x.values[e] * wh[e];
    cross[i] = p;
  }
  return frobenius_loss_from(squared_sum(x), cross, gram_w, gram_h);
}

double frobenius_loss(const CsrMatrix& x, const DenseMatrix& w, const DenseMatrix& h, int threads) {
  ensure(w.cols == h.rows && h.cols == x.cols && w.rows == x.rows, "frobenius_loss: shapes differ");
  const std::vector<double> wh = product_at_entries(x, w, transpose(h, threads), threads);
  return frobenius_loss_parts(x, wh, dense_t_matmul(w, w, threads), dense_matmul_t(h, h, threads));
}

std::vector<std::vector<double>> matrix_to_rows(const DenseMatrix& m) {
  std::vector<std::vector<double>> rows(m.rows);
  for (std::size_t i = 0; i < m.rows; ++i) rows[i].assign(m.data.begin() + i * m.cols, m.data.begin() + (i + 1) * m.cols);
  return rows;
}

}  // namespace merova
