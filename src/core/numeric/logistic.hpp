// The logistic function, its logarithm and softplus, in the forms the models evaluate them. The forms agree
// in value but not always in the last bit (or in the sign of a NaN), so each keeps its name.
#pragma once

#include <algorithm>
#include <cmath>

namespace merova {

// 1 / (1 + exp(-x)) for x >= 0, else exp(x) / (1 + exp(x)): exp never overflows.
inline double logistic(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// 1 / (1 + exp(-x)) for every x (0 once exp(-x) overflows).
inline double logistic_direct(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// max(x, 0) + log1p(exp(-|x|)): no overflow for large |x|.
inline double softplus(double x) { return std::max(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }

// log1p(exp(-x)) + x for x > 0, else log1p(exp(x)): softplus's value, a NaN keeping its sign.
inline double softplus_by_sign(double x) { return x > 0.0 ? std::log1p(std::exp(-x)) + x : std::log1p(std::exp(x)); }

// ln(1 / (1 + exp(-x))): -log1p(exp(-x)) for x >= 0, else x - log1p(exp(x)); exp never overflows.
inline double log_logistic(double x) { return x >= 0.0 ? -std::log1p(std::exp(-x)) : x - std::log1p(std::exp(x)); }

}  // namespace merova
