/*
 * Turns topic and word embeddings into per-topic word probabilities in two steps that share one
 * buffer: a matrix product fills it with logits, then each row is exponentiated in place after its
 * log normaliser is subtracted. The forms that return a Matrix wrap those that write into a
 * caller's buffer, passing the column count as the stride. The product must be complete before
 * normalising starts, because the second step overwrites the logits.
 */
#include "models/etm/embedding_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "models/neural/products.hpp"

namespace merova {

void embedding_logits_into(const Matrix& word_embeddings, const double* topic_embeddings, std::size_t num_topics,
                           std::size_t dim, std::size_t ld, Matrix& logits, int num_threads) {
  const std::size_t v = word_embeddings.rows;
  const std::size_t e = std::min(dim, word_embeddings.cols);
  checked_size("the topic-word logits", {num_topics, v});
  shape_buffer(logits, num_topics, v);
  // Only e coordinates enter the product, but rows still step by their full stride: with dim 3 and
  // 5 word columns, e is 3 and word rows stay 5 apart. Strides are raised to 1 for matrices
  // without columns.
  neural_gemm(Trans::No, Trans::Yes, num_topics, v, e, topic_embeddings, std::max<std::size_t>(ld, 1),
              word_embeddings.data.data(), std::max<std::size_t>(word_embeddings.cols, 1), 0.0, logits.data.data(),
              std::max<std::size_t>(v, 1), num_threads);
}

Matrix embedding_logits(const Matrix& word_embeddings, const Matrix& topic_embeddings, int num_threads) {
  Matrix logits;
  embedding_logits_into(word_embeddings, topic_embeddings.data.data(), topic_embeddings.rows, topic_embeddings.cols,
                        topic_embeddings.cols, logits, num_threads);
  return logits;
}

double row_log_normaliser(std::span<const double> logits) {
  double m = -std::numeric_limits<double>::infinity();
  for (double l : logits)
    if (l > m) m = l;
  if (logits.empty()) return m;
  double s = 0.0;
  // The shift keeps exp in range: for logits 1000 and 1000, m is 1000, s is 2 and the result is
  // 1000 + ln 2, where exp(1000) would overflow.
  for (double l : logits) s += std::exp(l - m);
  return m + std::log(s);
}

void topic_word_into(const Matrix& word_embeddings, const double* topic_embeddings, std::size_t num_topics,
                     std::size_t dim, std::size_t ld, Matrix& beta, int num_threads) {
  embedding_logits_into(word_embeddings, topic_embeddings, num_topics, dim, ld, beta, num_threads);
  team_for(
      beta.rows, 24 * beta.cols,
      [&](std::size_t k) {
        const auto row = beta.row(k);
        const double z = row_log_normaliser(row);
        // z was taken from the whole row beforehand, so overwriting the logits is harmless; each
        // task touches row k alone.
        for (double& l : row) l = std::exp(l - z);
      },
      num_threads);
}

Matrix topic_word_from_embeddings(const Matrix& word_embeddings, const Matrix& topic_embeddings, int num_threads) {
  Matrix beta;
  topic_word_into(word_embeddings, topic_embeddings.data.data(), topic_embeddings.rows, topic_embeddings.cols,
                  topic_embeddings.cols, beta, num_threads);
  return beta;
}

}  // namespace merova
