// KeyATM's covariate form: document d's prior row is the Dirichlet-multinomial regression
// alpha_dk = exp(lambda_k . z_d + o_dk) of its standardised design row z_d and an optional
// offset (models/dmr/covariate_prior.hpp), with lambda re-estimated by L-BFGS on a schedule.
//
// Set-up: every design column c >= 1 is standardised to z_dc = (x_dc - m_c) / s_c (population
// mean and deviation; s_c = 1 when the variance is not above 1e-9; column 0, the intercept,
// stays); the sampler is built with alpha 1; lambda = 0. Per sweep t (counting the sweeps
// done before it): poll; sweep with the prior rows; when optimize_interval > 0, t >= burn_in
// and optimize_interval divides t + 1 - burn_in, re-estimate lambda (optimize_dmr_lambda, no
// first-step cap), keep a copy of the counts as the standard-error basis when it converged
// (drop any basis when not), clamp lambda to [-5, 5] and recompute the prior rows; then the
// theta draw and, at trace iterations, the model-fit point (with feature_effects = lambda),
// the keyword-rate history (always) and the early-stop test.
// End: standard errors from dmr_lambda_hessian at the basis (NaN throughout when the
// information matrix is not positive definite; none without a basis, or when K x P exceeds the
// information matrix's size limit, kDmrMaxHessianParameters), and lambda and the errors
// converted back to the raw covariate scale.
#pragma once

#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/keyatm/keyatm_fit.hpp"

namespace merova {

// The per-column standardisation of a design (column 0 untouched: mean 0, scale 1).
struct KeyAtmStandardisation {
  std::vector<double> means;
  std::vector<double> scales;
};
KeyAtmStandardisation key_atm_standardisation(const Matrix& design);
Matrix key_atm_standardise(const Matrix& design, const KeyAtmStandardisation& st);

// Coefficients of the standardised design on the raw scale: b_kc = lambda_kc / s_c (c >= 1),
// b_k0 = lambda_k0 - sum_{c >= 1} lambda_kc m_c / s_c, so exp(b_k . x_d) = exp(lambda_k . z_d).
Matrix key_atm_raw_effects(const Matrix& lambda, const KeyAtmStandardisation& st);

// Raw-scale standard errors from the inverse information matrix (K P x K P, topic-major) of
// the standardised coefficients: per topic the diagonal of J S J^T over its P x P block, J the
// Jacobian of key_atm_raw_effects; NaN where |lambda_kc| >= 4.999999 (held at the clamp) or
// the variance is not positive.
Matrix key_atm_raw_standard_errors(const Matrix& lambda, const std::vector<double>& inverse_information,
                                   const KeyAtmStandardisation& st);

KeyAtmFit fit_key_atm_covariate(KeyAtmFitOptions options, Progress& progress);

}  // namespace merova
