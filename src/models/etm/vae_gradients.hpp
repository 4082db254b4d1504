// The hand-derived gradients of the amortised ETM: the loss of a minibatch (each document's
// reconstruction -sum_v c_v ln(theta . beta_v + 1e-6) and its KL term, plus the contrastive
// term through its precomputed gradients) with respect to every encoder tensor and to the
// topic-word matrix, and the topic-embedding gradient that the topic-word gradient implies
// through beta = softmax_v(rho_v . alpha_k). The driver (vae_fit.hpp) runs them once per
// minibatch, after the batch's forward pass, with the parameters of the start of the batch.
//
// Per document (batch order) the reconstruction and prior steps give the gradients at the two
// heads; the heads' and both layers' gradients are then products over the whole batch, and
// the first layer visits only each document's words. Sums over documents are products on the
// team (fixed tiles) or run in document order, so the bits never depend on the team size.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/etm/vae_encoder.hpp"
#include "models/neural/network_records.hpp"

namespace merova {

// One gradient per encoder tensor, in tensors() order and of the same lengths.
using EtmVaeGrads = TwoLayerEncoder;
EtmVaeGrads zero_grads_like(const EtmVaeEncoder& e);

// What a minibatch's forward step produced, one entry (or row) per document in batch order.
struct EtmVaeBatch {
  std::vector<const SparseDoc*> count_bags;       // raw counts: the reconstruction target
  std::vector<const SparseDoc*> normalised_bags;  // counts / max(length, 1): the encoder input
  EtmEncoderRows rows;                            // the encoder's forward values
  Matrix noise;                                   // B x K standard normals
  std::vector<EtmVaeSample> samples;              // the sampled views
  std::vector<EtmVaeSample> noise_free;           // the noise-free views (contrastive only)
  // The contrastive term's gradients with respect to the sampled and the noise-free
  // proportions (B x K each), already scaled by B x contrastive_weight; absent without the term.
  std::optional<Matrix> sampled_grads, noise_free_grads;
  std::size_t size() const { return count_bags.size(); }
};

// Working buffers kept by the driver for the whole fit.
struct EtmVaeWorkspace {
  Matrix g_mu, g_logvar;  // B x K
  Matrix d2, d1;          // B x H
};

// One document's reconstruction, prior and contrastive steps: adds the gradient with respect
// to its columns of beta into beta_grad (K x V) and writes the gradients at its two heads into
// g_mu and g_logvar (K each, overwritten); returns its reconstruction plus KL term. g1 and g2
// (K each) are its rows of the contrastive gradients, both present or both empty; `noise_free`
// is its noise-free view (read only with g2).
double etm_vae_head_gradients(const SparseDoc& count_bag, std::span<const double> mu, std::span<const double> logvar,
                              std::span<const double> noise, const EtmVaeSample& sample,
                              const EtmVaeSample* noise_free, std::span<const double> g1, std::span<const double> g2,
                              const Matrix& beta, PriorKind prior, Matrix& beta_grad, std::span<double> g_mu,
                              std::span<double> g_logvar);

// The whole batch: adds the gradient of the summed reconstruction and KL terms (and of the
// contrastive term through the batch's gradients) to every encoder tensor's accumulator and
// to beta_grad; returns the summed reconstruction and KL terms.
double etm_vae_batch_gradients(const EtmVaeEncoder& encoder, const Matrix& beta, PriorKind prior,
                               const EtmVaeBatch& batch, EtmVaeGrads& grads, Matrix& beta_grad,
                               EtmVaeWorkspace& ws, int num_threads = 0);

// alpha_grad (K x E) += sum_v rho_v r_kv with r_kv = (g_kv - s_k) beta_kv, s_k = sum_v g_kv
// beta_kv: the gradient through the row softmax of the logits alpha rho^T. `r` is scratch.
void etm_alpha_gradient(const Matrix& beta_grad, const Matrix& beta, const Matrix& word_embeddings,
                        Matrix& alpha_grad, Matrix& r, int num_threads = 0);

}  // namespace merova
