// SeededLDA's warp fit runs warp_sweep with the seed prior attached: its word steps read the
// seed pseudo-counts in their acceptance (beta + m(k, w), and each topic's prior mass over the
// words) and in their proposal (a word's seeded topics drawn with their total pseudo-count). The
// token-by-token form is in SeededLdaJoint.WarpTokenStepsKeepTheJoint; here the sweep as the fit
// runs it, from fixed topics and proposals, against the law of its steps enumerated with the
// counts the sweep gives them (gibbs/warp_sweep_law.hpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/random/seed.hpp"
#include "gibbs/warp_sweep_law.hpp"
#include "models/gibbs/warp.hpp"
#include "models/seeded_lda/seed_prior.hpp"

namespace seeded_warp_joint_test {

using namespace merova;
using namespace merova::test_support;

TEST(SeededLdaJoint, WarpSweepDrawsTheLawOfItsSteps) {
  // Two topics over three words: word 0 seeded in topic 0, word 1 in both (one pseudo-count, as
  // a fit prices a word), word 2 in none. Then the next sweep on the same sampler.
  const SeedTables seeds{{{0, 1}, {1}}, {{1.5, 0.5}, {0.5}}};
  const std::vector<DocIds> docs = {{0, 1, 0}, {1, 2, 0, 2}};
  const std::vector<std::vector<std::uint32_t>> starts = {{0, 1, 1, 1, 0, 0, 1}, {1, 1, 0, 0, 0, 1, 1}};
  const std::vector<std::vector<std::uint32_t>> proposals = {{1, 0, 0, 0, 1, 1, 0}, {0, 1, 1, 1, 1, 0, 0}};
  const std::vector<double> alpha = {0.3, 0.4};
  std::uint64_t seed = joint_seed(35);
  for (std::size_t start = 0; start < starts.size(); ++start) {
    JointRng rng = seed_rng_from_u64<JointRng>(seed++);
    WarpSampler s = init_warp_sampler(docs, 3, 2, alpha, 0.2, rng);
    s.seed_prior = build_seed_prior(seeds, 2, 3, 0.2);
    s.assignments = starts[start];
    s.proposals = proposals[start];
    warp_recount(s);
    expect_warp_sweep_law(s, 20000, seed++, "warp sweep, seed prior, start " + std::to_string(start));
    warp_sweep(s, rng);
    expect_warp_sweep_law(s, 20000, seed++, "warp sweep, seed prior, start " + std::to_string(start) + ", next sweep");
  }
}

}  // namespace seeded_warp_joint_test
