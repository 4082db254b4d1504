// A short dense collapsed-Gibbs LDA (50 sweeps, alpha = beta = 0.1) whose word-topic counts
// give other models a topic-word starting point without a full LDA fit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"

namespace merova {

// V x K token counts per word and topic after the last sweep (rows sum to the word's
// occurrences). The generator advances by one draw per token per pass (51 passes). Polls
// `progress` before every sweep, and within the passes every 2^20 token-topic steps on a large
// corpus (it may throw to stop).
Matrix gibbs_warm_start(std::span<const std::vector<std::uint32_t>> docs, std::uint64_t num_words,
                        std::uint64_t num_topics, ChaCha8& rng, Progress& progress);

}  // namespace merova
