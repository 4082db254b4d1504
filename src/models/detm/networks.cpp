/*
 * Builds the two networks and runs them forward. The eta network maps each slice's mean bag to E
 * values, passes them through a stacked LSTM over the slices, and lets two linear heads produce
 * eta's mean and log-variance, each slice's heads also reading the eta before it. The activations
 * it caches are what the backward pass in gradients.cpp reads, so layouts and gate order must
 * agree in both. The document encoder delegates to the shared two-layer network and clamps its
 * log-variances.
 */
#include "models/detm/networks.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "models/neural/network.hpp"
#include "models/neural/products.hpp"

namespace merova {

namespace {

std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }


// Resizing does not clear values left from an earlier pass, so callers must write each element
// before reading it.
void shape3(Array3& a, std::size_t d0, std::size_t d1, std::size_t d2) {
  a.d0 = d0;
  a.d1 = d1;
  a.d2 = d2;
  a.data.resize(checked_size("the eta network's cache", {d0, d1, d2}));
}

}  // namespace

// Slots are grouped by kind, not by layer: every layer's input weights come before the first
// hidden weight. Two layers give 2 + 4 * 2 + 4 = 14 tensors. The pointers refer into the network,
// so resizing its layer vectors afterwards invalidates them.
std::vector<std::vector<double>*> tensors(DetmEtaNet& n) {
  std::vector<std::vector<double>*> out{&n.input_weight, &n.input_bias};
  for (auto* group : {&n.lstm_input_weight, &n.lstm_hidden_weight, &n.lstm_input_bias, &n.lstm_hidden_bias})
    for (auto& t : *group) out.push_back(&t);
  for (auto* t : {&n.mean_weight, &n.mean_bias, &n.logvar_weight, &n.logvar_bias}) out.push_back(t);
  return out;
}

// The order of the init_uniform calls fixes which random values each tensor gets; reordering them
// changes the result for a given seed. The second argument is the tensor's input width, also for
// the biases.
DetmEtaNet init_detm_eta_net(std::size_t v, std::size_t k, std::size_t e, std::size_t n, ChaCha8& rng) {
  DetmEtaNet net;
  net.vocab_size = v;
  net.num_topics = k;
  net.hidden = e;
  net.layers = n;
  // One matrix per layer serves the four gates, with E rows for each.
  const std::size_t gates = checked_size("eta_hidden_size", {4, e, e});
  net.input_weight = init_uniform(checked_size("eta_hidden_size", {e, v}), v, rng);
  net.input_bias = init_uniform(e, v, rng);
  net.lstm_input_weight.resize(n);
  net.lstm_hidden_weight.resize(n);
  net.lstm_input_bias.resize(n);
  net.lstm_hidden_bias.resize(n);
  for (std::size_t l = 0; l < n; ++l) {
    net.lstm_input_weight[l] = init_uniform(gates, e, rng);
    net.lstm_hidden_weight[l] = init_uniform(gates, e, rng);
    net.lstm_input_bias[l] = init_uniform(4 * e, e, rng);
    net.lstm_hidden_bias[l] = init_uniform(4 * e, e, rng);
  }
  // A head reads E hidden values and the K values of the previous eta.
  const std::size_t head = checked_size("eta_hidden_size", {k, e + k});
  net.mean_weight = init_uniform(head, e + k, rng);
  net.mean_bias = init_uniform(k, e + k, rng);
  net.logvar_weight = init_uniform(head, e + k, rng);
  net.logvar_bias = init_uniform(k, e + k, rng);
  return net;
}

// Unlike the eta network, the biases start at zero and use no draws. The first layer takes V word
// inputs followed by K eta inputs.
DetmEncoder init_detm_encoder(std::size_t v, std::size_t k, std::size_t h, ChaCha8& rng) {
  DetmEncoder enc;
  enc.vocab_size = v;
  enc.extra_inputs = k;
  enc.num_topics = k;
  enc.hidden = h;
  enc.w1 = init_uniform(checked_size("hidden_size", {h, v + k}), v + k, rng);
  enc.b1.assign(h, 0.0);
  enc.w2 = init_uniform(checked_size("hidden_size", {h, h}), h, rng);
  enc.b2.assign(h, 0.0);
  enc.mean_weight = init_uniform(checked_size("hidden_size", {k, h}), h, rng);
  enc.mean_bias.assign(k, 0.0);
  enc.logvar_weight = init_uniform(k * h, h, rng);
  enc.logvar_bias.assign(k, 0.0);
  return enc;
}

