/*
 * Moves parameters up their gradient with Adam, over a whole array or over chosen rows. Both step
 * methods raise the shared count before computing the bias corrections, which would otherwise
 * divide by zero at the first step. The moments come from make and must cover every parameter
 * index touched.
 */
#include "models/neural/adam_ascent.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace merova {

namespace {

constexpr double kBeta1 = 0.9, kBeta2 = 0.999;

inline void ascent_update(double& p, double& m, double& v, double g, double r, double c1, double c2) {
  m = kBeta1 * m + (1.0 - kBeta1) * g;
  v = kBeta2 * v + (1.0 - kBeta2) * (g * g);
  p += r * (m / c1) / (std::sqrt(v / c2) + 1e-8);
}

}  // namespace

AdamAscentSlot AdamAscentSlot::make(std::size_t n, double learning_rate) {
  AdamAscentSlot slot;
  slot.m.assign(n, 0.0);
  slot.v.assign(n, 0.0);
  slot.learning_rate = learning_rate;
  return slot;
}

void AdamAscentSlot::step_dense(std::span<double> params, std::span<const double> grads) {
  const std::uint64_t t = ++step;
  const double c1 = 1.0 - std::pow(kBeta1, static_cast<double>(t)), c2 = 1.0 - std::pow(kBeta2, static_cast<double>(t));
  for (std::size_t i = 0; i < params.size(); ++i) ascent_update(params[i], m[i], v[i], grads[i], learning_rate, c1, c2);
}

void AdamAscentSlot::step_rows(std::span<double> params, std::span<const double> grads,
                               std::span<const std::uint64_t> rows, std::size_t width) {
  const std::uint64_t t = ++step;
  const double c1 = 1.0 - std::pow(kBeta1, static_cast<double>(t)), c2 = 1.0 - std::pow(kBeta2, static_cast<double>(t));
  if (width == 0) return;
  // New rows get 0, which never equals a counted step, and older stamps stay behind t, so nothing
  // needs clearing between steps.
  visited_at.resize(params.size() / width, 0);
  for (const std::uint64_t r : rows) {
    // Rows 2, 2, 5 of width 3 update elements 6 to 8 once, then 15 to 17.
    if (visited_at[r] == t) continue;
    visited_at[r] = t;
    for (std::size_t i = r * width; i < (r + 1) * width; ++i)
      ascent_update(params[i], m[i], v[i], grads[i], learning_rate, c1, c2);
  }
}

}  // namespace merova
