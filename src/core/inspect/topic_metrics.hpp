// Word scores of each topic from a topic-word probability matrix: FREX, lift, the
// log-ratio score and per-topic exclusivity. Pure functions of their arguments; they run on
// the calling thread and touch no shared state, so the Python functions that wrap them
// convert their arguments, release the interpreter lock and call these directly.
//
// `beta` is K rows of word probabilities (one row per topic), a dense matrix: a caller holding
// rows makes it with rectangular_matrix("beta", rows), which refuses ragged rows. lift_scores
// alone takes rows, since it accepts ragged ones. None of the functions checks values; NaN and
// infinities flow through the arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

// Probabilities are raised to 2^-52 before any logarithm.
inline constexpr double kProbabilityFloor = 0x1p-52;

// ln(max(x, 2^-52)); a NaN gives ln(2^-52).
double floored_log(double x);

// A dense copy of `rows`, all of which must have row 0's length: otherwise ValueError
// "{name} must be rectangular: row {r} has {n} entries, row 0 has {V}". No rows give 0 x 0.
Matrix rectangular_matrix(std::string_view name, const Rows& rows);

// inspect_frex_scores(beta, word_counts, w=0.5): K x V FREX scores, the weighted harmonic
// mean of a word's frequency rank (weight w) and exclusivity rank within its topic, both
// divided by V. The exclusivity is shrunk towards uniform by the word's corpus count only
// when word_counts has exactly V entries (V > 0); any other length, [] included, skips the
// shrinkage silently. K = 0 gives 0 x 0.
// Each of these polls `progress`, when given, once per topic row.
Matrix frex_scores(const Matrix& beta, std::span<const std::uint32_t> word_counts, double w = 0.5,
                   Progress* progress = nullptr);

// inspect_lift_scores(beta, word_counts): ln max(beta, 2^-52) minus the log of the word's
// empirical frequency max(c, 1) / max(T, 1), T the sum of all counts (entries beyond V
// included) and c = word_counts[v], or 1 past its end. Rows may differ in length and keep
// their lengths: nothing here indexes by another row's length, so ragged input is accepted.
Rows lift_scores(const Rows& beta, std::span<const std::uint32_t> word_counts, Progress* progress = nullptr);

// inspect_score_scores(beta): (ln beta[k][v] - mean over topics of ln beta[.][v]) x the raw
// beta[k][v], the logs floored. K = 0 gives 0 x 0.
Matrix score_scores(const Matrix& beta, Progress* progress = nullptr);

// inspect_exclusivity(beta, m, frexw=0.7): per topic, the sum of the FREX values of its m
// most probable words (fewer when V < m), taken in rank order from -0.0. Here frexw weights
// the exclusivity rank (the word's share beta[k][v] / column sum) and 1 - frexw the
// frequency rank. K = 0 gives an empty vector; m = 0 or V = 0 gives -0.0 per topic.
std::vector<double> exclusivity(const Matrix& beta, std::uint64_t m, double frexw = 0.7,
                                Progress* progress = nullptr);

}  // namespace merova
