// Position analyses of a fitted ideal-point topic model, read from its word space (the base
// rows and loading rows over the vocabulary: alpha and W in the count representation, the
// word scores S and Dl with word embeddings): how a topic's words shift along one axis, and
// the standard errors of the author positions from the observed information of each
// author's penalised position objective with the topic content held fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"

namespace merova {

// T[a][k] = sum over the documents d of author a of theta_dk * (tokens of d), documents in order.
Matrix expected_topic_tokens(const Matrix& doc_topic, std::span<const std::uint64_t> doc_author,
                             std::span<const std::vector<std::uint32_t>> docs, std::size_t num_authors);

// Per author: H = sum over topics with T[a][k] > 0 of T[a][k] Cov_beta(R_k.) (the covariance of
// the loading rows under beta_k(x_a)), plus 1 / x_prior_variance on the diagonal; returns the
// A x L standard errors sqrt(diag H^-1) (1 / sqrt(H) at L = 1; a failed inverse is retried on
// a diagonally dominant copy; a non-positive entry gives NaN).
Matrix position_information_se(const Matrix& expected_tokens, const Matrix& base, const Matrix& rows,
                               const Matrix& positions, double x_prior_variance);

// The words of topic k that rise most at +magnitude (first) and at -magnitude (second) of
// dimension `dim`: every word scored by beta(+) - beta(-) ("prob") or by the log ratio with
// each probability floored at 1e-300, ranked by a stable sort under the IEEE total order
// (descending, then ascending), the first n of each as (word index, score).
using WordScores = std::vector<std::pair<std::size_t, double>>;
std::pair<WordScores, WordScores> position_shift_words(const Matrix& base, const Matrix& rows, std::size_t k,
                                                       std::size_t num_dims, std::size_t dim, double magnitude,
                                                       bool log_ratio, std::size_t n);

}  // namespace merova
