/*
 * Builds alias tables by scaling the weights to a mean of 1 and letting each slot below 1 take its
 * missing mass from one slot at or above 1.
 */
#include "models/gibbs/alias.hpp"

namespace merova {

void build_alias_into(std::span<const double> weights, double* prob, std::uint32_t* alias, AliasScratch& s) {
  const std::size_t n = weights.size();
  if (n == 0) return;
  double sum = 0.0;
  for (double w : weights) sum += w;
  if (!(sum > 0.0)) {
    for (std::size_t i = 0; i < n; ++i) prob[i] = 1.0, alias[i] = static_cast<std::uint32_t>(i);
    return;
  }
  const double scale = static_cast<double>(n) / sum;
  s.scaled.resize(n);
  s.small.clear();
  s.large.clear();
  double* q = s.scaled.data();
  for (std::size_t i = 0; i < n; ++i) {
    q[i] = weights[i] * scale;
    prob[i] = 0.0;
    alias[i] = 0;
    (q[i] < 1.0 ? s.small : s.large).push_back(static_cast<std::uint32_t>(i));
  }
  // Weights {1, 3} scale to {0.5, 1.5}: slot 0 gets prob 0.5 and alias 1, and slot 1 drops to 1.0,
  // staying in large.
  while (!s.small.empty() && !s.large.empty()) {
    const std::uint32_t sm = s.small.back(), lg = s.large.back();
    prob[sm] = q[sm];
    alias[sm] = lg;
    q[lg] = q[lg] - (1.0 - q[sm]);
    s.small.pop_back();
    if (q[lg] < 1.0) {
      s.large.pop_back();
      s.small.push_back(lg);
    }
  }
  // Once one stack is empty, the leftovers are full up to rounding and keep their own outcome.
  for (std::uint32_t i : s.small) prob[i] = 1.0;
  for (std::uint32_t i : s.large) prob[i] = 1.0;
}

AliasTable build_alias_table(std::span<const double> weights) {
  AliasTable t;
  t.prob.resize(weights.size());
  t.alias.resize(weights.size());
  AliasScratch s;
  build_alias_into(weights, t.prob.data(), t.alias.data(), s);
  return t;
}

}  // namespace merova
