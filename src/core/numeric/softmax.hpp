// Maps from unconstrained values to topic proportions, and the Laplace approximation of a
// Dirichlet prior in the softmax basis. Sums run in index order from -0.0; maxima ignore NaN.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace merova {

// exp(x_i) for the K-1 inputs, then 1.0 for the implicit reference component; no normalising.
std::vector<double> exp_with_reference(std::span<const double> x);
// exp(x_i - max) / sum; the max starts from -inf.
std::vector<double> softmax(std::span<const double> x);
// The same into `out` (of x's length; it may be x itself), for loops that reuse buffers.
void softmax_into(std::span<const double> x, std::span<double> out);
// LSE of the n terms term(0), ..., term(n - 1): M + ln sum exp(term(k) - M) in index order,
// M the largest non-NaN term; -inf when M is -inf (every term -inf, or no term), the sum then
// not evaluated. Each term is computed twice, with the same bits.
template <class Term>
double log_sum_exp_of(std::size_t n, Term term) {
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const double v = term(k);
    if (v > m) m = v;
  }
  if (m == -std::numeric_limits<double>::infinity()) return m;
  double s = -0.0;
  for (std::size_t k = 0; k < n; ++k) s += std::exp(term(k) - m);
  return m + std::log(s);
}
inline double log_sum_exp(std::span<const double> x) {
  return log_sum_exp_of(x.size(), [x](std::size_t k) { return x[k]; });
}
// Softmax over the K-1 inputs and an implicit 0 as the last component (max starts from 0).
std::vector<double> softmax_with_reference(std::span<const double> x);
// The same into `out` (K values, not aliasing x), for loops that reuse buffers.
void softmax_with_reference_into(std::span<const double> x, std::span<double> out);

struct StickBreaking {
  std::vector<double> fractions;  // v: sigmoid of y_1..y_{K-1}, then 0
  std::vector<double> weights;    // w: the stick pieces, the rest of the stick last
};
// Sigmoid stick-breaking of K values; the last value is not read.
StickBreaking stick_breaking(std::span<const double> y);

struct LaplacePrior {
  std::vector<double> means;      // mu_k = ln alpha_k - mean of ln alpha
  std::vector<double> variances;  // s_k = (1/alpha_k)(1 - 2/K) + (sum 1/alpha) / K^2
};
LaplacePrior laplace_prior(std::span<const double> alpha);

}  // namespace merova
