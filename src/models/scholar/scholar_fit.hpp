// The training core of Scholar: a ProdLDA-style autoencoder on the neural kit whose documents
// carry metadata in three roles. Prevalence covariates x_d (P values) enter the encoder and
// shift the document's prior mean by covariate_weights x_d; content covariates c_d (C values)
// enter the encoder and add word deviations (and, with interactions, topic-by-content
// deviations) to the decoder logits; labels train a softmax classifier on the sampled topic
// proportions, whose gradient flows back into the encoder.
//
// One minibatch step (scholar_batch_gradients) gives the gradients of the penalised mean
// objective (L_f + L_c) / B + l1 (|Delta|^2 + |I|^2) + l2 |W|^2; the fit then takes one Adam
// step on the network (beta1 0.99) and one on each of the five extra blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/network_records.hpp"
#include "models/neural/prodlda_fit.hpp"

namespace merova {

// The trained blocks besides the network, row-major.
struct ScholarBlocks {
  std::vector<double> covariate_weights;    // K x P: m_d[k] = sum_p W[k,p] x_d[p]
  std::vector<double> classifier_weights;   // L x K
  std::vector<double> classifier_bias;      // L
  std::vector<double> content_deviations;   // C x V
  std::optional<std::vector<double>> interaction_deviations;  // K x C x V, element (k C + c) V + v
  bool operator==(const ScholarBlocks&) const = default;
};

struct ScholarFit {
  TrainedNetwork model;  // the network, its mean-head batch norm, doc_topic and the bound trace
  ScholarBlocks blocks;
  std::uint64_t num_covariates = 0;  // P
  std::uint64_t num_classes = 0;     // L
  std::uint64_t num_content = 0;     // C
  double l2_prior_reg = 0.0;
  bool interactions = false;
  bool operator==(const ScholarFit&) const = default;
};

// The constructor's settings (the model file keeps them). The names are the object's current
// ones: every fit replaces them by the names it resolved.
struct ScholarSettings : NetworkSettings {
  double l2_prior_reg = 0.0;
  double l1_content_reg = 0.0;
  double convergence_tol = 0.0;
  std::uint64_t seed = 13;
  bool interactions = false;  // used only with content
  std::optional<std::vector<std::string>> covariate_names, content_names;
  bool operator==(const ScholarSettings&) const = default;
};

// The constructor's checks of the settings, which load runs on the stored ones too:
// check_network_settings (the tolerance after alpha), then l2_prior_reg and l1_content_reg
// ">= 0 and finite", in that order.
void check_scholar_settings(const ScholarSettings& s);

// The sizes of a fit's blocks, checked before anything is allocated (ValueError naming the
// block when a product overflows; an allocation that fails is MemoryError).
void check_scholar_sizes(std::size_t v, std::size_t k, std::size_t p, std::size_t c, std::size_t classes,
                         bool interactions);

// Gradients of one minibatch, shaped like the blocks they belong to.
struct ScholarGrads {
  WeightGrads network;
  ContentGrads content;
  std::vector<double> covariate_weights, classifier_weights, classifier_bias;
  Matrix prior_mean_grads;  // B x K, dL_f / dm_d
  Matrix theta_grads;       // B x K, dL_c / dtheta_d
};
ScholarGrads zero_scholar_grads(const Weights& w, const ScholarBlocks& blocks);

// The loss parts of one minibatch, summed over its documents.
struct ScholarBatchLoss {
  double forward = 0.0;     // reconstruction and KL
  double classifier = 0.0;  // sum of -ln(p_y + 1e-10), 0 without labels
};

// One minibatch of B = batch.size() documents whose draws are made: sets each document's
// prior mean from `covariates` (B rows of P values), runs the forward pass (content rows in
// `content` when it is not null), the classifier on the sampled theta (`labels` holds B class
// indices, empty without labels), and the backward pass; on return `g` holds the gradients
// of the penalised mean objective of every block (the network's divided by B). Neither the
// network nor the blocks change; `cache` holds the forward pass (its batch-norm statistics).
ScholarBatchLoss scholar_batch_gradients(const Weights& w, const ScholarBlocks& blocks, std::span<const double> m0,
                                         std::span<const double> s0, std::span<const double> alpha,
                                         Minibatch& batch, const Matrix& covariates,
                                         std::span<const std::uint32_t> labels, const ContentTerms* content,
                                         double l1_content_reg, double l2_prior_reg, ForwardCache& cache,
                                         BackwardWorkspace& ws, ScholarGrads& g, int num_threads = 0);

// Trains Scholar on `docs` (word ids below v): `covariates` D x P, `content` D x C (C = 0: no
// content), `labels` one class index below `num_classes` per document or absent. Per epoch:
// the epochs of run_minibatch_epochs over minibatches of max(batch_size, 2) documents (the
// settings' convergence_tol is not read: options hold the fit's). Ends with the training
// documents' proportions from the deterministic encoder pass.
ScholarFit fit_scholar(std::span<const std::vector<std::uint32_t>> docs, std::size_t v, const Matrix& covariates,
                       const std::optional<std::vector<std::uint32_t>>& labels, std::uint64_t num_classes,
                       const Matrix& content, const ScholarSettings& settings, const NeuralFitOptions& options,
                       Progress& progress);

}  // namespace merova
