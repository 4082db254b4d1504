// The two inference networks of DETM and their forward passes. The document encoder maps a
// document's normalised bag, with the eta of its time slice as K extra inputs, through two
// ReLU layers to the mean and clamped log-variance of its topic-proportion logits. The eta
// network maps each slice's mean bag through a linear input map and a stack of LSTM layers
// run over the slices in order; per slice its heads read the top layer's hidden state and
// the previous slice's eta, and give the mean and clamped log-variance of eta_t and a draw.
//
// Matrices are flat row-major sequences. Large products go through the neural kit's tiled
// product (fixed tiles, whole reductions), so the bits never depend on the team size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "models/neural/two_layer_encoder.hpp"

namespace merova {

// Log-variances of every head are used clamped to [-kDetmLogvarClamp, kDetmLogvarClamp].
inline constexpr double kDetmLogvarClamp = 10.0;
inline double detm_clamp(double x) { return std::min(kDetmLogvarClamp, std::max(-kDetmLogvarClamp, x)); }

// V words, K topics, E units per layer, N LSTM layers. Each per-layer LSTM tensor is four
// blocks of E rows (input, forget, cell, output gates); both biases of a layer are added.
// The heads read [top hidden state (E), previous eta (K)]. A gradient set has the same shape.
struct DetmEtaNet {
  std::size_t vocab_size = 0, num_topics = 0, hidden = 0, layers = 0;
  std::vector<double> input_weight, input_bias;                  // E x V, E
  std::vector<std::vector<double>> lstm_input_weight;            // N of 4E x E
  std::vector<std::vector<double>> lstm_hidden_weight;           // N of 4E x E
  std::vector<std::vector<double>> lstm_input_bias;              // N of 4E
  std::vector<std::vector<double>> lstm_hidden_bias;             // N of 4E
  std::vector<double> mean_weight, mean_bias;                    // K x (E + K), K
  std::vector<double> logvar_weight, logvar_bias;                // K x (E + K), K
  bool operator==(const DetmEtaNet&) const = default;
};
using DetmEtaGrads = DetmEtaNet;

// The document encoder reads the K values of its slice's eta after the bag (V + K inputs).
using DetmEncoder = TwoLayerEncoder;
using DetmEncoderGrads = TwoLayerEncoder;

// The tensors in optimiser-slot order: input map (weight, bias), the N input weights, the N
// hidden weights, the N input biases, the N hidden biases, then the two heads (weight, bias).
std::vector<std::vector<double>*> tensors(DetmEtaNet& net);

// Drawn from `rng` in this order: the input map (fan-in V), per layer its input weight,
// hidden weight, input bias and hidden bias (fan-in E), the mean head then the log-variance
// head (fan-in E + K); each tensor by init_uniform.
DetmEtaNet init_detm_eta_net(std::size_t v, std::size_t k, std::size_t e, std::size_t n, ChaCha8& rng);
// w1 (fan-in V + K), w2 (fan-in H), the mean then the log-variance head weights (fan-in H);
// biases zero.
DetmEncoder init_detm_encoder(std::size_t v, std::size_t k, std::size_t h, ChaCha8& rng);

// The eta pass's cache: the N x T x E tables (layer, slice, unit) of every layer's input,
// gate activations, cells, their tanh and hidden states; per slice the head input
// (T x (E + K)), the eta mean, clamped log-variance and the eta passed on (T x K each).
struct DetmEtaPass {
  Array3 layer_inputs, input_gates, forget_gates, cell_gates, output_gates, cells, cell_tanh, hidden_states;
  Matrix head_inputs, mu, logvar, eta;
  Matrix scratch;  // T x 4E gate pre-activations of one layer
};

// One pass over the T slices of `inputs` (T x V). In training eta_t = mu_t + exp(logvar_t / 2)
// eps_t (eps T x K); in evaluation eta_t = mu_t and eps is not read. `out` is reshaped and
// overwritten (its buffers are reused from call to call).
void detm_eta_lstm_pass(const DetmEtaNet& net, const Matrix& inputs, const Matrix& eps, bool training,
                        DetmEtaPass& out, int num_threads = 0);

// The encoder's values for B documents, one row each (the log-variance clamped).
using DetmEncoderRows = EncoderRows;

// The encoder over the documents `bags` (normalised bags, word ids below V), document b
// reading row b of `etas` (B x K, its slice's eta): encode_two_layer, then the log-variance
// clamped.
void detm_encode_documents(const DetmEncoder& enc, std::span<const SparseDoc* const> bags, const Matrix& etas,
                           DetmEncoderRows& out, int num_threads = 0);

// One document's pass: the batch of one.
DetmEncoderRows detm_encode_document(const DetmEncoder& enc, const SparseDoc& bag, std::span<const double> eta);

}  // namespace merova
