// The Fisher-Yates shuffle every fit that walks its documents in a random order uses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/random/uniform.hpp"

namespace merova {

// From the end: for k = n-1 down to 1, j = min(k, floor((k + 1) u)) with u = uniform01(rng)
// (saturating), swap k and j; n - 1 draws, none for n <= 1.
template <class Rng>
void shuffle_in_place(std::span<std::size_t> order, Rng& rng) {
  for (std::size_t k = order.size(); k-- > 1;) {
    const double x = static_cast<double>(k + 1) * uniform01(rng);
    const std::size_t j = static_cast<std::size_t>(std::min<std::uint64_t>(saturating_u64(x), k));
    std::swap(order[k], order[j]);
  }
}

}  // namespace merova
