/*
 * Turns the counts of a finished sampler into normalised topic-word, document-topic and
 * segment-topic tables. Each function only reads the sampler and adds the priors to the counts
 * before dividing, except the segment table, which uses the state alphas alone. The three do not
 * depend on each other and can be called in any order.
 */
#include "models/keyatm/keyatm_estimates.hpp"

#include "core/base/error.hpp"
#include "models/keyatm/keyatm_measures.hpp"

namespace merova {

Matrix key_atm_topic_word(const KeyAtmSampler& s) {
  const std::size_t K = s.num_topics, V = s.num_types;
  Matrix phi(K, V);
  const double v_beta = static_cast<double>(V) * s.beta;
  for (std::size_t k = 0; k < K; ++k) {
    double* row = phi.row(k).data();
    const double denom = s.topic_totals[k] + v_beta;
    for (std::size_t v = 0; v < V; ++v) row[v] = (s.topic_word_count(k, v) + s.beta) / denom;
    const std::uint64_t L = s.keyword_list_sizes[k];
    if (k < s.num_keyword_topics && L > 0) {
      const double m_k = s.keyword_totals[k];
      // With gamma1 = gamma2 = 1, n_k = 6 and m_k = 2 this is 3 / 10, so the keyword part gets 0.3
      // of the topic's mass.
      const double pi = (s.gamma1 + m_k) / (((s.gamma1 + s.gamma2) + s.topic_totals[k]) + m_k);
      // Must scale the whole row before the keyword shares are added, or those would be shrunk
      // too.
      for (std::size_t v = 0; v < V; ++v) row[v] *= 1.0 - pi;
      const double kw_denom = m_k + static_cast<double>(L) * s.beta_keyword;
      const std::span<const double> m = s.keyword_row(k);
      for (std::size_t j = 0; j < L; ++j) row[s.keyword_ids[k][j]] += ((m[j] + s.beta_keyword) * pi) / kw_denom;
    }
    double sum = 0.0;
    for (std::size_t v = 0; v < V; ++v) sum += row[v];
    for (std::size_t v = 0; v < V; ++v) row[v] /= sum;
  }
  return phi;
}

Matrix key_atm_doc_topic(const KeyAtmSampler& s) {
  const std::size_t D = s.doc_topic_counts.rows, K = s.num_topics;
  Matrix theta(D, K);
  // True only when no richer prior is present; the sum of alpha is then K x alpha by one product
  // instead of repeated addition.
  const bool scalar = !s.time_model && !(s.feature_effects && s.covariates) && !s.alpha_vector;
  const KeyAtmDocPriors priors = key_atm_doc_priors(s);
  const double k_alpha = static_cast<double>(K) * s.alpha;
  for (std::size_t d = 0; d < D; ++d) {
    const double* n = s.doc_topic_counts.row(d).data();
    const double* a = priors.rows[d];
    double n_sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) n_sum += n[k];
    double a_sum = 0.0;
    if (scalar) {
      a_sum = k_alpha;
    } else {
      for (std::size_t k = 0; k < K; ++k) a_sum += a[k];
    }
    const double denom = n_sum + a_sum;
    for (std::size_t k = 0; k < K; ++k) theta(d, k) = (n[k] + a[k]) / denom;
  }
  return theta;
}

std::optional<Matrix> key_atm_time_prevalence(const KeyAtmSampler& s) {
  if (!s.time_model) return std::nullopt;
  const KeyAtmTimeState& t = *s.time_model;
  const std::size_t T = t.time_state.size(), K = t.state_alpha.cols;
  Matrix out(T, K);
  for (std::size_t i = 0; i < T; ++i) {
    ensure(t.time_state[i] < t.state_alpha.rows, "keyATM: segment states in range");
    const std::span<const double> a = t.state_alpha.row(t.time_state[i]);
    double sum = 0.0;
    for (double v : a) sum += v;
    // A state alpha of {2, 6} gives {0.25, 0.75}; segments in the same state get identical rows.
    for (std::size_t k = 0; k < K; ++k) out(i, k) = a[k] / sum;
  }
  return out;
}

}  // namespace merova
