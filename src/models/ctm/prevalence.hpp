// Prevalence M-step of the logistic-normal models: the coefficients gamma (P x (K-1)) of the
// prior means mu_d = x_d' gamma, re-estimated from the documents' current eta means.
// Column 0 of the design is the intercept for the two STM estimators. All run on the calling
// thread; a design row or mean row that does not match its partner is an InternalError.
#pragma once

#include "core/base/array.hpp"

namespace merova {

// gamma_prior "l1": per latent component an elastic-net path of 50 penalties from lambda_max
// down to 1e-4 lambda_max on standardised covariates (the intercept unpenalised and never read
// from the design), the penalty chosen by AIC. `gamma_enet` is the lasso share (1 = lasso),
// floored at 1e-6.
Matrix fit_gamma_elastic_net(const Matrix& design, const Matrix& eta_mean, double gamma_enet);

// gamma_prior "pooled": a variational-Bayes ridge per latent component that estimates its noise
// and coefficient precisions, the intercept exempt from the prior. Throws InternalError
// "VB prevalence covariance not invertible after repair" when even the repaired system has no
// Cholesky factor.
Matrix update_gamma_pooled(const Matrix& design, const Matrix& eta_mean);

// Least squares with 1e-6 added to every diagonal entry of X'X, over the first
// min(design rows, response rows) rows; P x W.
Matrix regress_eta_on_covariates(const Matrix& design, const Matrix& responses);

}  // namespace merova
