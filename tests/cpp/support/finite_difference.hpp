// Test helper: checks a hand-derived gradient against central differences of its loss,
// entry by entry. For every entry w of `params`: step h = 1e-6 max(1, |w|), the difference
// quotient (L(w + h) - L(w - h)) / ((w + h) - (w - h)) with the whole loss re-run at each
// point, and |fd - g| <= rtol max(|fd|, |g|) + atol. The parameter is restored afterwards.
// Mismatches are reported as test failures naming the tensor and the index.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

namespace merova::test_support {

struct GradientTolerance {
  double rtol = 1e-6;
  // Absolute slack per unit of |loss|: the rounding of the two loss values, divided by the
  // step, is about 1e-16 |L| / 1e-6.
  double atol_per_loss = 1e-9;
};

// Returns the number of mismatching entries (at most the first few are reported in full).
template <class Loss>
int check_gradient(const std::string& name, std::span<double> params, std::span<const double> grad, Loss&& loss,
                   GradientTolerance tol = {}) {
  EXPECT_EQ(params.size(), grad.size()) << name;
  const std::size_t n = std::min(params.size(), grad.size());
  int failures = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = params[i];
    const double h = 1e-6 * std::max(1.0, std::fabs(w));
    params[i] = w + h;
    const double up = loss();
    const double hi = params[i];
    params[i] = w - h;
    const double down = loss();
    const double lo = params[i];
    params[i] = w;
    const double fd = (up - down) / (hi - lo);
    const double bound = tol.rtol * std::max(std::fabs(fd), std::fabs(grad[i])) +
                         tol.atol_per_loss * std::max({1.0, std::fabs(up), std::fabs(down)});
    if (!(std::fabs(fd - grad[i]) <= bound)) {
      if (++failures <= 5)
        ADD_FAILURE() << name << "[" << i << "]: analytic " << grad[i] << ", central difference " << fd
                      << " (bound " << bound << ")";
    }
  }
  return failures;
}

}  // namespace merova::test_support
