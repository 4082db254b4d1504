// The summary estimates of a finished KeyATM run, computed from its final sampler.
//
//   key_atm_topic_word       K x V, rows summing to 1: phi_kv = (n_kv + beta) / (n_k + V beta);
//                            for a keyword topic with keywords mixed with its keyword
//                            distribution: phi_kv x (1 - pi_k), plus (m_kj + beta_kw) pi_k /
//                            (m_k + L_k beta_kw) at its j-th keyword, with pi_k = (gamma1 + m_k) /
//                            (gamma1 + gamma2 + n_k + m_k); then each row divided by its sum.
//   key_atm_doc_topic        D x K in the run's document order: (n_dk + a_dk) / (n_d + sum_k
//                            a_dk), a_d the document's prior row (its state's alpha, its
//                            covariate prior, the alpha vector or the scalar alpha: the
//                            first that the run holds).
//   key_atm_time_prevalence  T x K, segment order: the alpha of each segment's state,
//                            normalised; absent without a time model.
// The keyword rates are key_atm_keyword_rates (keyatm_measures.hpp).
#pragma once

#include <optional>

#include "core/base/array.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace merova {

Matrix key_atm_topic_word(const KeyAtmSampler& s);
Matrix key_atm_doc_topic(const KeyAtmSampler& s);
std::optional<Matrix> key_atm_time_prevalence(const KeyAtmSampler& s);

}  // namespace merova
