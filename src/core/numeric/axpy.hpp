// Row updates y += a * x shared by the fixed-order products. Every y entry is its own sum, so
// vectorising keeps each one's order.
#pragma once

#include <cmath>
#include <cstddef>

namespace merova {

// y[i] += a * x[i].
inline void axpy(double* __restrict y, const double* __restrict x, double a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// y[i] += x * a[i] where a[i] != 0 (an exact zero multiplier contributes nothing). For a
// finite x the skipped terms are x * 0 = +-0, and adding +-0 leaves every partial sum as it
// is (a sum started at +0 is never -0), so the plain product gives the same bits and
// vectorises; only an infinite or NaN x needs the explicit skip.
inline void axpy_skip_zero(double* __restrict y, const double* __restrict a, double x, std::size_t n) {
  if (std::isfinite(x)) {
    axpy(y, a, x, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != 0.0) y[i] += x * a[i];
}

// y[i] = (((y[i] + a0 x0[i]) + a1 x1[i]) + a2 x2[i]) + a3 x3[i]: four axpy calls in one pass,
// each y entry receiving the same additions in the same order.
inline void axpy4(double* __restrict y, const double* __restrict x0, const double* __restrict x1,
                  const double* __restrict x2, const double* __restrict x3, const double* a, std::size_t n) {
  const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  for (std::size_t i = 0; i < n; ++i) y[i] = (((y[i] + a0 * x0[i]) + a1 * x1[i]) + a2 * x2[i]) + a3 * x3[i];
}

// The work of a product of a x b x c multiply-adds, for thread_request.
inline double multiply_adds(std::size_t a, std::size_t b = 1, std::size_t c = 1) {
  return static_cast<double>(a) * static_cast<double>(b) * static_cast<double>(c);
}

}  // namespace merova
