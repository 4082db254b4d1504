// Ranking the words of each topic and the UMass coherence of the resulting top lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"

namespace merova {

using TopLists = std::vector<std::vector<std::uint32_t>>;

// For topics 0..num_topics-1 (rows of `topic_word`), the word ids by weight, larger first in
// the IEEE total order (+NaN first, -NaN last, -0 below +0), ties to the lower id; each list
// holds min(n, V) ids and is a prefix of the list for any larger n. `progress`, when given, is
// polled between topics.
TopLists top_word_indices(const Matrix& topic_word, std::size_t num_topics, std::uint64_t n,
                          Progress* progress = nullptr);

// The same for one weight row.
std::vector<std::uint32_t> rank_words(const double* weights, std::size_t num_words, std::uint64_t n);

// UMass coherence of each top list over the corpus documents: the sum over ranked pairs
// (i > j) of ln((co-document count + 1) / max(df(L[j]), 1)); 0 for lists shorter than 2.
// Ids outside the corpus vocabulary are a ValueError. The work grows with the square of the
// lists' length (n up to the vocabulary): `progress`, when given, is polled throughout.
std::vector<double> umass_coherence(const Corpus& corpus, const TopLists& top_lists, std::size_t num_topics,
                                    Progress* progress = nullptr);

}  // namespace merova
