/*
 * Turns word-major topic counts into smoothed topic-word probabilities, transposing the layout on
 * the way.
 */
#include "models/hierarchical/word_topic.hpp"

namespace merova {

Matrix topic_word_from_word_major(std::span<const std::uint32_t> counts, std::size_t stride,
                                  std::span<const std::uint32_t> totals, std::size_t num_words, double beta) {
  const std::size_t K = totals.size();
  const double v_beta = static_cast<double>(num_words) * beta;
  Matrix phi(K, num_words);
  for (std::size_t k = 0; k < K; ++k) {
    // With 3 tokens, 4 words and beta 0.5 the denominator is 5, so a count of 2 gives 2.5 / 5 =
    // 0.5.
    const double denom = static_cast<double>(totals[k]) + v_beta;
    for (std::size_t w = 0; w < num_words; ++w) phi(k, w) = (static_cast<double>(counts[w * stride + k]) + beta) / denom;
  }
  return phi;
}

}  // namespace merova
