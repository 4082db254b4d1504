// Test helpers beside joint_check.hpp: a table of checks run one after another, and the pieces
// that models with one topic per token share (LDA and its relatives): the words redrawn given
// the topics, and statistics of tokens, topics and words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/random/uniform.hpp"
#include "support/joint_check.hpp"

namespace merova::test_support {

template <class State>
struct JointCase {
  std::string name;
  JointModel<State> model;
  JointKernel<State> kernel;
  std::size_t thin;  // rounds until the records are nearly independent
  bool faulty;       // a kernel with a weight off, which the check must reject
};

// Every case checked with `draws` forward draws, the first with `seed` and each next one with
// the next seed: a correct kernel must hold and mix, a faulty one be rejected.
template <class State>
void expect_joint_cases(const std::vector<JointCase<State>>& cases, std::size_t draws, std::uint64_t seed) {
  for (const JointCase<State>& c : cases) {
    const JointResult r = joint_check(c.model, c.kernel, {.draws = draws, .thin = c.thin, .seed = seed++});
    if (c.faulty)
      expect_joint_rejects(r, c.name);
    else
      expect_joint_holds(r, c.name);
  }
}

// The words of tokens with topics z (per document, below K) given the topics, each topic's
// Dirichlet(beta) distribution over V words integrated out: per topic a Polya urn, tokens in
// corpus order.
inline void redraw_words_by_topic(const std::vector<std::vector<std::uint32_t>>& z, std::size_t K, std::size_t V,
                                  double beta, std::vector<std::vector<std::uint32_t>>& docs, JointRng& rng) {
  std::vector<double> counts(K * V, beta), totals(K, beta * static_cast<double>(V));
  docs.resize(z.size());
  for (std::size_t d = 0; d < z.size(); ++d) {
    docs[d].resize(z[d].size());
    for (std::size_t i = 0; i < z[d].size(); ++i) {
      const std::size_t k = z[d][i];
      const std::span<const double> row(counts.data() + k * V, V);
      const std::size_t w = pick_by_subtraction(row, uniform01(rng) * totals[k]);
      docs[d][i] = static_cast<std::uint32_t>(w);
      counts[k * V + w] += 1.0;
      totals[k] += 1.0;
    }
  }
}

// Statistics of a state with words `docs` and token topics `z` (both per document): topic 0's
// tokens; pairs of tokens of one document in one topic (how concentrated the documents are:
// alpha); pairs of tokens of one word in one topic and word 0's tokens in topic 0 (how the
// topics and words go together: beta).
template <class State>
std::vector<JointStatistic<State>> token_topic_statistics(std::size_t K, std::size_t V) {
  return {
      {"tokens in topic 0", Stat::Discrete,
       [](const State& x) {
         double n = 0.0;
         for (const auto& z : x.z) n += static_cast<double>(std::count(z.begin(), z.end(), 0u));
         return n;
       }},
      {"pairs of one document and topic", Stat::Discrete,
       [K](const State& x) {
         double pairs = 0.0;
         std::vector<double> n(K);
         for (const auto& z : x.z) {
           std::fill(n.begin(), n.end(), 0.0);
           for (std::uint32_t k : z) pairs += n[k]++;
         }
         return pairs;
       }},
      {"pairs of one word and topic", Stat::Discrete,
       [K, V](const State& x) {
         double pairs = 0.0;
         std::vector<double> n(K * V, 0.0);
         for (std::size_t d = 0; d < x.z.size(); ++d)
           for (std::size_t i = 0; i < x.z[d].size(); ++i) pairs += n[x.z[d][i] * V + x.docs[d][i]]++;
         return pairs;
       }},
      {"tokens of word 0 in topic 0", Stat::Discrete,
       [](const State& x) {
         double n = 0.0;
         for (std::size_t d = 0; d < x.z.size(); ++d)
           for (std::size_t i = 0; i < x.z[d].size(); ++i) n += x.z[d][i] == 0 && x.docs[d][i] == 0;
         return n;
       }},
  };
}

}  // namespace merova::test_support
