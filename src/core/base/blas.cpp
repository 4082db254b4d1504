#include "core/base/blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

// OpenBLAS's own thread controls (exported by libopenblas, beside the CBLAS interface).
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" int openblas_get_num_threads(void);

namespace merova {
namespace {

blasint as_blas(std::size_t v) {
  ensure(v <= static_cast<std::size_t>(std::numeric_limits<blasint>::max()),
         "matrix dimension exceeds the BLAS integer range");
  return static_cast<blasint>(v);
}

// Shape of op(A) op(B): C is m x n, the inner dimension k.
struct Shape {
  std::size_t m, n, k;
};

// The leading dimensions hold the operands' rows (A and B are read only when k > 0 and
// alpha != 0). Called for a non-empty C.
void check_strides(bool ta, bool tb, std::size_t m, std::size_t n, std::size_t k, double alpha, std::size_t lda,
                   std::size_t ldb, std::size_t ldc) {
  ensure(ldc >= n, "gemm: ldc < n");
  if (k == 0 || alpha == 0.0) return;
  ensure(lda >= (ta ? m : k), "gemm: lda too small");
  ensure(ldb >= (tb ? k : n), "gemm: ldb too small");
}

// The products BLAS is not called for: an empty C, or nothing to multiply, C = beta * C (BLAS
// semantics: beta = 0 does not read C). Checks the strides of the others; true when done.
template <class T>
bool done_without_blas(bool ta, bool tb, std::size_t m, std::size_t n, std::size_t k, T alpha, std::size_t lda,
                       std::size_t ldb, T beta, T* c, std::size_t ldc) {
  if (m == 0 || n == 0) return true;
  check_strides(ta, tb, m, n, k, alpha, lda, ldb, ldc);
  if (k != 0 && alpha != T(0)) return false;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == T(0) ? T(0) : beta * c[i * ldc + j];
  return true;
}

// op(A) rows [i0, i0 + rows) start at a + i0 * lda, or at a + i0 when A is transposed; op(B)
// columns [j0, ...) at b + j0, or at b + j0 * ldb when B is transposed.
const double* a_rows(const double* a, std::size_t lda, bool ta, std::size_t i0) { return ta ? a + i0 : a + i0 * lda; }
const double* b_cols(const double* b, std::size_t ldb, bool tb, std::size_t j0) { return tb ? b + j0 * ldb : b + j0; }

Shape product_shape(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b) {
  const bool ta = trans_a == Trans::Yes, tb = trans_b == Trans::Yes;
  const std::size_t kb = tb ? b.cols : b.rows;
  Shape s{ta ? a.cols : a.rows, tb ? b.rows : b.cols, ta ? a.rows : a.cols};
  ensure(s.k == kb, "gemm: inner dimensions differ");
  return s;
}

}  // namespace

void blas_init_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

int blas_num_threads() { return openblas_get_num_threads(); }

void gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc) {
  const bool ta = trans_a == Trans::Yes, tb = trans_b == Trans::Yes;
  if (done_without_blas(ta, tb, m, n, k, alpha, lda, ldb, beta, c, ldc)) return;
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, as_blas(m),
              as_blas(n), as_blas(k), alpha, a, as_blas(lda), b, as_blas(ldb), beta, c, as_blas(ldc));
}

void gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc) {
  const bool ta = trans_a == Trans::Yes, tb = trans_b == Trans::Yes;
  if (done_without_blas(ta, tb, m, n, k, alpha, lda, ldb, beta, c, ldc)) return;
  cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, as_blas(m),
              as_blas(n), as_blas(k), alpha, a, as_blas(lda), b, as_blas(ldb), beta, c, as_blas(ldc));
}

GemmTiles gemm_tiles(std::size_t m, std::size_t n, std::size_t k) {
  // Tiles of at least this many multiply-adds keep the packing cost of each gemm small; up to
  // this many tiles keep a team of eight busy on every large product.
  constexpr std::size_t kMinTileWork = std::size_t{1} << 19;
  constexpr std::size_t kMaxTiles = 32;
  constexpr std::size_t kMinTileSide = 16;
  auto ceil_div = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
  auto halve = [](std::size_t v) {
    const std::size_t h = (v + 1) / 2;
    return h > 8 ? (h + 7) / 8 * 8 : h;
  };
  GemmTiles t{m, n};
  if (m == 0 || n == 0) return t;
  while (ceil_div(m, t.rows) * ceil_div(n, t.cols) < kMaxTiles) {
    const bool split_cols = t.cols >= t.rows;
    const std::size_t nm = split_cols ? t.rows : halve(t.rows), nn = split_cols ? halve(t.cols) : t.cols;
    if (nm < kMinTileSide || nn < kMinTileSide || nm * nn * std::max<std::size_t>(k, 1) < kMinTileWork) break;
    if (nm == t.rows && nn == t.cols) break;
    t = {nm, nn};
  }
  return t;
}

