// Pieces the joint-distribution checks of the multi-view samplers share beside topic_joint.hpp:
// the statistic of items that share a cell, and a generator for a production kernel.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "support/joint_check.hpp"

namespace merova::test_support {

// The number of pairs of items that fall in one cell, the cells given per item (how
// concentrated a Dirichlet-multinomial is: it grows as its prior shrinks).
inline double pairs_in_cells(std::span<const std::size_t> cells, std::size_t num_cells) {
  std::vector<double> n(num_cells, 0.0);
  double pairs = 0.0;
  for (std::size_t c : cells) pairs += n[c]++;
  return pairs;
}

// A production kernel's generator for one call, keyed from the check's generator.
inline ChaCha8 kernel_generator(JointRng& rng) { return seed_rng_from_u64<ChaCha8>(rng.next_u64()); }

}  // namespace merova::test_support
