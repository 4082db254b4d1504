// Matrix products for the large dense products of the models, over CBLAS (OpenBLAS). Row-major
// throughout. Use it only where no summation order is fixed: the kernel's blocking decides the
// order, and so the last bits of the result.
//
// One set of threads: OpenBLAS runs single-threaded (blas_init_single_threaded, once when the
// module loads) and our own teams give the parallelism. gemm_tiled cuts a product into fixed
// tiles of C that do not depend on the team, one single-threaded gemm per tile, the tiles
// spread over the team: its result is the same for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

enum class Trans { No, Yes };

// Makes OpenBLAS run every call on the calling thread. Idempotent; the extension's initialiser
// and the C++ tests call it before any product.
void blas_init_single_threaded();
// OpenBLAS's current thread count (1 after blas_init_single_threaded).
int blas_num_threads();

// The same product in single precision, for screening passes whose results are checked in double
// precision afterwards.
void gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc);

// Tiles of C for gemm_tiled: tiles of rows x cols (the last row and column of tiles may be
// smaller), decided by the product's shape alone. Starting from one tile, the longer side is
// halved (to whole cache lines of C once wider than 8) while there are fewer than 32 tiles and
// every tile keeps at least 16 rows and columns and 2^19 multiply-adds.
struct GemmTiles {
  std::size_t rows = 0, cols = 0;
};
GemmTiles gemm_tiles(std::size_t m, std::size_t n, std::size_t k);

// C = alpha * op(A) * op(B) + beta * C, with op(A) m x k, op(B) k x n, C m x n, and leading
// dimensions (row strides) lda, ldb, ldc. beta = 0 overwrites C without reading it. Any
// dimension may be zero. Dimensions beyond the kernel's integer range are an InternalError.
void gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc);

// The same product cut into the tiles of gemm_tiles (each over the whole inner dimension, so no
// sum is split), one single-threaded gemm per tile, the tiles run on a team of num_threads (0:
// the default). The result does not depend on num_threads; it agrees with gemm's up to rounding.
void gemm_tiled(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
                const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
                std::size_t ldc, std::int64_t num_threads);

// One product of gemm_tiled_all: C = alpha * op(A) * op(B) + beta * C, as gemm_tiled takes it.
struct GemmProduct {
  Trans trans_a = Trans::No, trans_b = Trans::No;
  std::size_t m = 0, n = 0, k = 0;
  double alpha = 1.0;
  const double* a = nullptr;
  std::size_t lda = 1;
  const double* b = nullptr;
  std::size_t ldb = 1;
  double beta = 0.0;
  double* c = nullptr;
  std::size_t ldc = 1;
};

// gemm_tiled for independent products in one loop (one team, not one per product): the tiles
// of every product are those gemm_tiled cuts, so each result has the same bits. No product may
// write what another one reads or writes.
void gemm_tiled_all(std::span<const GemmProduct> products, std::int64_t num_threads);

// The tiles of gemm_tiled_all's loop as jobs, for a caller whose own loop runs them beside other
// work: job i (i < size()) computes one tile of one product with the bits gemm_tiled_all gives
// it. The products must outlive the jobs.
class GemmTileJobs {
 public:
  explicit GemmTileJobs(std::span<const GemmProduct> products);
  // One tile: rows [i0, i0 + rows) and columns [j0, j0 + cols) of products[product]'s C.
  struct Tile {
    std::size_t product, i0, rows, j0, cols;
  };
  std::size_t size() const { return total_; }
  Tile tile(std::size_t job) const;
  // Computes job's tile on the calling thread (OpenBLAS set to one thread already).
  void run(std::size_t job) const;

 private:
  struct Cut {
    GemmTiles tiles;
    std::size_t col_tiles = 0, first = 0;
  };
  std::span<const GemmProduct> products_;
  std::vector<Cut> cuts_;
  std::size_t total_ = 0;
};

// a * b as a new matrix (a.cols must equal b.rows: InternalError otherwise).
Matrix gemm(const Matrix& a, const Matrix& b);
// op(a) * op(b) as a new matrix.
Matrix gemm(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b);
// op(a) * op(b) as a new matrix, by gemm_tiled on num_threads.
Matrix gemm_tiled(const Matrix& a, Trans trans_a, const Matrix& b, Trans trans_b, std::int64_t num_threads);

}  // namespace merova
