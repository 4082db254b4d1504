// The early stop of iterative fits: the relative change of a traced value (a log-likelihood,
// a bound, a loss) between its last two points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

namespace merova {

// What the change is measured against: |previous| + 1e-12 (the default), or, with a floor > 0,
// max(|previous|, floor).
struct ChangeScale {
  double floor = 0.0;
};

// Whether a traced value that moved from `previous` to `value` has settled: `tolerance` > 0
// and |value - previous| / scale < tolerance, the scale as `scale` says. A NaN anywhere
// (value, previous or tolerance) never converges.
inline bool relative_change_below(double value, double previous, double tolerance, ChangeScale scale = {}) {
  const double size = std::fabs(previous);
  const double denominator = scale.floor > 0.0 ? std::max(size, scale.floor) : size + 1e-12;
  return tolerance > 0.0 && std::fabs(value - previous) / denominator < tolerance;
}

// relative_change_below on the last two points of `trace` (false with fewer than two);
// `value_of(point)` reads a point's value (the point itself by default).
template <class Trace, class ValueOf = std::identity>
bool trace_converged(const Trace& trace, double tolerance, ValueOf value_of = {}, ChangeScale scale = {}) {
  const std::size_t n = trace.size();
  return n >= 2 && relative_change_below(value_of(trace[n - 1]), value_of(trace[n - 2]), tolerance, scale);
}

}  // namespace merova
