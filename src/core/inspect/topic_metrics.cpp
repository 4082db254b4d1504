/*
 * Scores words within topics from floored logarithms, each word's share across topics and ranks
 * inside a topic row. frex_scores turns logs into log shares per column, passes them through
 * shrink_exclusivity when the counts match the vocabulary, and only then ranks the rows, since
 * ranking needs finished columns. exclusivity ranks plain shares and sums over a topic's leading
 * words, while lift_scores and score_scores compare logs with a corpus or cross-topic baseline and
 * rank nothing.
 */
#include "core/inspect/topic_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/inspect/ranking.hpp"

namespace merova {

// std::fmax drops a NaN operand and returns the floor, whereas std::max(x, floor) would let the
// NaN through.
double floored_log(double x) { return std::log(std::fmax(x, kProbabilityFloor)); }

Matrix rectangular_matrix(std::string_view name, const Rows& rows) {
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() != width)
      throw_value_error(fmt("{} must be rectangular: row {} has {} entries, row 0 has {}", name, r,
                            rows[r].size(), width));
  checked_size(name, {rows.size(), width});
  Matrix m(rows.size(), width);
  for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.data.begin() + r * width);
  return m;
}

namespace {

PollBudget polls_of(Progress* progress) { return progress ? PollBudget(*progress) : PollBudget::idle(); }

}  // namespace

static Matrix floored_log_matrix(const Matrix& beta) {
  Matrix logs(beta.rows, beta.cols);
  for (std::size_t i = 0; i < beta.data.size(); ++i) logs.data[i] = floored_log(beta.data[i]);
  return logs;
}

// Shrinks the exclusivity of each word towards uniform over topics by how little evidence
// its corpus count gives (a James-Stein type estimate), in place on the log shares X.
static void shrink_exclusivity(Matrix& X, std::span<const std::uint32_t> word_counts) {
  const std::size_t K = X.rows, V = X.cols;
  const double kd = static_cast<double>(K);
  const double uniform = 1.0 / kd;
  std::vector<double> p(K), s(K);
  for (std::size_t v = 0; v < V; ++v) {
    for (std::size_t k = 0; k < K; ++k) p[k] = std::exp(X(k, v));
    const std::uint32_t c = word_counts[v];
    // Counts 0 and 1 give no variance estimate, and sending them to uniform keeps the divisor c -
    // 1 below at 1 or more.
    if (c <= 1) {
      std::fill(s.begin(), s.end(), uniform);
    } else {
      const double cm1 = static_cast<double>(c) - 1.0;
      double u = 0.0, d = 0.0;
      // u is the estimated sampling variance of the shares and d their squared distance from
      // uniform. With shares 0.9 and 0.1 and c = 10, u = 0.02 and d = 0.32, so lambda = 0.0625 and
      // the shares become 0.875 and 0.125.
      for (std::size_t k = 0; k < K; ++k) u += p[k] * (1.0 - p[k]) / cm1;
      for (std::size_t k = 0; k < K; ++k) {
        const double diff = p[k] - uniform;
        d += diff * diff;
      }
      if (d == 0.0) {
        s = p;
      } else {
        double lambda = u / d;
        // NaN is caught before the clamp, which would pass it on. It arises when an infinite beta
        // entry has turned its whole column into NaN.
        if (std::isnan(lambda)) {
          std::fill(s.begin(), s.end(), uniform);
        } else {
          lambda = std::clamp(lambda, 0.0, 1.0);
          for (std::size_t k = 0; k < K; ++k) s[k] = p[k] * (1.0 - lambda) + lambda / kd;
        }
      }
    }
    for (std::size_t k = 0; k < K; ++k) X(k, v) = floored_log(s[k]);
  }
}

