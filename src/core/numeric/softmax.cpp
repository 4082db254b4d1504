/*
 * Turns unconstrained scores into proportions, by softmax or by stick-breaking, and maps Dirichlet
 * parameters to softmax-basis means and variances. Both softmax routines subtract the largest
 * score before exponentiating, so finite scores give exponents of at most 0 and exp cannot
 * overflow. The forms that return a vector size the buffer and leave the work to the `_into`
 * forms.
 */
#include "core/numeric/softmax.hpp"

#include <cmath>
#include <limits>

namespace merova {
namespace {

// Largest value, NaN never winning; `start` when nothing beats it.
inline double max_ignoring_nan(std::span<const double> x, double start) {
  double m = start;
  for (double v : x)
    if (v > m) m = v;
  return m;
}

}  // namespace

std::vector<double> exp_with_reference(std::span<const double> x) {
  std::vector<double> out(x.size() + 1);
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::exp(x[i]);
  out[x.size()] = 1.0;
  return out;
}

std::vector<double> softmax(std::span<const double> x) {
  std::vector<double> out(x.size());
  softmax_into(x, out);
  return out;
}

void softmax_into(std::span<const double> x, std::span<double> out) {
  if (x.empty()) return;
  // A NaN score is passed over here but still enters the sum, so every output becomes NaN; the
  // same happens when all scores are -inf.
  const double m = max_ignoring_nan(x, -std::numeric_limits<double>::infinity());
  double s = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = std::exp(x[i] - m);
    s += out[i];
  }
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = out[i] / s;
}

void softmax_with_reference_into(std::span<const double> x, std::span<double> out) {
  // Starting from 0 counts the implicit component's score. For x = {ln 3}, the terms are 1 and
  // 1/3, the sum is 4/3 and the result {0.75, 0.25}.
  const double m = max_ignoring_nan(x, 0.0);
  double s = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = std::exp(x[i] - m);
    s += out[i];
  }
  out[x.size()] = std::exp(-m);
  s += out[x.size()];
  for (std::size_t i = 0; i <= x.size(); ++i) out[i] = out[i] / s;
}

std::vector<double> softmax_with_reference(std::span<const double> x) {
  std::vector<double> out(x.size() + 1);
  softmax_with_reference_into(x, out);
  return out;
}

StickBreaking stick_breaking(std::span<const double> y) {
  const std::size_t k = y.size();
  StickBreaking out{std::vector<double>(k), std::vector<double>(k)};
  if (k == 0) return out;
  double rest = 1.0;
  for (std::size_t i = 0; i + 1 < k; ++i) {
    double v;
    // Branching on the sign keeps the argument of exp at or below 0.
    if (y[i] >= 0.0) {
      v = 1.0 / (std::exp(-y[i]) + 1.0);
    } else {
      const double e = std::exp(y[i]);
      v = e / (e + 1.0);
    }
    out.fractions[i] = v;
    out.weights[i] = rest * v;
    rest = rest * (1.0 - v);
  }
  out.fractions[k - 1] = 0.0;
  // The last piece takes what is left, so the weights sum to 1 up to rounding: y = {0, 0, 9} gives
  // {0.5, 0.25, 0.25}.
  out.weights[k - 1] = rest;
  return out;
}

LaplacePrior laplace_prior(std::span<const double> alpha) {
  const std::size_t k = alpha.size();
  LaplacePrior out{std::vector<double>(k), std::vector<double>(k)};
  if (k == 0) return out;
  const double kd = static_cast<double>(k);
  double sum_log = -0.0, sum_inv = -0.0;
  for (double a : alpha) {
    sum_log += std::log(a);
    sum_inv += 1.0 / a;
  }
  const double mean_log = sum_log / kd;
  // Zero for K = 2, where both variances equal b_coef: alpha = {1, 1} gives 2/4 = 0.5.
  const double a_coef = -2.0 / kd + 1.0;
  const double b_coef = sum_inv / (kd * kd);
  for (std::size_t i = 0; i < k; ++i) {
    out.means[i] = std::log(alpha[i]) - mean_log;
    out.variances[i] = (1.0 / alpha[i]) * a_coef + b_coef;
  }
  return out;
}

}  // namespace merova
