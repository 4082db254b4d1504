// Document co-occurrence coherence of each topic's most probable words, with additive
// smoothing 0.01. A pure function: it runs on the calling thread with no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

// inspect_semantic_coherence(beta, docs, m): per topic k, over its top list T_k (the
// min(len(beta[k]), m) most probable word ids, ties to the lower id), the sum of
// ln(D[a][b] + 0.01) - ln(D[b][b] + 0.01) for every pair of T_k, where D counts documents
// containing a word (diagonal) or both words, and b is the word of the pair numbered first
// when the top lists are walked topic by topic in rank order. Rows of `beta` may differ in
// length; tokens that are no selected top word are ignored whatever their value. A topic
// with fewer than two words, or no documents, scores 0.0. The work grows with the square of m
// (up to the vocabulary): `progress`, when given, is polled throughout.
std::vector<double> semantic_coherence(const Rows& beta, const std::vector<std::vector<std::uint32_t>>& docs,
                                       std::uint64_t m, Progress* progress = nullptr);

}  // namespace merova