void gemm_tiled(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
                const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
                std::size_t ldc, std::int64_t num_threads) {
  const GemmProduct product{trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc};
  gemm_tiled_all(std::span<const GemmProduct>(&product, 1), num_threads);
}

void gemm_tiled_all(std::span<const GemmProduct> products, std::int64_t num_threads) {
  const GemmTileJobs jobs(products);
  if (jobs.size() == 0) return;
  parallel_for(jobs.size(), [&](std::size_t job) { jobs.run(job); }, num_threads);
}

GemmTileJobs::GemmTileJobs(std::span<const GemmProduct> products) : products_(products), cuts_(products.size()) {
  // Per product: its tiles and the first tile's index among the jobs.
  for (std::size_t p = 0; p < products.size(); ++p) {
    const GemmProduct& g = products[p];
    cuts_[p].first = total_;
    if (g.m == 0 || g.n == 0) continue;
    check_strides(g.trans_a == Trans::Yes, g.trans_b == Trans::Yes, g.m, g.n, g.k, g.alpha, g.lda, g.ldb, g.ldc);
    cuts_[p].tiles = gemm_tiles(g.m, g.n, g.k);
    cuts_[p].col_tiles = (g.n + cuts_[p].tiles.cols - 1) / cuts_[p].tiles.cols;
    total_ += (g.m + cuts_[p].tiles.rows - 1) / cuts_[p].tiles.rows * cuts_[p].col_tiles;
  }
  if (total_ > 0) blas_init_single_threaded();  // the jobs' gemm calls must not start OpenBLAS threads
}

GemmTileJobs::Tile GemmTileJobs::tile(std::size_t job) const {
  // The product holding this tile: the last one whose first tile is at or before it (an empty
  // product's first tile is the next product's, so the scan passes it by).
  std::size_t p = products_.size() - 1;
  while (cuts_[p].first > job) --p;
  const GemmProduct& g = products_[p];
  const GemmTiles t = cuts_[p].tiles;
  const std::size_t index = job - cuts_[p].first;
  const std::size_t i0 = (index / cuts_[p].col_tiles) * t.rows, j0 = (index % cuts_[p].col_tiles) * t.cols;
  return {p, i0, std::min(t.rows, g.m - i0), j0, std::min(t.cols, g.n - j0)};
}

void GemmTileJobs::run(std::size_t job) const {
  const Tile t = tile(job);
  const GemmProduct& g = products_[t.product];
  const bool ta = g.trans_a == Trans::Yes, tb = g.trans_b == Trans::Yes;
  gemm(g.trans_a, g.trans_b, t.rows, t.cols, g.k, g.alpha, a_rows(g.a, g.lda, ta, t.i0), g.lda,
       b_cols(g.b, g.ldb, tb, t.j0), g.ldb, g.beta, g.c + t.i0 * g.ldc + t.j0, g.ldc);
}

Matrix gemm(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b) {
  const Shape s = product_shape(a, trans_a, b, trans_b);
  Matrix c(s.m, s.n, 0.0);
  gemm(trans_a, trans_b, s.m, s.n, s.k, 1.0, a.data.data(), std::max<std::size_t>(a.cols, 1), b.data.data(),
       std::max<std::size_t>(b.cols, 1), 0.0, c.data.data(), std::max<std::size_t>(s.n, 1));
  return c;
}

Matrix gemm_tiled(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b, std::int64_t num_threads) {
  const Shape s = product_shape(a, trans_a, b, trans_b);
  Matrix c(s.m, s.n, 0.0);
  gemm_tiled(trans_a, trans_b, s.m, s.n, s.k, 1.0, a.data.data(), std::max<std::size_t>(a.cols, 1), b.data.data(),
             std::max<std::size_t>(b.cols, 1), 0.0, c.data.data(), std::max<std::size_t>(s.n, 1), num_threads);
  return c;
}

Matrix gemm(const Matrix& a, const Matrix& b) { return gemm(a, Trans::No, b, Trans::No); }

}  // namespace merova
