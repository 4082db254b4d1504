#include "models/neural/products.hpp"

#include <cblas.h>

#include <algorithm>
#include <mutex>

#include "core/base/parallel.hpp"

namespace merova {
namespace {

// Tiles of about this many multiply-adds at least keep the packing cost of each single
// gemm small; up to this many tiles keep a team of eight busy on every large product.
constexpr std::size_t kMinTileWork = std::size_t{1} << 19;
constexpr std::size_t kMaxTiles = 32;
constexpr std::size_t kMinTileSide = 16;

std::size_t halve(std::size_t v) {
  const std::size_t h = (v + 1) / 2;
  return h > 8 ? (h + 7) / 8 * 8 : h;  // whole cache lines of C for the wider tiles
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// The team's gemm calls must not start OpenBLAS threads of their own.
void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

int neural_team(int requested) { return resolve_num_threads(requested); }

void neural_gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, const double* a,
                 std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc,
                 int num_threads) {
  if (m == 0 || n == 0) return;
  // Halve the longer tile side while the tiles stay large enough; the shape alone decides.
  std::size_t tm = m, tn = n;
  while (ceil_div(m, tm) * ceil_div(n, tn) < kMaxTiles) {
    const bool split_cols = tn >= tm;
    const std::size_t nm = split_cols ? tm : halve(tm), nn = split_cols ? halve(tn) : tn;
    if (nm < kMinTileSide || nn < kMinTileSide || nm * nn * std::max<std::size_t>(k, 1) < kMinTileWork) break;
    if (nm == tm && nn == tn) break;
    tm = nm;
    tn = nn;
  }
  const std::size_t rows = ceil_div(m, tm), cols = ceil_div(n, tn);
  single_threaded_blas();
  parallel_for(
      rows * cols,
      [&](std::size_t t) {
        const std::size_t i0 = (t / cols) * tm, j0 = (t % cols) * tn;
        const std::size_t mi = std::min(tm, m - i0), nj = std::min(tn, n - j0);
        const double* at = trans_a == Trans::No ? a + i0 * lda : a + i0;
        const double* bt = trans_b == Trans::No ? b + j0 : b + j0 * ldb;
        gemm(trans_a, trans_b, mi, nj, k, 1.0, at, lda, bt, ldb, beta, c + i0 * ldc + j0, ldc);
      },
      neural_team(num_threads));
}

ColumnBlocks column_blocks(std::size_t n) {
  return {kColumnBlockWidth, ceil_div(n, kColumnBlockWidth)};
}

}  // namespace merova