Matrix frex_scores(const Matrix& beta, std::span<const std::uint32_t> word_counts, double w, Progress* progress) {
  const std::size_t K = beta.rows, V = beta.cols;
  if (K == 0) return Matrix();
  PollBudget polls = polls_of(progress);
  Matrix X = floored_log_matrix(beta);  // becomes the log-exclusivity below
  const Matrix L = X;

  // Column log-sum-exp: S[v] = ln(sum over topics of beta[k][v]), stabilised by the maximum.
  std::vector<double> M(V, -std::numeric_limits<double>::infinity()), S(V, 0.0);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t v = 0; v < V; ++v)
      if (L(k, v) > M[v]) M[v] = L(k, v);
  // Subtracting the maximum makes the largest term exp(0) = 1, so for finite input the sum lies
  // between 1 and about K and its logarithm is finite.
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t v = 0; v < V; ++v) S[v] += std::exp(L(k, v) - M[v]);
  for (std::size_t v = 0; v < V; ++v) S[v] = M[v] + std::log(S[v]);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t v = 0; v < V; ++v) X(k, v) = L(k, v) - S[v];

  if (V > 0 && word_counts.size() == V) shrink_exclusivity(X, word_counts);

  Matrix frex(K, V);
  const double vd = static_cast<double>(V);
  std::vector<double> F(V), E(V);
  std::vector<RankEntry> scratch;
  for (std::size_t k = 0; k < K; ++k) {
    polls.spend(32 * V + 1);  // two sorts of the row
    average_ranks(L.row(k), F, scratch);
    average_ranks(X.row(k), E, scratch);
    // With V = 4, w = 0.5, F = 4 and E = 2 this is 1 / (0.5 / 1 + 0.5 / 0.5) = 0.667.
    for (std::size_t j = 0; j < V; ++j) frex(k, j) = 1.0 / (w / (F[j] / vd) + (1.0 - w) / (E[j] / vd));
  }
  return frex;
}

Rows lift_scores(const Rows& beta, std::span<const std::uint32_t> word_counts, Progress* progress) {
  PollBudget polls = polls_of(progress);
  std::uint64_t total = 0;
  for (std::uint32_t c : word_counts) total += c;
  const double h = std::log(std::fmax(static_cast<double>(total), 1.0));
  Rows lift(beta.size());
  for (std::size_t k = 0; k < beta.size(); ++k) {
    const auto& row = beta[k];
    polls.spend(4 * row.size() + 1);
    auto& out = lift[k];
    out.resize(row.size());
    for (std::size_t v = 0; v < row.size(); ++v) {
      const double c = v < word_counts.size() ? static_cast<double>(word_counts[v]) : 1.0;
      // For beta 0.02, c = 10 and a total of 1000 this is ln(0.02 / 0.01) = 0.693: the word is
      // twice as likely here as in the corpus.
      out[v] = floored_log(row[v]) - (std::log(std::fmax(c, 1.0)) - h);
    }
  }
  return lift;
}

Matrix score_scores(const Matrix& beta, Progress* progress) {
  const std::size_t K = beta.rows, V = beta.cols;
  if (K == 0) return Matrix();
  PollBudget polls = polls_of(progress);
  const Matrix L = floored_log_matrix(beta);
  std::vector<double> mean(V, 0.0);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t v = 0; v < V; ++v) mean[v] += L(k, v);
  const double kd = static_cast<double>(K);
  for (double& x : mean) x /= kd;
  Matrix score(K, V);
  for (std::size_t k = 0; k < K; ++k) {
    polls.spend(8 * V + 1);  // the row's logarithms above and its scores
    // For two topics with 0.4 and 0.1 the mean log is ln 0.2, giving 0.4 ln 2 = 0.277 and 0.1 ln
    // 0.5 = -0.069.
    for (std::size_t v = 0; v < V; ++v) score(k, v) = (L(k, v) - mean[v]) * beta(k, v);
  }
  return score;
}

std::vector<double> exclusivity(const Matrix& beta, std::uint64_t m, double frexw, Progress* progress) {
  const std::size_t K = beta.rows, V = beta.cols;
  PollBudget polls = polls_of(progress);
  std::vector<double> result(K, -0.0);
  if (K == 0) return result;
  std::vector<double> colsum(V, 0.0);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t v = 0; v < V; ++v) colsum[v] += beta(k, v);
  // A word with zero weight in every topic gets share 0 / 2^-52 = 0 here instead of the NaN of 0 /
  // 0.
  for (double& s : colsum) s = std::fmax(s, kProbabilityFloor);

  const double vd = static_cast<double>(V);
  std::vector<double> x(V), E(V), F(V);
  std::vector<RankEntry> scratch;
  for (std::size_t k = 0; k < K; ++k) {
    polls.spend(48 * V + 1);  // three sorts of the row
    const auto row = beta.row(k);
    for (std::size_t j = 0; j < V; ++j) x[j] = row[j] / colsum[j];
    average_ranks(x, E, scratch);
    // Raw probabilities are ranked, so values below the floor stay distinct, whereas frex_scores
    // sees them as equal.
    average_ranks(row, F, scratch);
    double sum = -0.0;
    for (std::uint32_t j : top_indices(row, m)) sum += 1.0 / (frexw / (E[j] / vd) + (1.0 - frexw) / (F[j] / vd));
    result[k] = sum;
  }
  return result;
}

}  // namespace merova
