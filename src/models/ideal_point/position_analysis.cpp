/*
 * Reads a fitted topic model in three ways: it totals expected tokens per author and topic, turns
 * such totals into standard errors for the author positions, and ranks the words that separate the
 * two ends of one axis. The totals have the authors-by-topics shape that the standard errors take
 * as their information weights. The error and ranking code both get word probabilities from
 * topic_word_at_position, evaluated at an author's position or at two mirrored points. No state is
 * kept between calls.
 */
#include "models/ideal_point/position_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/numeric/linalg.hpp"
#include "models/ideal_point/content.hpp"

namespace merova {

Matrix expected_topic_tokens(const Matrix& doc_topic, std::span<const std::uint64_t> doc_author,
                             std::span<const std::vector<std::uint32_t>> docs, std::size_t num_authors) {
  const std::size_t K = doc_topic.cols;
  Matrix t(num_authors, K);
  // Stops at the shortest of the three inputs, so surplus rows, authors or documents are ignored
  // rather than read past the end.
  const std::size_t D = std::min({doc_topic.rows, doc_author.size(), docs.size()});
  for (std::size_t d = 0; d < D; ++d) {
    if (doc_author[d] >= num_authors) continue;
    const double n = static_cast<double>(docs[d].size());
    const auto theta = doc_topic.row(d);
    const auto row = t.row(doc_author[d]);
    // With theta (0.25, 0.75) and 8 tokens, the document adds 2 and 6 to its author's row.
    for (std::size_t k = 0; k < K; ++k) row[k] += theta[k] * n;
  }
  return t;
}

Matrix position_information_se(const Matrix& expected_tokens, const Matrix& base, const Matrix& rows,
                               const Matrix& positions, double x_prior_variance) {
  const std::size_t A = positions.rows, L = positions.cols, K = base.rows, V = base.cols;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix se(A, L, nan);
  std::vector<double> h(L * L), m(L);
  for (std::size_t a = 0; a < A; ++a) {
    std::fill(h.begin(), h.end(), 0.0);
    const auto x = positions.row(a);
    for (std::size_t k = 0; k < K && k < expected_tokens.cols; ++k) {
      const double t = expected_tokens(a, k);
      // The negated test also skips a NaN weight. An author without weight in any topic keeps the
      // prior term alone, so its error is the square root of x_prior_variance.
      if (!(t > 0.0)) continue;
      const std::vector<double> beta = topic_word_at_position(base, rows, k, x);
      for (std::size_t j = 0; j < L; ++j) {
        const auto r = rows.row(k * L + j);
        double s = 0.0;
        for (std::size_t v = 0; v < V; ++v) s += beta[v] * r[v];
        m[j] = s;
      }
      for (std::size_t j = 0; j < L; ++j) {
        const auto rj = rows.row(k * L + j);
        for (std::size_t l = j; l < L; ++l) {
          const auto rl = rows.row(k * L + l);
          double s = 0.0;
          for (std::size_t v = 0; v < V; ++v) s += beta[v] * rj[v] * rl[v];
          // With beta (0.5, 0.5) and a single loading row (1, -1), s is 1 and the mean is 0, so c
          // is 1; a weight of 4 then adds 4 to h.
          const double c = s - m[j] * m[l];
          h[j * L + l] += t * c;
          // Only pairs with l >= j are computed, so the value is mirrored here; the test keeps the
          // diagonal from being added twice.
          if (j != l) h[l * L + j] += t * c;
        }
      }
    }
    for (std::size_t j = 0; j < L; ++j) h[j * L + j] += 1.0 / x_prior_variance;
    const auto out = se.row(a);
    if (L == 1) {
      if (h[0] > 0.0) out[0] = 1.0 / std::sqrt(h[0]);
      continue;
    }
    std::optional<std::vector<double>> inv = spd_inverse(h, L);
    if (!inv) {
      std::vector<double> repaired = h;
      make_diagonally_dominant(repaired, L);
      inv = spd_inverse(repaired, L);
    }
    // The row was filled with NaN at the start, so leaving it untouched marks the failure and the
    // other authors are still computed.
    if (!inv) continue;
    for (std::size_t j = 0; j < L; ++j) {
      const double d = (*inv)[j * L + j];
      if (d > 0.0) out[j] = std::sqrt(d);
    }
  }
  return se;
}

std::pair<WordScores, WordScores> position_shift_words(const Matrix& base, const Matrix& rows, std::size_t k,
                                                       std::size_t num_dims, std::size_t dim, double magnitude,
                                                       bool log_ratio, std::size_t n) {
  std::vector<double> x(num_dims, 0.0);
  x[dim] = magnitude;
  const std::vector<double> plus = topic_word_at_position(base, rows, k, x);
  x[dim] = -magnitude;
  const std::vector<double> minus = topic_word_at_position(base, rows, k, x);
  const std::size_t V = plus.size();
  std::vector<double> score(V);
  std::vector<std::int64_t> key(V);
  for (std::size_t v = 0; v < V; ++v) {
    score[v] = log_ratio ? std::log(std::max(plus[v], 1e-300)) - std::log(std::max(minus[v], 1e-300))
                         : plus[v] - minus[v];
    // Integer keys give a NaN score a definite rank; comparing raw doubles with NaN would break
    // the strict weak ordering that stable_sort requires.
    key[v] = total_order_key(score[v]);
  }
  std::vector<std::size_t> order(V);
  const std::size_t take = std::min(n, V);
  auto ranked = [&](bool descending) {
    // The index list is reset before each ranking, so ties fall back to ascending word index in
    // both directions and not to the order left by the previous sort.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
      return descending ? key[p] > key[q] : key[p] < key[q];
    });
    WordScores out;
    out.reserve(take);
    for (std::size_t i = 0; i < take; ++i) out.emplace_back(order[i], score[order[i]]);
    return out;
  };
  WordScores positive = ranked(true);
  return {std::move(positive), ranked(false)};
}

}  // namespace merova
