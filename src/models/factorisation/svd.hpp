// Truncated SVD of a sparse document-term matrix by a randomized range finder (Gaussian
// sketch with up to 10 extra columns, four power iterations, cyclic Jacobi on the small Gram
// matrix), and the NNDSVD start of the multiplicative-update solvers built on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/progress.hpp"
#include "models/factorisation/matrices.hpp"

namespace merova {

struct SvdFactors {
  Matrix u;                // D x r, column i for the i-th largest singular value
  std::vector<double> singular; // r values, non-increasing, >= 0
  Matrix vt;               // r x V; rows of singular values <= 1e-12 are zero
};

struct NndsvdFactors {
  Matrix w;  // D x K
  Matrix h;  // K x V
};

// Fixed seed of the SVD inside nndsvd_init, so an NNDSVD start depends on X and K only.
inline constexpr std::uint64_t kNndsvdSvdSeed = 31082533893666404ull;

// Charges to `argument` the dense buffers randomized_svd of a D x V matrix allocates for k
// components (the sketch, the range and its products, the Gram matrix, the factors).
void plan_randomized_svd(MemoryPlan& plan, std::string_view argument, std::uint64_t d, std::uint64_t v,
                         std::uint64_t k);

// r = min(k, D, V) components. Needs D >= 1 and V >= 1 (InternalError otherwise). Polls
// `progress` before every power iteration (it may throw to stop).
SvdFactors randomized_svd(const CsrMatrix& x, std::uint64_t k, std::uint64_t seed, Progress& progress,
                          int threads = 0, const CsrTranspose* xt = nullptr);

// Needs 1 <= K <= min(D, V) (InternalError otherwise).
NndsvdFactors nndsvd_init(const CsrMatrix& x, std::uint64_t k, Progress& progress, int threads = 0,
                          const CsrTranspose* xt = nullptr);

}  // namespace merova
