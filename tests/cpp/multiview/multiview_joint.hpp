// Pieces the joint-distribution checks of the multi-view samplers share: Polya urns (a
// Dirichlet-multinomial with its probabilities integrated out, drawn one token at a time), the
// statistic of token pairs that share a cell, a generator for a production kernel, and the
// table of cases each suite runs.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "support/joint_check.hpp"

namespace merova::test_support {

// An urn over n outcomes with prior weights `prior`: each draw picks an outcome by its
// current weight and adds one to it.
struct Urn {
  std::vector<double> weight;
  double total = 0.0;
  explicit Urn(std::vector<double> prior) : weight(std::move(prior)) {
    for (double w : weight) total += w;
  }
  Urn(std::size_t n, double prior) : Urn(std::vector<double>(n, prior)) {}
  std::size_t draw(JointRng& rng) {
    const std::size_t k = pick_by_subtraction(weight, uniform01(rng) * total);
    weight[k] += 1.0;
    total += 1.0;
    return k;
  }
};

// The number of pairs of items that fall in one cell, the cells given per item (a statistic of
// how concentrated a Dirichlet-multinomial is: it grows as its prior shrinks).
inline double pairs_in_cells(std::span<const std::size_t> cells, std::size_t num_cells) {
  std::vector<double> n(num_cells, 0.0);
  double pairs = 0.0;
  for (std::size_t c : cells) pairs += n[c]++;
  return pairs;
}

// A production kernel's generator for one call, keyed from the check's generator.
inline ChaCha8 kernel_generator(JointRng& rng) { return seed_rng_from_u64<ChaCha8>(rng.next_u64()); }

// One check of a table: a kernel on a design's model, the rounds between records, and whether
// it is a faulty variant (which the check must reject).
template <class State, class Design>
struct JointCase {
  const char* name;
  const Design* design;
  JointKernel<State> kernel;
  std::size_t thin;
  bool faulty;
};

// Runs every case with joint_draws(3000) draws, the seeds `seed`, `seed` + 1, ... in order.
template <class State, class Design>
void expect_joint_cases(JointModel<State> (*model)(const Design&), const std::vector<JointCase<State, Design>>& cases,
                        std::uint64_t seed) {
  const std::size_t draws = joint_draws(3000);
  for (const auto& c : cases) {
    const JointResult r = joint_check(model(*c.design), c.kernel, {.draws = draws, .thin = c.thin, .seed = seed++});
    if (c.faulty)
      expect_joint_rejects(r, c.name);
    else
      expect_joint_holds(r, c.name);
  }
}

}  // namespace merova::test_support
