/*
 * Gives each token of a fresh model its first topic, by handing a draw function to
 * init_topic_model_with, which calls it token by token and builds the counts. The draw is either
 * uniform or weighted by a topic-word matrix. The spectral start picks between the two, and the
 * same generator then serves whichever one runs.
 */
#include "models/gibbs/init.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/spectral.hpp"
#include "core/random/uniform.hpp"

namespace merova {

void init_topic_model_random(TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng) {
  const std::uint64_t k = m.num_topics;
  init_topic_model_with(m, docs, [&](std::size_t, std::uint32_t) { return static_cast<std::uint32_t>(uniform_below(rng, k)); });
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
      // A NaN weight passes through std::max here and makes the word's total NaN, which the draw
      // below treats as no mass.
      c += std::max(topic_word(t, w), 0.0);
      cumulative[w * k + t] = c;
    }
  }
  init_topic_model_with(m, docs, [&](std::size_t, std::uint32_t w) -> std::uint32_t {
    const double* c = cumulative.data() + static_cast<std::size_t>(w) * k;
    const double mass = c[k - 1];
    // Written as a negation so that a NaN mass also takes the uniform branch.
    if (!(mass > 0.0)) return static_cast<std::uint32_t>(uniform_below(rng, k));
    const double u = uniform01(rng) * mass;
    // The strict comparison passes over topics of zero weight: weights 1, -2, 3 give sums 1, 1, 4,
    // so u = 1 skips topics 0 and 1 and returns 2.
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
  init_topic_model_random(m, docs, rng);
  return false;
}

}  // namespace merova
