// How a KeyATM fit watches itself: the model-fit log-likelihood (and the perplexity derived
// from it), the keyword switch rates, the theta draws, and the trace point that records a
// model-fit point and reports progress. The base, covariate and dynamic loops all use them the
// same way.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/keyatm/keyatm_state.hpp"
#include "models/keyatm/keyatm_sweep.hpp"

namespace merova {

// Every document's prior row as the sampler's outputs define it, by the first rule that
// applies: the alpha of its segment's hidden state (time_model); the covariate prior
// dmr_doc_alpha(feature_effects, covariates, prior_offset, epsilon 0); alpha_vector; K copies
// of the scalar alpha.
struct KeyAtmDocPriors {
  Matrix storage;              // covariate rows, when they apply
  std::vector<double> shared;  // the one row of the last two rules
  std::vector<const double*> rows;
};
KeyAtmDocPriors key_atm_doc_priors(const KeyAtmSampler& s);

// The model-fit log-likelihood of the current state, one running sum: the word part
// (per topic lnG(n_kv + beta) - lnG(beta) over the vocabulary, then lnG(V beta) -
// lnG(n_k + V beta)), the keyword part (per keyword topic its keywords' terms, the keyword
// normaliser, and the Beta-Bernoulli switch term), then the document part under the priors of
// key_atm_doc_priors. lnG is ln_gamma_stirling10.
double key_atm_log_likelihood(const KeyAtmSampler& s);

// exp(-ll / N) with N the corpus' total weight (the sum of doc_topic_counts); NaN when N <= 0.
double key_atm_perplexity(const KeyAtmSampler& s, double log_likelihood);

// Per topic (gamma1 + m_k) / (gamma1 + m_k + gamma2 + n_k) for keyword topics with keywords, 0
// for the others.
std::vector<double> key_atm_keyword_rates(const KeyAtmSampler& s);

// The theta draw of the current state: theta_dk = (n_dk + a_dk) / (sum_k n_dk + sum_k a_dk) as
// 32-bit floats, one row per document that has both counts and a prior row.
ThetaDraw key_atm_theta_draw(const Matrix& doc_topic_counts, KeyAtmPriorRows priors);

// A trace point at sweep t of `total` with the model-fit log-likelihood `ll`: appends (t, ll,
// perplexity) to the history and reports {"ll", "perplexity"} as step t of `total`; a stop
// request throws out of the report.
void key_atm_record_fit_point(KeyAtmSampler& s, std::uint64_t t, double ll, std::uint64_t total, Progress& progress);

}  // namespace merova
