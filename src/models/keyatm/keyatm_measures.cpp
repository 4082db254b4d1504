/*
 * Computes the numbers a running fit is judged by, all from the count tables in a KeyAtmSampler.
 * The likelihood sums a word, a keyword and a document part, and the last needs one prior row per
 * document, which key_atm_doc_priors picks. A trace point turns that likelihood into a perplexity,
 * stores both in the sampler's history and reports them. The keyword rates and theta draws are
 * smoothed ratios of the same counts.
 */
#include "models/keyatm/keyatm_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "models/dmr/covariate_prior.hpp"

namespace merova {

// The rows are bare pointers: under a time model into the sampler's own state_alpha, otherwise
// into storage or shared of the returned object. The sampler must therefore outlive the result,
// and a copy of the result would still point into the object it was copied from.
KeyAtmDocPriors key_atm_doc_priors(const KeyAtmSampler& s) {
  const std::size_t D = s.doc_topic_counts.rows, K = s.num_topics;
  KeyAtmDocPriors p;
  p.rows.resize(D);
  if (s.time_model) {
    const KeyAtmTimeState& t = *s.time_model;
    ensure(t.doc_segments.size() >= D && t.state_alpha.cols == K, "keyATM: one segment per document");
    for (std::size_t d = 0; d < D; ++d) {
      const std::uint64_t seg = t.doc_segments[d];
      // Two lookups lead to a row: a document in segment 2 with time_state[2] = 1 gets row 1 of
      // state_alpha. Both indices are checked before the pointer is formed.
      ensure(seg < t.time_state.size() && t.time_state[seg] < t.state_alpha.rows, "keyATM: segment states in range");
      p.rows[d] = t.state_alpha.row(t.time_state[seg]).data();
    }
  } else if (s.feature_effects && s.covariates) {
    const std::vector<double> no_mean;
    DmrPrior prior{no_mean, 1.0, 0.0, s.prior_offset ? &*s.prior_offset : nullptr};
    p.storage = dmr_doc_alpha(*s.feature_effects, *s.covariates, prior);
    ensure(p.storage.rows == D && p.storage.cols == K, "keyATM: one covariate prior row per document");
    // Taken only after storage has its final contents, because the rows point into it.
    p.rows = key_atm_matrix_rows(p.storage);
  } else {
    p.shared = s.alpha_vector ? *s.alpha_vector : std::vector<double>(K, s.alpha);
    ensure(p.shared.size() == K, "keyATM: the alpha vector has K entries");
    // All D pointers name the same row, so a symmetric or shared alpha costs K values, not D x K.
    std::fill(p.rows.begin(), p.rows.end(), p.shared.data());
  }
  return p;
}

double key_atm_log_likelihood(const KeyAtmSampler& s) {
  const std::size_t K = s.num_topics, V = s.num_types, D = s.doc_topic_counts.rows;
  double ll = 0.0;
  // Word part, topic by topic over the vocabulary. The word-major table is read in tiles of
  // eight topics (one cache line of each row), each tile's columns copied out contiguously.
  {
    const double beta = s.beta, c_beta = ln_gamma_stirling10(beta);
    const double big_b = static_cast<double>(V) * beta, lg_big_b = ln_gamma_stirling10(big_b);
    constexpr std::size_t kTile = 8;
    std::vector<double> cols(kTile * V);
    for (std::size_t k0 = 0; k0 < K; k0 += kTile) {
      // The last tile may be narrower: K = 10 gives tiles of 8 and 2 topics.
      const std::size_t kb = std::min(kTile, K - k0);
      for (std::size_t v = 0; v < V; ++v) {
        const double* row = s.word_topic_counts.data.data() + v * K + k0;
        for (std::size_t t = 0; t < kb; ++t) cols[t * V + v] = row[t];
      }
      for (std::size_t t = 0; t < kb; ++t) {
        const double* col = cols.data() + t * V;
        for (std::size_t v = 0; v < V; ++v) {
          const double x = col[v] + beta;
          if (x == beta) continue;  // lnG(beta) - lnG(beta) adds exactly 0
          ll += ln_gamma_stirling10(x) - c_beta;
        }
        ll += lg_big_b - ln_gamma_stirling10(s.topic_totals[k0 + t] + big_b);
      }
    }
  }
  // Keyword part.
  {
    const double bk = s.beta_keyword, c_kw = ln_gamma_stirling10(bk);
    const double g1 = s.gamma1, g2 = s.gamma2;
    // The part of the switch term that depends on the gammas alone, computed once and added for
    // each topic with keywords.
    const double sw = (ln_gamma_stirling10(g1 + g2) - ln_gamma_stirling10(g1)) - ln_gamma_stirling10(g2);
    for (std::size_t k = 0; k < s.num_keyword_topics; ++k) {
      const std::uint64_t L = s.keyword_list_sizes[k];
      // Without keywords lb would be 0, where lnG has a pole.
      if (L == 0) continue;
      for (double m : s.keyword_row(k)) {
        const double x = m + bk;
        if (x == bk) continue;
        ll += ln_gamma_stirling10(x) - c_kw;
      }
      const double m_k = s.keyword_totals[k], n_k = s.topic_totals[k];
      const double lb = static_cast<double>(L) * bk;
      ll += ln_gamma_stirling10(lb) - ln_gamma_stirling10(lb + m_k);
      // The switch term: with both gammas 1, one keyword draw and no other gives lnG(2) + lnG(1) -
      // lnG(3) = -ln 2. With no draws at all it cancels to 0, up to rounding.
      ll += ((sw + ln_gamma_stirling10(g1 + m_k)) + ln_gamma_stirling10(g2 + n_k)) -
            ln_gamma_stirling10(((g1 + g2) + m_k) + n_k);
    }
  }
  // Document part.
  const KeyAtmDocPriors priors = key_atm_doc_priors(s);
  for (std::size_t d = 0; d < D; ++d) {
    const double* a = priors.rows[d];
    const double* n = s.doc_topic_counts.row(d).data();
    double a_sum = 0.0, n_sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) a_sum += a[k];
    for (std::size_t k = 0; k < K; ++k) n_sum += n[k];
    ll += ln_gamma_stirling10(a_sum) - ln_gamma_stirling10(n_sum + a_sum);
    for (std::size_t k = 0; k < K; ++k) {
      const double x = n[k] + a[k];
      // A topic without weight in this document adds nothing, so its two lnG calls are saved.
      if (x == a[k]) continue;
      ll += ln_gamma_stirling10(x) - ln_gamma_stirling10(a[k]);
    }
  }
  return ll;
}

