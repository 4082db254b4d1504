// Eigen-decomposition of a small dense symmetric matrix by cyclic Jacobi rotations, eigenpairs
// in descending order of eigenvalue. Serves randomized PCA, the spectral start of the UMAP
// layout and whitening steps. Unlike `symmetric_eigen` (largest-element pivoting, 1e-12 stop)
// and the factorisation solvers' `cyclic_jacobi` (unordered, relative stop), this one sweeps
// until the strict upper triangle's squared sum is <= 1e-30 (absolute) or 100 sweeps have run,
// rotates with t = 1 for theta = +0 and -0 alike, and sorts stably.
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

}  // namespace merova
