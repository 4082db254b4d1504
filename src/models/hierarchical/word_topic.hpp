// Word-major dense topic-word counts, the layout of the hierarchical samplers: word w's counts
// of every topic are contiguous (row w, `stride` >= K entries), so a token's draw reads one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/array.hpp"

namespace merova {

// The K x V estimate (n_kw + beta) / (n_k + V beta) from word-major counts n_kw at
// counts[w * stride + k] and the topic totals n_k (K of them).
Matrix topic_word_from_word_major(std::span<const std::uint32_t> counts, std::size_t stride,
                                  std::span<const std::uint32_t> totals, std::size_t num_words, double beta);

}  // namespace merova
