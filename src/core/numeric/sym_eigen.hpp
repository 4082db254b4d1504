// Eigen-decomposition of a small dense symmetric matrix by cyclic Jacobi rotations. Serves
// randomized PCA, the spectral start of the UMAP layout, whitening steps and the truncated SVD
// of the factorisation models. Unlike `symmetric_eigen` (largest-element pivoting, 1e-12 stop),
// every sweep here rotates the pairs (p, q), p < q, in row order. The callers' sweeps differ in
// a few rules, named in `CyclicJacobiRule`; `sym_eigen_desc` sweeps under kJacobiSquaredStop and
// sorts the eigenpairs stably in descending order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

struct DescendingEigen {
  std::vector<double> values;  // n eigenvalues, largest first
  Matrix vectors;              // n x n; row k is the unit eigenvector of values[k]
};

// `a` holds n*n values row-major; both triangles are read (the caller passes a symmetric
// matrix; a slightly asymmetric one is rotated as given). Equal eigenvalues keep ascending
// diagonal position; the sort places NaN by the IEEE total order and treats -0 as +0.
// n = 0 gives empty results; a shorter `a` is an InternalError.
DescendingEigen sym_eigen_desc(std::span<const double> a, std::size_t n);

// The rules in which the cyclic Jacobi sweeps differ. Before each of at most 100 sweeps the
// squared sum s of the strict upper triangle is taken (rows ascending); the sweeps stop once
// s <= 1e-30 (`squared_stop`) or sqrt(s) < 1e-14 (else). A pair is rotated when |a_pq| > 1e-300
// (or >= 1e-300 with `rotate_at_limit`), with t = sign(theta) / (|theta| + sqrt(theta^2 + 1)),
// theta = (a_qq - a_pp) / (2 a_pq), where theta = -0 gives t = 1 with `unsigned_zero_theta` and
// t = -1 otherwise; with `clear_pivot`, a_pq and a_qp are set to 0 after the rotation.
struct CyclicJacobiRule {
  bool squared_stop;
  bool rotate_at_limit;
  bool unsigned_zero_theta;
  bool clear_pivot;
};
// The rule of sym_eigen_desc.
inline constexpr CyclicJacobiRule kJacobiSquaredStop{true, false, true, true};
// The rule of the truncated SVD's Gram matrix.
inline constexpr CyclicJacobiRule kJacobiRootStop{false, true, false, false};

// Diagonalises `a` (n x n, row-major, both triangles read and rotated) in place; `vt` becomes
// the rotations' product transposed (row k of vt is the eigenvector of a's diagonal entry k).
// The eigenvalues are left on a's diagonal in no particular order.
void cyclic_jacobi(std::vector<double>& a, std::vector<double>& vt, std::size_t n, const CyclicJacobiRule& rule);

}  // namespace merova
