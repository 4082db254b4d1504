// Initial topic assignments of a fresh TopicModel: every token gets a topic, the packed rows are
// built at their final size (min(frequency, K) slots) and the totals follow. Both initialisers
// refuse, before changing anything, a corpus whose most frequent word would overflow a packed
// entry (ValueError).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// The steps every random start shares: the frequency count and the packing check before any
// change, then `draw(d, word)` for every token, documents and tokens in corpus order, rows
// sized min(frequency, K), and the counts of the drawn assignment.
template <class DrawTopic>
void init_topic_model_with(TopicModel& m, std::span<const DocIds> docs, DrawTopic&& draw) {
  const std::uint64_t k = m.num_topics;
  std::vector<std::uint64_t> freq(m.num_words, 0);
  std::uint64_t largest = 0;
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) {
      ensure(w < m.num_words, "corpus word ids lie below the vocabulary size");
      largest = std::max(largest, ++freq[w]);
    }
  check_packing_limit(largest, k, m.topic_bits);

  std::vector<DocIds> assignments(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    assignments[d].resize(docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) assignments[d][i] = draw(d, docs[d][i]);
  }
  m.topic_totals.assign(k, 0);
  count_assignments(m, docs, assignments);
  m.assignments = std::move(assignments);
}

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