// With `training` false, eta is the mean and `eps` is not read, so it may have any shape. The
// buffers in `p` are reshaped on each call, which lets one pass object be reused.
void detm_eta_lstm_pass(const DetmEtaNet& net, const Matrix& x, const Matrix& eps, bool training, DetmEtaPass& p,
                        int threads) {
  const std::size_t T = x.rows, V = net.vocab_size, K = net.num_topics, E = net.hidden, N = net.layers;
  ensure(x.cols == V && (!training || (eps.rows >= T && eps.cols == K)), "DETM eta pass: shapes disagree");
  for (Array3* a : {&p.layer_inputs, &p.input_gates, &p.forget_gates, &p.cell_gates, &p.output_gates, &p.cells,
                    &p.cell_tanh, &p.hidden_states})
    shape3(*a, N, T, E);
  shape_buffer(p.head_inputs, T, E + K);
  for (Matrix* m : {&p.mu, &p.logvar, &p.eta}) shape_buffer(*m, T, K);
  shape_buffer(p.scratch, T, 4 * E);

  // Input map u_t = b + W x_t for every slice at once (layer 0's inputs).
  if (N == 0) return;
  double* u = p.layer_inputs.data.data();
  // The slices are rows, so multiplying by the transposed weight yields one row of E values per
  // slice.
  neural_gemm(Trans::No, Trans::Yes, T, E, V, x.data.data(), ld(V), net.input_weight.data(), ld(V), 0.0, u, ld(E),
              threads);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t j = 0; j < E; ++j) u[t * E + j] += net.input_bias[j];

  const std::size_t layer = T * E;
  for (std::size_t l = 0; l < N; ++l) {
    double* in = p.layer_inputs.data.data() + l * layer;
    // Each layer keeps its own copy of its input because the backward pass needs it for the
    // input-weight gradient.
    if (l > 0) std::copy_n(p.hidden_states.data.data() + (l - 1) * layer, layer, in);
    // The input terms of all slices in one product; the recurrent term slice by slice.
    double* a = p.scratch.data.data();
    neural_gemm(Trans::No, Trans::Yes, T, 4 * E, E, in, ld(E), net.lstm_input_weight[l].data(), ld(E), 0.0, a,
                ld(4 * E), threads);
    const double* wh = net.lstm_hidden_weight[l].data();
    const double* bi = net.lstm_input_bias[l].data();
    const double* bh = net.lstm_hidden_bias[l].data();
    double* ig = p.input_gates.data.data() + l * layer;
    double* fg = p.forget_gates.data.data() + l * layer;
    double* cg = p.cell_gates.data.data() + l * layer;
    double* og = p.output_gates.data.data() + l * layer;
    double* c = p.cells.data.data() + l * layer;
    double* ct = p.cell_tanh.data.data() + l * layer;
    double* h = p.hidden_states.data.data() + l * layer;
    for (std::size_t t = 0; t < T; ++t) {
      double* at = a + t * 4 * E;
      // Completes the sums in place. The product already holds the input terms, but the recurrent
      // term needs the finished hidden state of t - 1, so slices must run in order. The state
      // before slice 0 counts as zero.
      for (std::size_t r = 0; r < 4 * E; ++r) {
        double s = bi[r] + bh[r] + at[r];
        if (t > 0) {
          const double* row = wh + r * E;
          const double* hp = h + (t - 1) * E;
          for (std::size_t q = 0; q < E; ++q) s += row[q] * hp[q];
        }
        at[r] = s;
      }
      for (std::size_t j = 0; j < E; ++j) {
        const std::size_t o = t * E + j;
        // The four blocks of E sums are the input, forget, cell and output gates, in that order.
        ig[o] = logistic_direct(at[j]);
        fg[o] = logistic_direct(at[E + j]);
        cg[o] = std::tanh(at[2 * E + j]);
        og[o] = logistic_direct(at[3 * E + j]);
        const double prev = t > 0 ? c[o - E] : 0.0;
        // New content scaled by the input gate plus the old cell scaled by the forget gate: ig =
        // 0.5, cg = 0.8, fg = 0.9 and prev = 1 give 0.4 + 0.9 = 1.3.
        c[o] = ig[o] * cg[o] + fg[o] * prev;
        ct[o] = std::tanh(c[o]);
        h[o] = og[o] * ct[o];
      }
    }
  }

  // Heads, slice by slice: each reads the eta passed on by the slice before.
  const double* top = p.hidden_states.data.data() + (N - 1) * layer;
  for (std::size_t t = 0; t < T; ++t) {
    double* q = p.head_inputs.row(t).data();
    std::copy_n(top + t * E, E, q);
    // Slice 0 has no predecessor and reads zeros. Later slices read the draw in training and the
    // mean otherwise, so this loop cannot be reordered or split across slices.
    for (std::size_t k = 0; k < K; ++k) q[E + k] = t > 0 ? p.eta(t - 1, k) : 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double* wm = net.mean_weight.data() + k * (E + K);
      const double* wl = net.logvar_weight.data() + k * (E + K);
      double m = net.mean_bias[k], g = net.logvar_bias[k];
      for (std::size_t j = 0; j < E + K; ++j) {
        m += wm[j] * q[j];
        g += wl[j] * q[j];
      }
      p.mu(t, k) = m;
      // Stored after clamping so that the draw below uses a bounded scale and the backward pass
      // can recognise a clamped entry by its value.
      p.logvar(t, k) = detm_clamp(g);
      p.eta(t, k) = training ? m + std::exp(0.5 * p.logvar(t, k)) * eps(t, k) : m;
    }
  }
}

void detm_encode_documents(const DetmEncoder& enc, std::span<const SparseDoc* const> bags, const Matrix& etas,
                           DetmEncoderRows& out, int threads) {
  ensure(etas.rows == bags.size() && etas.cols == enc.num_topics, "DETM encoder: one eta row per document");
  encode_two_layer(enc, bags, etas, false, out, threads);
  // Clamping in place means the loss, the draw and the gradient mask work from the same values.
  for (double& x : out.logvar.data) x = detm_clamp(x);
}

// Runs a batch of one through the same code as training, so a single document is encoded by the
// same rules. The bag must be normalised as the training bags are.
DetmEncoderRows detm_encode_document(const DetmEncoder& enc, const SparseDoc& bag, std::span<const double> eta) {
  ensure(eta.size() == enc.num_topics, "DETM encoder: eta has K values");
  const SparseDoc* bags[] = {&bag};
  Matrix etas(1, eta.size());
  std::copy(eta.begin(), eta.end(), etas.data.begin());
  DetmEncoderRows out;
  detm_encode_documents(enc, bags, etas, out, 1);
  return out;
}

}  // namespace merova
