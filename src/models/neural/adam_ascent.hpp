// Adam for gradient ascent, the variant beside adam.hpp's descent optimisers: no weight decay,
// m = 0.9 m + 0.1 g and v = 0.999 v + 0.001 g^2 (moments first, as written), bias corrections
// 1 - beta^t with the full 64-bit step count, and p += r (m / c1) / (sqrt(v / c2) + 1e-8).
// Its arithmetic differs from adam_update's in operand order and step conversion, so the two
// stay separate. Never saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace merova {

// Adam ascent state of one parameter array.
struct AdamAscentSlot {
  std::vector<double> m, v;
  std::uint64_t step = 0;
  double learning_rate = 0.0;
  std::vector<std::uint64_t> visited_at;  // per row, the step that last updated it (step_rows)

  static AdamAscentSlot make(std::size_t n, double learning_rate);
  // One step over the whole array: p += r * mhat / (sqrt(vhat) + 1e-8).
  void step_dense(std::span<double> params, std::span<const double> grads);
  // One step (one count, whatever the number of rows) over rows `rows` of width `width`, each
  // visited once in list order (repeats skipped); other rows keep their moments.
  void step_rows(std::span<double> params, std::span<const double> grads, std::span<const std::uint64_t> rows,
                 std::size_t width);
};

}  // namespace merova
