// Initial topic assignments of a fresh TopicModel: every token gets a topic, the packed rows are
// built at their final size (min(frequency, K) slots) and the totals follow. Both initialisers
// refuse, before changing anything, a corpus whose most frequent word would overflow a packed
// entry (ValueError).
#pragma once

#include <cstdint>
#include <span>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

// Every token's topic uniform in [0, K), documents and tokens in corpus order.
void init_topic_model_random(TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng);

// Every token's topic drawn from the word's column of `topic_word` (K rows of at least V
// weights; negative weights count as 0); a word without positive weight draws uniformly.
void init_topic_model_from_topic_word(TopicModel& m, std::span<const DocIds> docs, const Matrix& topic_word,
                                      MultiplicativePcg128& rng);

// The spectral start: anchor-word topic-word rows (a random projection above
// `projection_threshold` words) drive init_topic_model_from_topic_word; when the spectral
// initialiser declines, the random initialiser runs. Returns whether the spectral rows were used.
// The spectral statistics poll `progress` as they go (it may throw to stop).
bool init_topic_model_spectral(TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng,
                               Progress& progress, std::size_t projection_threshold = 10000);

}  // namespace merova
