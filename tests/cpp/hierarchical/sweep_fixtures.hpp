// Shared helpers of the hierarchical sampler tests: a small corpus over three word blocks, and a
// progress reporter that records what a fit reports and how often it polls.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "short_text/short_text_fixtures.hpp"

namespace merova::testing {

// How block_corpus lays out its documents: document d is empty when d % empty_every == empty_at,
// otherwise it has min_len + uniform_below(len_span) tokens.
struct BlockCorpusShape {
  std::size_t empty_every, empty_at, min_len, len_span;
};

// Documents over three blocks of five words (document d draws from block d % 3, so words repeat).
inline Corpus block_corpus(std::size_t num_docs, std::uint64_t seed, BlockCorpusShape shape) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Docs docs;
  for (std::size_t d = 0; d < num_docs; ++d) {
    std::vector<std::uint32_t> doc;
    const std::size_t len = d % shape.empty_every == shape.empty_at ? 0 : shape.min_len + uniform_below(rng, shape.len_span);
    for (std::size_t i = 0; i < len; ++i) doc.push_back(static_cast<std::uint32_t>((d % 3) * 5 + uniform_below(rng, 5)));
    docs.push_back(doc);
  }
  return corpus_of(docs, 15);
}

// Records (sweep, total) of every report (each with no metrics) and counts the polls.
struct Reports final : Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::size_t polls = 0;
  void report(std::uint64_t i, std::uint64_t n, std::initializer_list<Metric> m) override {
    EXPECT_EQ(m.size(), 0u);
    calls.emplace_back(i, n);
  }
  void poll() override { ++polls; }
};

}  // namespace merova::testing