// The total is in token weights, not token numbers: a likelihood of -200 over weight 100 gives
// exp(2), about 7.39.
double key_atm_perplexity(const KeyAtmSampler& s, double log_likelihood) {
  double total = 0.0;
  for (double v : s.doc_topic_counts.data) total += v;
  return total > 0.0 ? std::exp(-log_likelihood / total) : std::numeric_limits<double>::quiet_NaN();
}

// With both gammas 1, 3 keyword draws and 5 others give 4 / 10 = 0.4. A keyword topic with no
// draws falls back to gamma1 / (gamma1 + gamma2).
std::vector<double> key_atm_keyword_rates(const KeyAtmSampler& s) {
  std::vector<double> rates(s.num_topics, 0.0);
  for (std::size_t k = 0; k < s.num_keyword_topics; ++k) {
    if (s.keyword_list_sizes[k] == 0) continue;
    const double a = s.gamma1 + s.keyword_totals[k];
    rates[k] = a / ((a + s.gamma2) + s.topic_totals[k]);
  }
  return rates;
}

ThetaDraw key_atm_theta_draw(const Matrix& doc_topic_counts, KeyAtmPriorRows priors) {
  // Surplus rows on either side are ignored.
  const std::size_t D = std::min(doc_topic_counts.rows, priors.size()), K = doc_topic_counts.cols;
  ThetaDraw draw{D, K, std::vector<float>(D * K)};
  for (std::size_t d = 0; d < D; ++d) {
    const double* n = doc_topic_counts.row(d).data();
    const double* a = priors[d];
    double n_sum = 0.0, a_sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) n_sum += n[k];
    for (std::size_t k = 0; k < K; ++k) a_sum += a[k];
    const double denom = n_sum + a_sum;
    // Divided in double and narrowed last: counts 3 and 1 with priors 0.5 each give 3.5 / 5 = 0.7
    // and 0.3.
    for (std::size_t k = 0; k < K; ++k) draw.values[d * K + k] = static_cast<float>((n[k] + a[k]) / denom);
  }
  return draw;
}

void key_atm_record_fit_point(KeyAtmSampler& s, std::uint64_t t, double ll, std::uint64_t total, Progress& progress) {
  const double perplexity = key_atm_perplexity(s, ll);
  // Stored before the report, which can throw, so the point is kept in the history when a stop is
  // requested.
  s.log_likelihood_history.push_back({t, ll, perplexity});
  progress.report(t, total, {{"ll", ll}, {"perplexity", perplexity}});
}

}  // namespace merova
