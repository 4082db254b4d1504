// DETM's minibatch objective and its hand-written gradients. The loss of a minibatch of B
// documents, scaled to the corpus by s = D / B, is
//   s sum_d (NLL_d + KLtheta_d) + KLalpha + KLeta,
// with NLL_d = -sum_w n_w ln(theta_d . beta[t_d][., w] + 1e-6), KLtheta_d the KL of the
// document's logits from N(eta_{t_d}, 1), and the two random-walk terms: the topic embeddings
// alpha[t] ~ N(alpha[t-1], delta) and eta_t ~ N(eta_{t-1}, delta), both N(0, 1) at t = 0.
// Every Gaussian enters through its reparameterised draw, whose noise the caller fixes, so
// the loss is a deterministic function of the parameters and the gradients are exact.
// Clamped log-variances (|x| >= 10) pass no gradient.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/detm/networks.hpp"

namespace merova {

// Every trained tensor: the T x K x L topic-embedding means and log-variances and the two
// networks. The gradient set has the same shape.
struct DetmParams {
  Array3 alpha_mean, alpha_logvar;
  DetmEtaNet eta_net;
  DetmEncoder encoder;
  bool operator==(const DetmParams&) const = default;
};
using DetmGrads = DetmParams;

// alpha_mean, alpha_logvar, then the eta network's and the encoder's tensors in slot order.
std::vector<std::vector<double>*> tensors(DetmParams& p);

// What the fit derives once from its inputs: per document its raw count bag, its bag
// normalised by max(length, 1) and its slice; per slice the mean raw bag (T x V).
struct DetmData {
  const Matrix* word_embeddings = nullptr;  // V x L, never trained
  std::vector<SparseDoc> bags, normalised_bags;
  std::vector<std::size_t> times;
  Matrix slice_bow;
  std::size_t num_times = 0;
  double delta = 0.005;
};
// Raw bags (counts merged by word id, ascending), normalised bags and slice_bow, whose row t
// is the sum of slice t's raw bags divided by max(n_t, 1).
DetmData detm_data(std::span<const std::vector<std::uint32_t>> documents, std::span<const std::size_t> times,
                   const Matrix& word_embeddings, std::size_t num_times, double delta);

// The noise of one minibatch: alpha (T x K x L), eta (T x K), and K logit normals per
// document of the batch, in batch order (B x K).
struct DetmNoise {
  Array3 alpha;
  Matrix eta, docs;
};

// Buffers of one fit, shaped once and reused by every minibatch.
struct DetmWorkspace {
  Array3 alpha_sample;           // T x K x L
  Matrix beta, beta_grad, r;     // (T K) x V
  Matrix alpha_grad;             // (T K) x L
  DetmEtaPass eta_pass;
  Matrix g_mu, g_logvar, g_eta;  // T x K
  DetmEncoderRows rows;
  Matrix g_doc_mu, g_doc_logvar, g_h2, g_h1, g_eta_doc;  // B x K, B x K, B x H, B x H, B x K
  std::vector<const SparseDoc*> batch_bags;
  Matrix batch_eta;  // B x K: each document's slice's eta
  std::vector<double> theta, g_theta, p;
};

// The encoder's inputs for the documents `docs`: their normalised bags and the eta rows of
// their slices (ws.batch_bags, ws.batch_eta).
void gather_encoder_inputs(const std::vector<SparseDoc>& bags, const Matrix& eta, std::span<const std::size_t> times,
                           std::span<const std::size_t> docs, DetmWorkspace& ws);

// The loss of the minibatch `batch` (document positions) and its gradient, accumulated into
// `grads` (which the caller zeroes first). `ws.beta` holds the topic-word rows of the alpha
// sample afterwards.
double detm_minibatch_gradients(const DetmParams& params, const DetmData& data, std::span<const std::size_t> batch,
                                const DetmNoise& noise, DetmGrads& grads, DetmWorkspace& ws, int num_threads = 0);

// The eta network's gradient from the loss's gradients with respect to each slice's eta
// draw (d_eta), eta mean (d_mu) and clamped eta log-variance (d_logvar): back through the
// draws, through each eta's use as an input of the next slice's heads, and through the LSTM
// stack over the slices (back-propagation through time), then the input map. `eps` and
// `inputs` are those of the training pass `pass`. Accumulates into `grads`.
void detm_backward_slices(const DetmEtaNet& net, const DetmEtaPass& pass, const Matrix& d_eta, const Matrix& d_mu,
                          const Matrix& d_logvar, const Matrix& eps, const Matrix& inputs, DetmEtaGrads& grads,
                          int num_threads = 0);

}  // namespace merova
