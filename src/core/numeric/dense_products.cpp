#include "core/numeric/dense_products.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"
#include "core/numeric/axpy.hpp"

namespace merova {

namespace {

constexpr std::size_t kColumnBlock = 1024;

// Output rows [r0, r1), columns [c0, c1) of A B: row i += A[i, k] * B[k, :], k ascending.
MEROVA_VECTOR_CLONES void dense_rows_kernel(const Matrix& a, const Matrix& b, Matrix& out,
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
void dense_matmul_into(const Matrix& a, const Matrix& b, Matrix& out, int threads) {
  const std::size_t n = a.rows, q = a.cols, p = b.cols;
  const std::size_t blocks = (p + kColumnBlock - 1) / kColumnBlock;
  const std::size_t row_parts = std::max<std::size_t>(1, std::min(n, static_cast<std::size_t>(resolve_num_threads(threads)) * 8 / blocks + 1));
  const std::size_t jobs = row_parts * blocks;
  threads = thread_request(threads, multiply_adds(n, q, p));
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
MEROVA_VECTOR_CLONES void transposed_rows_kernel(const Matrix& a, const Matrix& bt, Matrix& out,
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

bool all_finite(const Matrix& a) {
  for (double v : a.data)
    if (!std::isfinite(v)) return false;
  return true;
}

// Copies the upper triangle of a square matrix onto the lower one.
void mirror_upper(Matrix& m) {
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = i + 1; j < m.cols; ++j) m.data[j * m.cols + i] = m.data[i * m.cols + j];
}

// out (n x p) entry (i, j) = sum over k ascending of A[i, k] * BT[k, j] (BT is q x p). With
// `upper` only the entries j >= i are computed (the caller mirrors them).
void matmul_by_transposed(const Matrix& a, const Matrix& bt, Matrix& out, int threads,
                          bool upper = false) {
  const std::size_t n = a.rows, q = a.cols, p = bt.cols;
  constexpr std::size_t kRowBlock = 8;
  const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  threads = thread_request(threads, multiply_adds(n, q, p));
  parallel_for(
      blocks,
      [&](std::size_t blk) {
        const std::size_t r0 = blk * kRowBlock;
        transposed_rows_kernel(a, bt, out, r0, std::min(n, r0 + kRowBlock), upper);
      },
      threads);
}

// Output rows [i0, i1) of A^T B: row i += A[u, i] * B[u, :] over u ascending, A's zeros skipped.
MEROVA_VECTOR_CLONES void gram_rows_kernel(const Matrix& a, const Matrix& b, Matrix& out,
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

// One tile of A^T A: entries (i0 + ii, j0 + jj) for ii < R, jj < C, summed over the rows u of
// [u0, u1) in ascending order onto what `out` holds; the tile's sums stay in registers. Inlined
// into the cloned kernel, so it is built for the clone's vector unit.
template <std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void gram_tile(const Matrix& a, Matrix& out, std::size_t u0,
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
[[gnu::always_inline]] inline void gram_tile_of(const Matrix& a, Matrix& out, std::size_t u0,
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
  const Matrix& a;
  Matrix& out;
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
MEROVA_VECTOR_CLONES void gram_tiles_kernel(const Matrix& a, Matrix& out, const GramTile* t0,
                                            const GramTile* t1) {
  gram_tile_chunks(a.rows, t0, t1, GramTilePortable{a, out});
}

#ifdef MEROVA_AVX512_KERNELS
// GCC 12 reports its own intrinsics' undefined-vector placeholders as (maybe) uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// gram_tiles_kernel on AVX-512: each tile row's (up to eight) sums held in one register, every
// entry receiving the products A[u, i] * A[u, j] over u ascending as gram_tile adds them.
template <std::size_t R>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void gram_tile_avx512(
    const Matrix& a, Matrix& out, std::size_t u0, std::size_t u1, const GramTile& t) {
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
    const Matrix& a, Matrix& out, std::size_t u0, std::size_t u1, const GramTile& t, const GramTile& s) {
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
__attribute__((target("avx512f"))) void gram_chunk_avx512(const Matrix& a, Matrix& out, std::size_t u0,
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

__attribute__((target("avx512f"))) void gram_tiles_avx512(const Matrix& a, Matrix& out, const GramTile* t0,
                                                          const GramTile* t1) {
  gram_row_chunks(a.rows, [&](std::size_t u0, std::size_t u1) { gram_chunk_avx512(a, out, u0, u1, t0, t1); });
}

#pragma GCC diagnostic pop
#endif

}  // namespace

Matrix transpose(const Matrix& a, int threads) {
  Matrix t(a.cols, a.rows);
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
      thread_request(threads, multiply_adds(a.size())), 4);
  return t;
}

Matrix dense_matmul(const Matrix& a, const Matrix& b, int threads) {
  ensure(a.cols == b.rows, "dense_matmul: inner dimensions differ");
  ensure(b.cols >= 1, "dense_matmul: result needs at least one column");
  Matrix out(a.rows, b.cols);
  dense_matmul_into(a, b, out, threads);
  return out;
}

namespace {

// A^T B; `upper` when B is A and A is finite.
Matrix t_matmul(const Matrix& a, const Matrix& b, bool upper, int threads) {
  const std::size_t n = a.rows, q = a.cols, p = b.cols;
  Matrix out(q, p);
  threads = thread_request(threads, multiply_adds(n, q, p));
  if (upper) {
    // The triangle's tiles are cut into contiguous runs of equal shares of the products per
    // row of A; each job streams A once for its run.
    const std::vector<GramTile> tiles = gram_upper_tiles(q);
    const std::size_t parts = std::min(tiles.size(), static_cast<std::size_t>(resolve_num_threads(threads)));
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
#ifdef MEROVA_AVX512_KERNELS
          if (cpu_has_avx512f()) {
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
  const std::size_t parts = std::min(q, static_cast<std::size_t>(resolve_num_threads(threads)));
  parallel_for(
      parts,
      [&](std::size_t j) {
        gram_rows_kernel(a, b, out, even_range_begin(q, parts, j), even_range_begin(q, parts, j + 1));
      },
      threads);
  return out;
}

}  // namespace

Matrix dense_t_matmul(const Matrix& a, const Matrix& b, int threads) {
  ensure(a.rows == b.rows, "dense_t_matmul: inner dimensions differ");
  ensure(b.cols >= 1, "dense_t_matmul: result needs at least one column");
  // A^T A of a finite A is symmetric bit for bit: entries (i, j) and (j, i) sum the same
  // products in the same order (a skipped zero term is +-0, which leaves a sum begun at +0 as
  // it is), so only the upper triangle is summed.
  return t_matmul(a, b, &a == &b && all_finite(a), threads);
}

Matrix dense_t_gram(const Matrix& a, bool finite, int threads) {
  ensure(a.cols >= 1, "dense_t_gram: result needs at least one column");
  return t_matmul(a, a, finite, threads);
}

Matrix dense_matmul_t(const Matrix& a, const Matrix& b, int threads) {
  ensure(a.cols == b.cols, "dense_matmul_t: inner dimensions differ");
  ensure(b.rows >= 1, "dense_matmul_t: result needs at least one column");
  Matrix out(a.rows, b.rows);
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

Matrix orthonormalize_columns(const Matrix& a, int threads, ColumnCutoff cutoff) {
  const std::size_t n = a.rows, q = a.cols;
  Matrix cols = transpose(a, threads);  // column j is row j of `cols`
  auto squared_norm = [&](const double* c) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += c[i] * c[i];
    return s;
  };
  // The relative cutoff compares with each column's norm before any projection.
  std::vector<double> limit(q, 1e-12);
  if (cutoff == ColumnCutoff::relative)
    for (std::size_t j = 0; j < q; ++j) limit[j] = std::max(std::sqrt(squared_norm(cols.data.data() + j * n)), 1.0) * 1e-10;
  auto project_out = [&](const double* ck, double* cj) {
    double f = 0.0;
    for (std::size_t i = 0; i < n; ++i) f += ck[i] * cj[i];
    for (std::size_t i = 0; i < n; ++i) cj[i] -= f * ck[i];
  };
  auto normalise = [&](std::size_t j) {
    double* cj = cols.data.data() + j * n;
    const double norm = std::sqrt(squared_norm(cj));
    if (norm > limit[j]) {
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
      normalise(j);
    }
    const std::size_t later = q - k1;
    if (later == 0) continue;
    // The later columns go in groups whose dot products run side by side: each is still its
    // own sum over i ascending, but the group's sums no longer wait on one another. The groups
    // come in whole rounds of the team (equal sizes, at most kProjectGroup columns).
    const int team_threads = thread_request(threads, multiply_adds(n, later, k1 - k0));
    const std::size_t members = static_cast<std::size_t>(resolve_num_threads(team_threads));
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

Matrix gram_of_transposed(const Matrix& at, bool finite, int threads) {
  // For a finite A both sum A[i, v] * A[j, v] over v ascending (A^T's exact zeros skipped: a
  // +-0 term leaves a sum begun at +0 as it is); otherwise the product form runs itself.
  if (!finite) {
    const Matrix a = transpose(at, threads);
    return dense_matmul_t(a, a, threads);
  }
  return dense_t_gram(at, true, threads);
}

}  // namespace merova
