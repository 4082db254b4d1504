#include "models/factorisation/nmf_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"
#include "core/numeric/dense_products.hpp"
#include "models/factorisation/sparse_lines.hpp"

namespace merova {

namespace {

// The dot products of one row's entries from `e`: out[e] = W[r, :] . HT[col(e), :] over k
// ascending, eight independent sums at a time.
inline void row_entries_portable(const CsrMatrix& x, const double* wr, const Matrix& ht, double* out,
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

#ifdef MEROVA_AVX512_KERNELS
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
                                                           const Matrix& ht, double* out, std::uint64_t e,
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
#pragma GCC diagnostic pop
#endif

// The dot products of one row's entries: out[e] = W[r, :] . HT[col(e), :] over k ascending.
inline void row_entries(const CsrMatrix& x, const double* wr, const Matrix& ht, double* out, std::size_t r) {
#ifdef MEROVA_AVX512_KERNELS
  if (cpu_has_avx512f()) {
    row_entries_avx512(x, wr, ht, out, x.row_ptr[r], x.row_ptr[r + 1]);
    return;
  }
#endif
  row_entries_portable(x, wr, ht, out, x.row_ptr[r], x.row_ptr[r + 1]);
}

// Entries of rows [r0, r1): (W H)[r, j] = W[r, :] . HT[j, :], summed over k ascending.
MEROVA_VECTOR_CLONES void entries_kernel(const CsrMatrix& x, const Matrix& w, const Matrix& ht,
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
MEROVA_VECTOR_CLONES void frobenius_w_kernel(const CsrMatrix& x, const Matrix& ht, const Matrix& gram_h,
                                             Matrix& w, double* wh, double* cross, std::size_t r0,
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
MEROVA_VECTOR_CLONES void frobenius_h_kernel(const CsrTranspose& xt, const double* vals, const Matrix& w,
                                             const Matrix& gram_t, Matrix& ht, std::size_t c0,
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

#ifdef MEROVA_AVX512_KERNELS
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
__attribute__((target("avx512f"))) void frobenius_w_rows_avx512(const CsrMatrix& x, const Matrix& ht,
                                                                const Matrix& gram_h, Matrix& w,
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
                                                                const Matrix& w, const Matrix& gram_t,
                                                                Matrix& ht, std::size_t c0, std::size_t c1,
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

#pragma GCC diagnostic pop
#endif

}  // namespace

std::vector<double> product_at_entries(const CsrMatrix& x, const Matrix& w, const Matrix& ht,
                                       int threads) {
  ensure(w.rows == x.rows && ht.rows == x.cols && w.cols == ht.cols, "product_at_entries: shapes differ");
  const std::size_t k = w.cols;
  std::vector<double> out(x.nnz());
  threads = thread_request(threads, multiply_adds(x.nnz()), k);
  for_ranges(x.rows, static_cast<std::size_t>(resolve_num_threads(threads)) * 8, threads,
             [&](std::size_t r0, std::size_t r1) { entries_kernel(x, w, ht, out.data(), r0, r1); });
  return out;
}

bool frobenius_update_w(const CsrMatrix& x, const Matrix& ht, const Matrix& gram_h, Matrix& w,
                        std::vector<double>& wh, std::vector<double>& cross, int threads) {
  const std::size_t k = w.cols;
  ensure(w.rows == x.rows && ht.rows == x.cols && ht.cols == k && gram_h.rows == k && gram_h.cols == k,
         "frobenius_update_w: shapes differ");
  wh.resize(x.nnz());
  cross.resize(x.rows);
  threads = thread_request(threads, multiply_adds(x.nnz() + x.rows * k, k));
  std::atomic<bool> finite{true};
  for_work_ranges(x.row_ptr.data(), x.rows, k, static_cast<std::size_t>(resolve_num_threads(threads)) * 8, threads, [&](std::size_t r0, std::size_t r1) {
#ifdef MEROVA_AVX512_KERNELS
    if (cpu_has_avx512f()) {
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

bool frobenius_update_ht(const CsrTranspose& xt, std::span<const double> column_values, const Matrix& w,
                         const Matrix& gram_w, Matrix& ht, int threads) {
  const std::size_t k = w.cols;
  ensure(w.rows == xt.rows && ht.rows == xt.cols && ht.cols == k && gram_w.rows == k && gram_w.cols == k &&
             column_values.size() == xt.row_idx.size(),
         "frobenius_update_ht: shapes differ");
  const Matrix gram_t = transpose(gram_w, 1);
  threads = thread_request(threads, multiply_adds(xt.row_idx.size() + xt.cols * k, k));
  std::atomic<bool> finite{true};
  for_work_ranges(xt.col_ptr.data(), xt.cols, k, static_cast<std::size_t>(resolve_num_threads(threads)) * 8, threads, [&](std::size_t c0, std::size_t c1) {
#ifdef MEROVA_AVX512_KERNELS
    if (cpu_has_avx512f()) {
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

CsrMatrix kl_ratio_matrix(const CsrMatrix& x, const Matrix& w, const Matrix& h, int threads) {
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

double frobenius_loss_from(double x2, std::span<const double> row_cross, const Matrix& gram_w,
                           const Matrix& gram_h) {
  double c = 0.0;
  for (double p : row_cross) c += p;
  c *= 2.0;
  double e2 = 0.0;
  for (std::size_t i = 0; i < gram_w.size(); ++i) e2 += gram_w.data[i] * gram_h.data[i];
  return ((x2 - c) + e2) * 0.5;
}

double frobenius_loss_parts(const CsrMatrix& x, std::span<const double> wh, const Matrix& gram_w,
                            const Matrix& gram_h) {
  std::vector<double> cross(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    double p = 0.0;
    for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) p += x.values[e] * wh[e];
    cross[i] = p;
  }
  return frobenius_loss_from(squared_sum(x), cross, gram_w, gram_h);
}

double frobenius_loss(const CsrMatrix& x, const Matrix& w, const Matrix& h, int threads) {
  ensure(w.cols == h.rows && h.cols == x.cols && w.rows == x.rows, "frobenius_loss: shapes differ");
  const std::vector<double> wh = product_at_entries(x, w, transpose(h, threads), threads);
  return frobenius_loss_parts(x, wh, dense_t_matmul(w, w, threads), dense_matmul_t(h, h, threads));
}

}  // namespace merova
