// Topic-word distributions from embeddings: the probability of word v under topic k is the
// softmax over the vocabulary of the inner products rho_v . alpha_k of the word embeddings rho
// (V x E) and the topic embeddings alpha (K x E). ETM builds its topic-word rows with it on
// both inference paths, and the ideal-point topic model uses the same map.
//
// The K x V logits are one tiled product over the common leading coordinates of the two
// matrices (the narrower one governs), whose tiles depend on the shape alone, so the bits
// never depend on the team; each row is then normalised by its own log-sum-exp, shifted by
// its largest value so that no exponent is positive.
#pragma once

#include <span>

#include "core/base/array.hpp"

namespace merova {

// K rows of V probabilities beta[k][v] = exp(l_kv - z_k), z_k the row's log normaliser.
// K = 0 gives no rows, V = 0 rows of no values; E = 0 gives uniform rows. Rows are written
// from the shifted logits, so they sum to 1 up to rounding. Pure: no state, no draws.
Matrix topic_word_from_embeddings(const Matrix& word_embeddings, const Matrix& topic_embeddings, int num_threads = 0);

// The same map into `beta` (reshaped; its buffer is reused) for K topic rows of `dim` values
// with row stride `ld` (DETM maps all of its slices' rows at once).
void topic_word_into(const Matrix& word_embeddings, const double* topic_embeddings, std::size_t num_topics,
                     std::size_t dim, std::size_t ld, Matrix& beta, int num_threads);

// The K x V logits l_kv = rho_v . alpha_k (the first step of the map).
Matrix embedding_logits(const Matrix& word_embeddings, const Matrix& topic_embeddings, int num_threads = 0);
// The same into `logits` (reshaped; its buffer is reused), from K topic rows of `dim` values
// with row stride `ld`.
void embedding_logits_into(const Matrix& word_embeddings, const double* topic_embeddings, std::size_t num_topics,
                           std::size_t dim, std::size_t ld, Matrix& logits, int num_threads);

// m + ln sum_v exp(l_v - m), with m the largest logit (from -inf; NaN never replaces it):
// -inf for an empty row.
double row_log_normaliser(std::span<const double> logits);

}  // namespace merova
