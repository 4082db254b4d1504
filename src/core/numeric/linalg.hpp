// Small dense linear algebra on row-major sequences of doubles with their dimensions passed
// separately: Cholesky with graded repairs, SPD inverses and log-determinants, modified
// Gram-Schmidt QR, Jacobi eigen-decomposition, transpose and a zero-skipping product.
// Sums run in the index orders stated per routine, which fixes results to the last bit.
// A sequence shorter than its stated dimensions is an InternalError.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace merova {

// Lower factor L with L L^T = a, reading only the lower triangle of a. Absent when a pivot is
// <= 0; a NaN pivot is not a failure and propagates.
std::optional<std::vector<double>> cholesky(std::span<const double> a, std::size_t n);
// The same into the caller's n x n `l` (overwritten; on success the upper triangle is zero);
// false on a pivot <= 0.
bool cholesky_factor_into(std::span<const double> a, std::size_t n, std::span<double> l);
// L^-T L^-1 from a factor with positive diagonal (lower triangle read).
std::vector<double> cholesky_inverse(std::span<const double> l, std::size_t n);
// The same into the caller's n x n `out`, with `scratch` (n x n) for L^-1.
void cholesky_inverse_into(std::span<const double> l, std::size_t n, std::span<double> scratch,
                           std::span<double> out);
// Raises each diagonal entry to the sum of the absolute off-diagonal entries of its row when
// that sum is larger; in place.
void make_diagonally_dominant(std::span<double> a, std::size_t n);
// Cholesky, else 16 growing diagonal jitters, else the diagonal sqrt(max(|a_ii|, 1e-8)).
std::vector<double> cholesky_jittered(std::span<const double> a, std::size_t n);
std::optional<std::vector<double>> spd_inverse(std::span<const double> a, std::size_t n);
std::vector<double> spd_inverse_jittered(std::span<const double> a, std::size_t n);

struct InverseLogdet {
  std::vector<double> inverse;
  double half_logdet;  // sum of ln L_ii of the factor used: half of ln det of what was factored
};
// Cholesky; on failure the dominance repair on a copy, then the jittered factor of that copy.
InverseLogdet spd_inverse_logdet(std::span<const double> a, std::size_t n);
// Sum of ln a_ii, i ascending, without a sign check.
double sum_log_diagonal(std::span<const double> a, std::size_t n);

struct QrResult {
  std::vector<double> q;  // m x n; a column whose residual norm is <= 1e-12 stays zero
  std::vector<double> r;  // n x n, upper triangular
};
QrResult qr_decompose(std::span<const double> a, std::size_t m, std::size_t n);

struct EigenResult {
  std::vector<double> values;   // n, descending under the IEEE total order, stable
  std::vector<double> vectors;  // n x n, eigenvector b in column b
};
// Classical Jacobi with largest-element pivoting; absent unless every off-diagonal entry is
// below 1e-12 within the first max_rotations pivot searches (so max_rotations = 0 is absent).
std::optional<EigenResult> symmetric_eigen(std::span<const double> a, std::size_t n,
                                           std::size_t max_rotations);

std::vector<double> transpose(std::span<const double> a, std::size_t m, std::size_t n);
// a (p x m) times b (m x n), row by row with k ascending; zero entries of a (+0 and -0) are
// skipped, so non-finite entries of b that meet only zeros do not reach the result.
std::vector<double> matmul(std::span<const double> a, std::span<const double> b, std::size_t p, std::size_t m,
             std::size_t n);

}  // namespace merova
