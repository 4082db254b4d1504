/*
 * Gives each token of a corpus a starting topic and builds the matching counts in the model. The
 * ways in differ in how a topic is drawn: uniformly, from per-word weights, or from spectral rows
 * handed to the weighted draw. All of them end in init_with, which works on local tables and moves
 * them into the model last. Draws come from the caller's generator in corpus order, so its state
 * on entry decides the result.
 */
#include "models/lda/init.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/spectral.hpp"
#include "core/random/uniform.hpp"

namespace merova {

namespace {

// Steps shared by both initialisers: frequency count and packing check before any change,
// then rows sized min(frequency, K), the drawn assignment and the counts.
template <class DrawTopic>
void init_with(TopicModel& m, std::span<const DocIds> docs, DrawTopic&& draw) {
  const std::uint64_t k = m.num_topics;
  std::vector<std::uint64_t> freq(m.num_words, 0);
  std::uint64_t largest = 0;
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) {
      // The id indexes freq on the next line and rows further down, so it is tested first.
      ensure(w < m.num_words, "corpus word ids lie below the vocabulary size");
      largest = std::max(largest, ++freq[w]);
    }
  // One topic may receive every token of a word, so the highest frequency bounds any single count
  // added below.
  check_packing_limit(largest, k, m.topic_bits);

  std::vector<DocIds> assignments(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    assignments[d].resize(docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) assignments[d][i] = draw(docs[d][i]);
  }
  std::vector<std::vector<std::uint32_t>> rows(m.num_words);
  // A word with f tokens can touch at most f topics: with K = 10, 3 tokens need 3 slots and 50
  // tokens need 10.
  for (std::size_t w = 0; w < rows.size(); ++w) rows[w].assign(std::min<std::uint64_t>(freq[w], k), 0);
  std::vector<std::uint32_t> totals(k, 0);
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t z = assignments[d][i];
      ++totals[z];
      row_add(rows[docs[d][i]], z, m.topic_mask, m.topic_bits);
    }
  // The model is first written here, so an exception thrown earlier leaves its old contents in
  // place.
  m.word_topics = std::move(rows);
  m.assignments = std::move(assignments);
  m.topic_totals = std::move(totals);
}

}  // namespace

void init_topic_model_random(TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng) {
  const std::uint64_t k = m.num_topics;
  init_with(m, docs, [&](std::uint32_t) { return static_cast<std::uint32_t>(uniform_below(rng, k)); });
}

void init_topic_model_from_topic_word(TopicModel& m, std::span<const DocIds> docs, const Matrix& topic_word,
                                      MultiplicativePcg128& rng) {
  const std::size_t k = m.num_topics, v = m.num_words;
  ensure(topic_word.rows >= k && topic_word.cols >= v, "topic-word weights cover K topics and V words");
  // Running sums per word, word-major so a token's draw walks contiguous memory.
  checked_size("num_topics", {k, v});
  std::vector<double> cumulative(k * v);
  for (std::size_t w = 0; w < v; ++w) {
    double c = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
      // Clamping keeps the sums from falling: weights 0.2, -1, 0.3 give 0.2, 0.2, 0.5.
      c += std::max(topic_word(t, w), 0.0);
      cumulative[w * k + t] = c;
    }
  }
  init_with(m, docs, [&](std::uint32_t w) -> std::uint32_t {
    const double* c = cumulative.data() + static_cast<std::size_t>(w) * k;
    const double mass = c[k - 1];
    // The negated test also sends a NaN mass to the uniform draw.
    if (!(mass > 0.0)) return static_cast<std::uint32_t>(uniform_below(rng, k));
    const double u = uniform01(rng) * mass;
    // With sums 0.2, 0.2, 0.5, a u of 0.1 gives topic 0 and 0.3 gives topic 2; topic 1 adds no
    // mass and is passed over. The last topic needs no test, so a u rounded up to the mass still
    // gets a valid topic.
    for (std::size_t t = 0; t + 1 < k; ++t)
      if (u < c[t]) return static_cast<std::uint32_t>(t);
    return static_cast<std::uint32_t>(k - 1);
  });
}

bool init_topic_model_spectral(TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng,
                               Progress& progress, std::size_t projection_threshold) {
  std::optional<Matrix> rows = spectral_init(docs, m.num_topics, m.num_words, projection_threshold, progress);
  if (rows) {
    init_topic_model_from_topic_word(m, docs, *rows, rng);
    return true;
  }
  // spectral_init is not given rng, so this fallback draws just as a direct random start would.
  init_topic_model_random(m, docs, rng);
  return false;
}

}  // namespace merova
