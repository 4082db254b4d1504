// Walker alias tables (O(1) draws from a discrete distribution) and the seed-word prior
// extension shared by the Metropolis-Hastings and CVB0 states.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/pcg.hpp"
#include "core/random/uniform.hpp"

namespace merova {

struct AliasTable {
  std::vector<double> prob;            // acceptance threshold of each slot
  std::vector<std::uint32_t> alias;    // alternative outcome of each slot
};

// Stacks of the construction, reused between tables.
struct AliasScratch {
  std::vector<double> scaled;
  std::vector<std::uint32_t> small, large;
};

// Builds the table of `weights` into prob/alias (n slots each). A sum that is not > 0 (NaN
// included) gives the uniform table (prob 1, identity aliases) without dividing.
void build_alias_into(std::span<const double> weights, double* prob, std::uint32_t* alias, AliasScratch& scratch);
AliasTable build_alias_table(std::span<const double> weights);

// Slot i uniform below n, then i when a uniform u < prob[i], else alias[i].
inline std::uint32_t draw_from_alias(const double* prob, const std::uint32_t* alias, std::size_t n,
                                     MultiplicativePcg128& rng) {
  const std::uint64_t i = uniform_below(rng, n);
  const double u = uniform01(rng);
  return u < prob[i] ? static_cast<std::uint32_t>(i) : alias[i];
}
inline std::uint32_t draw_from_alias(const AliasTable& t, MultiplicativePcg128& rng) {
  ensure(!t.prob.empty(), "alias table is not empty");
  return draw_from_alias(t.prob.data(), t.alias.data(), t.prob.size(), rng);
}

// Seed-word pseudo-counts: word w carries word_extra[w][i] extra prior mass in topic
// word_topics[w][i] (ascending topics); topic_beta_sum[k] replaces beta_sum in denominators.
struct SeedPrior {
  std::vector<double> topic_beta_sum;
  std::vector<std::vector<std::uint32_t>> word_topics;
  std::vector<std::vector<double>> word_extra;
};

// Writes beta_wk for every k of word w into out (K values): beta plus the listed extras.
inline void seed_word_prior(const SeedPrior& sp, std::uint32_t w, double beta, std::span<double> out) {
  std::fill(out.begin(), out.end(), beta);
  if (w >= sp.word_topics.size()) return;
  const auto& topics = sp.word_topics[w];
  for (std::size_t i = 0; i < topics.size(); ++i)
    if (topics[i] < out.size()) out[topics[i]] = beta + sp.word_extra[w][i];
}

}  // namespace merova
