#include "models/neural/products.hpp"

#include "core/base/parallel.hpp"

namespace merova {

void neural_gemm(Trans trans_a, Trans trans_b, std::size_t m, std::size_t n, std::size_t k, const double* a,
                 std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc,
                 int num_threads) {
  gemm_tiled(trans_a, trans_b, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc, resolve_num_threads(num_threads));
}

void neural_gemms(std::span<const GemmProduct> products, int num_threads) {
  gemm_tiled_all(products, resolve_num_threads(num_threads));
}

namespace {
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }
}  // namespace

ColumnBlocks column_blocks(std::size_t n) {
  return {kColumnBlockWidth, ceil_div(n, kColumnBlockWidth)};
}

}  // namespace merova
