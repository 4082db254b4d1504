// Dispersion of a topic model's multinomial residuals over documents, the statistic used to
// judge whether the number of topics is too small. A pure function on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

// The result, in the order of the Python tuple (dispersion, df, num_params, statistic, nhat).
struct ResidualDispersion {
  double dispersion = 0.0;  // statistic / df when df > 0, else NaN
  double df = 0.0;          // nhat - V - num_params
  double num_params = 0.0;  // (V - 1) K + (K - 1) N, N the number of theta rows
  double statistic = 0.0;   // sum of squared Pearson residuals
  double nhat = 0.0;        // number of (document, word) cells with tol < n q
  bool operator==(const ResidualDispersion&) const = default;
};

// inspect_residual_dispersion(beta, theta, docs, tol=0.01). Document i is paired with theta
// row i for the first min(N, len(docs)) positions; its expected word probabilities are
// q = sum over topics j < min(K, len(theta[i])) of theta[i][j] beta[j], clamped into
// [1e-12, 0.999999999999]; token ids >= V are ignored, and a document without a token below
// V contributes nothing. Rows of theta may differ in length. The chi-squared p-value is
// left to the caller (from statistic and df).
// `progress`, when given, is polled once per document (each costs a pass over beta).
ResidualDispersion residual_dispersion(const Matrix& beta, const Rows& theta,
                                       const std::vector<std::vector<std::uint32_t>>& docs, double tol = 0.01,
                                       Progress* progress = nullptr);

}  // namespace merova
