// The training forward pass of the network kit and its loss: an encoder of two softplus
// layers, batch-normalised posterior-mean and log-variance heads, a reparameterised draw of
// the topic proportions under one of three priors, and a product-of-experts decoder whose
// batch-normalised logits give each document's word distribution. The loss is the minibatch
// sum of reconstruction and KL terms, plus an optional weighted contrastive (InfoNCE) term.
//
// One training step of a driver, with buffers that live for the whole fit:
//   forward_batch(w, prior_mean, prior_var, alpha, options, batch, content, cache);
//   update_running(mean_norm, cache.mean_stats);   // then logvar_norm, decoder_norm
//   zero_grads(grads);
//   backward_batch(w, prior_mean, prior_var, alpha, options, batch, cache, grads, {}, ws);
//   scale_grads(grads, 1.0 / B);
//   adam_step(adam, w, grads);
// The pass draws nothing: noise and dropout masks come in the `Minibatch` (draws.hpp makes
// them the way every driver of the family does).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/network.hpp"

namespace merova {

struct LossOptions {
  double contrastive_weight = 0.5;
  double contrastive_temp = 0.5;
  PriorKind prior = PriorKind::Laplace;
  bool contrastive = false;
  bool operator==(const LossOptions&) const = default;
};

// The prior name ("laplace", "dirichlet", "stick_breaking", byte for byte) and, only when
// `contrastive` is on, a finite weight >= 0 and a finite temperature > 0; ValueError otherwise.
LossOptions parse_neural_options(std::string_view prior, bool contrastive, double contrastive_weight,
                                 double contrastive_temp);

// The prior and contrastive-term settings a neural model's constructor takes, as given, and
// their parse `loss` (not in the model file), which parse_loss fills.
struct NeuralLossSettings {
  std::string prior = "laplace";  // as given
  bool contrastive = false;
  double contrastive_weight = 0.5;
  double contrastive_temp = 0.5;
  LossOptions loss;
  // loss = parse_neural_options of the given values (its ValueErrors).
  void parse_loss() { loss = parse_neural_options(prior, contrastive, contrastive_weight, contrastive_temp); }
  bool operator==(const NeuralLossSettings&) const = default;
};

// One minibatch of B >= 2 documents (B = encoder_bows.size()); row b of every field is the
// b-th document. The bags are borrowed from the driver's per-fit bags.
struct Minibatch {
  std::vector<const SparseDoc*> encoder_bows;     // frequencies: the first layer's bag (not kind 2/3)
  std::vector<std::span<const double>> embeddings;  // E extra values per document (empty for Bow)
  std::vector<const SparseDoc*> bows;             // counts: the reconstruction target (and kind 2's bag)
  std::vector<double> doc_lengths;                // sum of the counts
  Matrix noise;                                   // B x K standard normals
  Matrix hidden_masks;                            // B x H, 0 or 1/keep
  Matrix theta_masks;                             // B x K, 0 or 1/keep
  std::optional<Matrix> prior_means;              // B x K, replacing prior_mean in the Gaussian KL
  std::size_t size() const { return encoder_bows.size(); }
};

// Content-covariate terms of the decoder (Scholar).
struct ContentTerms {
  Matrix content_rows;                                         // B x C
  std::span<const double> content_deviation;                   // C x V
  std::optional<std::span<const double>> interaction_deviation;  // K x C x V, element (k C + c) V + v
  std::size_t num_content = 0;                                 // C
};

// Reused buffers of the content products; a driver sizes them once per fit
// (content_products.hpp).
struct ContentScratch {
  std::vector<std::size_t> docs;  // the group's batch rows
  std::vector<double> weights;    // the group's x_dc
  Matrix scaled;                  // n x K: x_dc theta_d
  Matrix rows;                    // n x V: the group's logit terms, or its dz rows
  Matrix theta_part;              // n x K: dz rows against the interaction slice
};

struct WeibullTerms {
  Matrix shape, scale, log_neg_log, draw;  // B x K
  std::vector<double> draw_sum;            // B
};

struct ContrastiveTerms {
  Matrix det_theta;                // B x K noise-free proportions
  Matrix det_unnormalised;         // B x K Weibull medians (dirichlet), zeros otherwise
  std::vector<double> det_sum;     // B, zeros unless dirichlet
};

// What one pass keeps for its backward pass, with the per-document layer values held as
// B-row blocks. A driver keeps one cache for the whole fit; each pass reshapes and refills it.
struct ForwardCache {
  Matrix input_pre, input_act, hidden_pre, hidden_act;  // B x H
  Matrix mean_raw, logvar_raw;                          // B x K, before batch normalisation
  Matrix adapted;                                       // B x V for BowAdaptedEmbedding, else empty
  Matrix embeddings;                                    // B x E, the gathered extra rows (kind 2)
  BatchNormCache mean_bn_cache, logvar_bn_cache, decoder_bn_cache;
  Matrix mean, logvar;                                  // B x K, the heads after batch normalisation
  Matrix theta, theta_dropped;                          // B x K
  Matrix word_dist;                                     // B x V
  std::optional<WeibullTerms> weibull;                  // dirichlet only
  std::optional<Matrix> stick_fractions;                // stick_breaking only (last column 0)
  std::optional<ContrastiveTerms> contrastive;          // contrastive only
  ContentScratch content_scratch;                       // content terms only
  double loss = 0.0;
  // The minibatch statistics of mean_norm, logvar_norm and decoder_norm, for update_running.
  BatchNormStats mean_stats, logvar_stats, decoder_stats;
};

// The training pass. prior_mean and prior_var (K each) serve laplace and stick_breaking,
// alpha (K) dirichlet; content is optional. Neither the network nor any layer is altered.
// Products, rows and columns run on the team of `num_threads` (0: the process default); the
// bits do not depend on its size.
void forward_batch(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                   std::span<const double> alpha, const LossOptions& options, const Minibatch& batch,
                   const ContentTerms* content, ForwardCache& cache, int num_threads = 0);

// Mean over the B anchors of the InfoNCE loss: anchor i's positive is positives row i, its
// negatives the other anchors; cosine similarities over the anchor width, over temperature.
double contrastive_loss(const Matrix& anchors, const Matrix& positives, double temperature);

// One topic's KL divergence of Weibull(shape, scale) from Gamma(alpha, 1), as the loss adds it.
double weibull_gamma_kl(double alpha, double shape, double scale);
// One document's Gaussian KL: 0.5 sum_k (ln v_k + (m_k - mean_k)^2 / v_k + exp(logvar_k) / v_k - 1 - logvar_k),
// summed over k first, then halved.
double gaussian_kl(std::span<const double> mean, std::span<const double> logvar, const double* prior_mean,
                   std::span<const double> prior_var);

// ln(ln 2): ln(-ln(1 - u)) at the median u = 1/2 of the Weibull draw.
inline constexpr double kLnLn2 = -0.36651292058166435;

// The Weibull reparameterisation of the dirichlet prior, one topic at a time. The noise term
// is ln(-ln(1 - u)) for u = Phi(noise), the normal distribution function through
// erf_abramowitz_stegun, with u clamped to [1e-6, 0.999999] (kLnLn2 for the median draw).
double weibull_log_neg_log(double noise);
// Shape softplus(mean) + 1, scale softplus(logvar) + 1e-4 and the draw scale exp(log_neg_log / shape).
struct WeibullTopic {
  double shape, scale, draw;
};
WeibullTopic weibull_topic(double mean, double logvar, double log_neg_log);
// Euler's constant.
inline constexpr double kEulerGamma = 0.5772156649015329;

}  // namespace merova
