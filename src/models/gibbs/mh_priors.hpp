// What the two Metropolis-Hastings sampler states (WarpLDA, LightLDA) share: the priors
// re-estimated on the packed count state, copied back into the sampler (alpha and its alias
// table, beta and beta_sum), the start of the packed state made from a sampler, and the
// document-topic means of the current assignments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "models/gibbs/alias.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

template <class Sampler>
void copy_priors_to_sampler(Sampler& s, const TopicModel& m) {
  ensure(m.alpha.size() == s.alpha.size(), "re-estimated alpha has K values");
  s.alpha = m.alpha;
  s.alpha_sum = 0.0;
  for (double a : s.alpha) s.alpha_sum += a;
  s.beta = m.beta;
  s.beta_sum = static_cast<double>(s.num_words) * s.beta;
  s.alpha_alias = build_alias_table(s.alpha);
}

// A packed TopicModel with the sampler's priors (alpha, beta, beta_sum) and topic totals; its
// word rows and assignments are the caller's to fill.
template <class Sampler>
TopicModel packed_model_with_priors(const Sampler& s) {
  TopicModel m = new_topic_model(s.num_topics, s.num_words, s.alpha_sum, s.beta);
  ensure(m.alpha.size() == s.alpha.size(), "sampler alpha has K values");
  m.alpha = s.alpha;
  m.beta_sum = s.beta_sum;
  for (std::size_t t = 0; t < s.num_topics; ++t) m.topic_totals[t] = static_cast<std::uint32_t>(s.topic_totals[t]);
  return m;
}

// acc (D x K, at least D rows) += (n_dk + alpha_k) / (L_d + alpha_sum), with the shared alpha.
template <class Sampler>
void add_doc_topic_means(const Sampler& s, Matrix& acc) {
  const std::size_t k = s.num_topics, nd = s.num_docs();
  ensure(acc.rows >= nd && acc.cols == k, "document-topic accumulator has D rows of K");
  std::vector<std::int64_t> hist(k);
  for (std::size_t d = 0; d < nd; ++d) {
    std::fill(hist.begin(), hist.end(), 0);
    for (std::size_t i = s.doc_offsets[d]; i < s.doc_offsets[d + 1]; ++i) ++hist[s.assignments[i]];
    const double denom = static_cast<double>(s.doc_offsets[d + 1] - s.doc_offsets[d]) + s.alpha_sum;
    double* out = acc.row(d).data();
    for (std::size_t t = 0; t < k; ++t) out[t] += (static_cast<double>(hist[t]) + s.alpha[t]) / denom;
  }
}

}  // namespace merova
