/*
 * Compares each document's word counts with the counts its topic mixture predicts, and sums the
 * squared, variance-scaled differences over the full vocabulary. Two vectors of vocabulary length
 * are reused from document to document, one for counts and one for probabilities. After the loop,
 * the sum is divided by the degrees of freedom left once the model's parameters are subtracted.
 */
#include "core/inspect/residual_dispersion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/inspect/topic_metrics.hpp"

namespace merova {

ResidualDispersion residual_dispersion(const Matrix& beta, const Rows& theta,
                                       const std::vector<std::vector<std::uint32_t>>& docs, double tol,
                                       Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  const std::size_t K = beta.rows, V = beta.cols, N = theta.size();
  ResidualDispersion out;
  std::vector<double> q(V), x(V);
  const std::size_t visited = std::min(N, docs.size());
  for (std::size_t i = 0; i < visited; ++i) {
    const auto& doc = docs[i];
    polls.spend(doc.size() + 1);
    std::fill(x.begin(), x.end(), 0.0);
    std::size_t tokens = 0;
    for (std::uint32_t id : doc)
      if (id < V) {
        x[id] += 1.0;
        ++tokens;
      }
    // Without counted tokens n would be 0 and the residuals below would divide by it.
    if (tokens == 0) continue;

    std::fill(q.begin(), q.end(), 0.0);
    const auto& weights = theta[i];
    const std::size_t topics = std::min(K, weights.size());
    polls.spend((topics + 8) * V);  // q over the topics, then the residuals
    for (std::size_t j = 0; j < topics; ++j) {
      const double t = weights[j];
      if (t == 0.0) continue;
      const auto row = beta.row(j);
      for (std::size_t v = 0; v < V; ++v) q[v] += t * row[v];
    }
    // Keeps q and 1 - q above zero, since both are divisors below.
    for (double& p : q) p = std::clamp(p, 1e-12, 0.999999999999);

    const double n = static_cast<double>(tokens);
    for (std::size_t v = 0; v < V; ++v) {
      const double qv = q[v], xv = x[v];
      // Counts cells by expected count, not observed: with tol 0.01 and 10 tokens, a word counts
      // once q exceeds 0.001.
      if (tol < n * qv) out.nhat += 1.0;
      // This is (x - nq)^2 / (nq(1 - q)) multiplied out. For n = 10, q = 0.2, x = 3 it gives -3 /
      // 1.6 + 2 / 0.8 = 0.625, the same as 1 / 1.6. Words absent from the document still add nq /
      // (1 - q).
      out.statistic += (xv * xv - 2.0 * xv * qv * n) / (n * qv * (1.0 - qv)) + n * qv / (1.0 - qv);
    }
  }
  const double vd = static_cast<double>(V), kd = static_cast<double>(K), nd = static_cast<double>(N);
  // Doubles are used so that a zero count cannot wrap around. N counts the theta rows, including
  // those whose document was skipped: V = 1000, K = 10 and N = 200 give 9990 + 1800 = 11790.
  out.num_params = (vd - 1.0) * kd + (kd - 1.0) * nd;
  out.df = out.nhat - vd - out.num_params;
  out.dispersion = out.df > 0.0 ? out.statistic / out.df : std::numeric_limits<double>::quiet_NaN();
  return out;
}

}  // namespace merova
