// The hand-derived backward pass of forward_batch: the gradient of the minibatch loss (not
// divided by B) with respect to every tensor of the network, added into a caller-owned
// `WeightGrads`. Also three gradients used on their own: through the contrastive loss,
// through the stick-breaking map and through the normalised Weibull draw.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "models/neural/forward.hpp"

namespace merova {

// Gradient buffers of Scholar's content-covariate terms; gradients are added into them.
struct ContentGrads {
  std::vector<double> content_grad;                     // C x V
  std::optional<std::vector<double>> interaction_grad;  // K x C x V, element (k C + c) V + v
};

// Optional inputs and outputs of one backward pass; ProdLDA-family and InfoCTM drivers pass
// none, Scholar some.
struct BackwardExtras {
  // B x K rows overwritten with the gradient with respect to each document's prior mean
  // (laplace and stick_breaking only; left untouched under dirichlet).
  Matrix* prior_mean_grads = nullptr;
  // B x K gradient of an outside loss term with respect to theta (before the theta dropout).
  const Matrix* extra_theta_grads = nullptr;
  // The content terms forward_batch received, and where their gradients go; both are needed
  // for content gradients, and the interaction part needs both interaction tensors and K > 0.
  const ContentTerms* content = nullptr;
  ContentGrads* content_grads = nullptr;
  // When set, the pass first sets grads to zero and leaves them times this (the minibatch mean
  // of the gradient): the bits of zero_grads, the pass, then scale_grads, with each part done
  // inside the pass's loops (each tensor scaled where it is finished).
  std::optional<double> mean_scale;
};

// Working matrices of the backward pass, kept by a driver for the whole fit.
struct BackwardWorkspace {
  Matrix r;                                         // B x V: dz in place, then kind 2's da
  Matrix dtheta_dropped;                            // B x K
  Matrix dmean, dlogvar, dmean_raw, dlogvar_raw;    // B x K
  Matrix dh2, d2, dh1, d1;                          // B x H
  Matrix product;                                   // K x V, K x H, H x H products before they are added
  Matrix head_product;                              // the second head's K x H product before it is added
  Matrix product2;                                  // the second head's B x H share of dh2
  Matrix anchor_grads, positive_grads;              // B x K contrastive gradients
  ContentScratch content_scratch;                   // content terms only
};

// Adds the gradient of cache.loss into grads. weights, the prior vectors, options and batch
// (and extras.content) must be what forward_batch received; cache what it returned.
void backward_batch(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                    std::span<const double> alpha, const LossOptions& options, const Minibatch& batch,
                    const ForwardCache& cache, WeightGrads& grads, const BackwardExtras& extras,
                    BackwardWorkspace& ws, int num_threads = 0);

// Gradients of contrastive_loss(anchors, positives, temperature) with respect to every
// anchor and every positive (B rows of the anchor width each).
std::pair<Matrix, Matrix> contrastive_loss_backward(const Matrix& anchors, const Matrix& positives,
                                                    double temperature);

// Through theta = softmax(z): out[t] = (grad_theta[t] - sum_j grad_theta[j] theta[j]) theta[t].
void softmax_backward(std::span<const double> grad_theta, std::span<const double> theta, std::span<double> out);

// Through z = mean + exp(logvar / 2) noise, and the Gaussian KL of N(mean, exp(logvar)) from
// N(prior_mean, prior_var): adds the gradients of both to dmean and dlogvar, given grad_z.
// When prior_mean_grad is not null, the KL's gradient with respect to each prior mean is
// written there.
void gaussian_draw_backward(std::span<const double> grad_z, const double* noise, std::span<const double> mean,
                            std::span<const double> logvar, const double* prior_mean,
                            std::span<const double> prior_var, std::span<double> dmean, std::span<double> dlogvar,
                            double* prior_mean_grad);

// The gradient of the summed weibull_gamma_kl(alpha_t, shape_t, scale_t) with respect to the
// heads shape_pre and scale_pre (shape = softplus(shape_pre) + 1, scale = softplus(scale_pre)
// + 1e-4), added to shape_pre_grad and scale_pre_grad.
void weibull_gamma_kl_backward(std::span<const double> alpha, std::span<const double> shape_pre,
                               std::span<const double> scale_pre, std::span<const double> shapes,
                               std::span<const double> scales, std::span<double> shape_pre_grad,
                               std::span<double> scale_pre_grad);

// A gradient with respect to the noise-free proportions (softmax of mean, the stick-breaking
// of mean, or the normalised Weibull medians `unnormalised` / `unnormalised_sum`), added to
// dmean and dlogvar: the contrastive positives' way back to the heads.
void noise_free_theta_backward(PriorKind prior, std::span<const double> grad_theta, std::span<const double> theta,
                               std::span<const double> unnormalised, double unnormalised_sum,
                               std::span<const double> mean, std::span<const double> logvar, std::span<double> dmean,
                               std::span<double> dlogvar);

// The gradient with respect to the K logits of stick_breaking, given the gradient with
// respect to its weights, its fractions and its weights; the last entry is always 0.
std::vector<double> stick_breaking_backward(std::span<const double> grad_theta, std::span<const double> fractions,
                                            std::span<const double> theta);

// Through theta_i = w_i / S with w_i = scale_i exp(L_i / shape_i), shape_i = softplus(shape_pre_i) + 1
// and scale_i = softplus(scale_pre_i) + 1e-4 (L constant): the gradients with respect to
// shape_pre and scale_pre are added to shape_pre_grad and scale_pre_grad.
void weibull_draw_backward(std::span<const double> grad_theta, std::span<const double> draws, double draw_sum,
                           std::span<const double> shapes, std::span<const double> scales,
                           std::span<const double> log_neg_logs, std::span<const double> shape_pre,
                           std::span<const double> scale_pre, std::span<double> shape_pre_grad,
                           std::span<double> scale_pre_grad);

}  // namespace merova
