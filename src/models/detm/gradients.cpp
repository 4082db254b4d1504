/*
 * Computes the loss of one minibatch and its gradients by hand, without automatic differentiation.
 * detm_data prepares bags and slice means once; detm_minibatch_gradients then samples alpha and
 * eta, runs the document encoder, and walks back through both networks. Gradients with respect to
 * eta gather in ws.g_eta from three sources (document priors, encoder inputs and the random walk),
 * so detm_backward_slices has to run after the last of them. The eta pass leaves its gates and
 * states in ws.eta_pass, which the backward pass reads, so the workspace must not be reused for
 * another pass in between. Gradients are added to the caller's tensors.
 */
#include "models/detm/gradients.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/softmax.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/etm/vae_gradients.hpp"
#include "models/neural/products.hpp"

namespace merova {

namespace {

// Leading dimension for the matrix products, kept at 1 or more even when a matrix has no columns,
// as BLAS-style interfaces require.
std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }

// The 1e-6 that every Gaussian KL adds to its prior variance.
constexpr double kVarianceJitter = 1e-6;

void zero(std::vector<double>& v) { std::fill(v.begin(), v.end(), 0.0); }

// For buffers that a minibatch adds into: they are reused, so the previous minibatch's sums must
// be cleared. Buffers that are fully overwritten take shape_buffer alone.
void zero_shape(Matrix& m, std::size_t rows, std::size_t cols) {
  checked_size("DETM's minibatch buffers", {rows, cols});
  shape_buffer(m, rows, cols);
  zero(m.data);
}

// Column sums of the B x n matrix `g`, in row order, added to `bias`.
void add_column_sums(const Matrix& g, std::vector<double>& bias) {
  for (std::size_t b = 0; b < g.rows; ++b)
    for (std::size_t j = 0; j < g.cols; ++j) bias[j] += g(b, j);
}

// The encoder's backward pass over the batch from the gradients at its two heads
// (ws.g_doc_mu, ws.g_doc_logvar); writes each document's gradient with respect to its eta
// input into ws.g_eta_doc (B x K).
void detm_encoder_backward(const DetmEncoder& enc, DetmEncoderGrads& g, DetmWorkspace& ws, int threads) {
  encoder_backward(enc, ws.batch_bags, ws.batch_eta, ws.rows, ws.g_doc_mu, ws.g_doc_logvar, g, ws.g_h2, ws.g_h1,
                   threads);
  const std::size_t B = ws.rows.mu.rows, V = enc.vocab_size, K = enc.num_topics, H = enc.hidden, W = V + K;
  shape_buffer(ws.g_eta_doc, B, K);
  // w1 is H x (V + K) with the eta inputs in its last K columns. Starting at column V while
  // keeping the stride W selects that block, so the product carries the first layer's gradient
  // back to eta without touching the word columns.
  neural_gemm(Trans::No, Trans::No, B, K, H, ws.g_h1.data.data(), ld(H), enc.w1.data() + V, ld(W), 0.0,
              ws.g_eta_doc.data.data(), ld(K), threads);
}

}  // namespace

void gather_encoder_inputs(const std::vector<SparseDoc>& bags, const Matrix& eta, std::span<const std::size_t> times,
                           std::span<const std::size_t> docs, DetmWorkspace& ws) {
  ws.batch_bags.resize(docs.size());
  shape_buffer(ws.batch_eta, docs.size(), eta.cols);
  for (std::size_t b = 0; b < docs.size(); ++b) {
    // Borrowed pointers into `bags`: that vector must stay alive and unmoved while the workspace
    // uses them. Row b of every batch buffer belongs to docs[b].
    ws.batch_bags[b] = &bags[docs[b]];
    const auto row = eta.row(times[docs[b]]);
    std::copy(row.begin(), row.end(), ws.batch_eta.row(b).begin());
  }
}

// Parameters and gradients share this type, so calling this on both gives lists that pair up by
// position. The pointers refer to the members of `p` and hold only while `p` stays in place.
std::vector<std::vector<double>*> tensors(DetmParams& p) {
  std::vector<std::vector<double>*> out{&p.alpha_mean.data, &p.alpha_logvar.data};
  for (auto* t : tensors(p.eta_net)) out.push_back(t);
  for (auto* t : tensors(p.encoder)) out.push_back(t);
  return out;
}

DetmData detm_data(std::span<const std::vector<std::uint32_t>> documents, std::span<const std::size_t> times,
                   const Matrix& rho, std::size_t num_times, double delta) {
  ensure(times.size() == documents.size(), "DETM: one time index per document");
  DetmData d;
  // Keeps a pointer, not a copy, so `rho` must outlive the returned data.
  d.word_embeddings = &rho;
  d.num_times = num_times;
  d.delta = delta;
  d.times.assign(times.begin(), times.end());
  const std::size_t V = rho.rows;
  d.slice_bow = Matrix(num_times, V);
  std::vector<double> slice_docs(num_times, 0.0);
  d.bags.reserve(documents.size());
  d.normalised_bags.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SparseDoc bag = sparse_doc_from_tokens(documents[i]);
    const std::size_t t = times[i];
    ensure(t < num_times, "DETM: time index beyond the slices");
    double length = 0.0;
    for (std::size_t j = 0; j < bag.ids.size(); ++j) {
      ensure(bag.ids[j] < V, "DETM: word id beyond the vocabulary");
      length += bag.counts[j];
      // Slice sums take raw counts, so long documents weigh more than short ones. Two documents
      // with 3 and 1 uses of a word give that slice 4 / 2 = 2 after the division below.
      d.slice_bow(t, bag.ids[j]) += bag.counts[j];
    }
    // An empty document still counts here and so lowers its slice's mean.
    slice_docs[t] += 1.0;
    SparseDoc normalised = bag;
    // Counts 2, 1, 1 become 0.5, 0.25, 0.25. An empty document would divide by zero, so its scale
    // is 1.
    const double scale = length > 0.0 ? length : 1.0;
    for (double& c : normalised.counts) c /= scale;
    d.bags.push_back(std::move(bag));
    d.normalised_bags.push_back(std::move(normalised));
  }
  for (std::size_t t = 0; t < num_times; ++t)
    for (double& x : d.slice_bow.row(t)) x /= std::max(slice_docs[t], 1.0);
  return d;
}

double detm_minibatch_gradients(const DetmParams& params, const DetmData& data, std::span<const std::size_t> batch,
                                const DetmNoise& noise, DetmGrads& grads, DetmWorkspace& ws, int threads) {
  const Matrix& rho = *data.word_embeddings;
  const DetmEncoder& enc = params.encoder;
  const std::size_t T = data.num_times, K = enc.num_topics, V = rho.rows, L = rho.cols, B = batch.size();
  const std::size_t TK = T * K;
  ensure(params.alpha_mean.size() == TK * L && noise.alpha.size() == TK * L && noise.docs.rows >= B &&
             noise.docs.cols == K && enc.vocab_size == V,
         "DETM minibatch: shapes disagree");
  // B is the size of this batch, so a shorter last batch gets a larger weight: with 5000
  // documents, a batch of 1000 gives s = 5 and one of 500 gives s = 10. The batch must not be
  // empty.
  const double s = static_cast<double>(data.bags.size()) / static_cast<double>(B);
  const double* mean = params.alpha_mean.data.data();
  const double* logvar = params.alpha_logvar.data.data();
  const double* eps_alpha = noise.alpha.data.data();

  // One alpha sample and one eta sample serve the whole minibatch.
  ws.alpha_sample.d0 = T;
  ws.alpha_sample.d1 = K;
  ws.alpha_sample.d2 = L;
  ws.alpha_sample.data.resize(TK * L);
  // Element i is (t * K + k) * L + l. The clamp here must match the one in the gradient and KL
  // terms below, or they would describe different draws.
  for (std::size_t i = 0; i < TK * L; ++i)
    ws.alpha_sample.data[i] = mean[i] + eps_alpha[i] * std::exp(detm_clamp(logvar[i]) / 2.0);
  detm_eta_lstm_pass(params.eta_net, data.slice_bow, noise.eta, true, ws.eta_pass, threads);
  const Matrix& eta = ws.eta_pass.eta;
  // Slice and topic are flattened into one row index, t * K + k, which the document loop uses for
  // both beta and beta_grad.
  topic_word_into(rho, ws.alpha_sample.data.data(), TK, L, L, ws.beta, threads);
  // Only slices with a document in this batch receive reconstruction gradient; the rows of the
  // others must read as zero.
  zero_shape(ws.beta_grad, TK, V);
  zero_shape(ws.g_mu, T, K);
  zero_shape(ws.g_logvar, T, K);
  zero_shape(ws.g_eta, T, K);

  // Documents: the encoder over the batch, then each document's reconstruction and prior.
  gather_encoder_inputs(data.normalised_bags, eta, data.times, batch, ws);
  detm_encode_documents(enc, ws.batch_bags, ws.batch_eta, ws.rows, threads);
  shape_buffer(ws.g_doc_mu, B, K);
  shape_buffer(ws.g_doc_logvar, B, K);
  ws.theta.resize(K);
  ws.g_theta.resize(K);
  // Borrows ws.p for the document's logits; the scalar p in the word loop below is a separate
  // variable, the word's probability.
  std::vector<double>& y = ws.p;
  y.resize(K);
  const double prior_scale = 1.0 / (1.0 + kVarianceJitter);
  double loss = 0.0;
  for (std::size_t b = 0; b < B; ++b) {
    const std::size_t t = data.times[batch[b]];
    const SparseDoc& bag = data.bags[batch[b]];
    const double* mu = ws.rows.mu.row(b).data();
    const double* lv = ws.rows.logvar.row(b).data();
    const double* eps = noise.docs.row(b).data();
    const double* eta_t = eta.row(t).data();
    for (std::size_t k = 0; k < K; ++k) y[k] = mu[k] + eps[k] * std::exp(lv[k] / 2.0);
    softmax_into(y, ws.theta);
    const double* theta = ws.theta.data();
    double* g_theta = ws.g_theta.data();
    std::fill(ws.g_theta.begin(), ws.g_theta.end(), 0.0);
    double nll = 0.0;
    for (std::size_t j = 0; j < bag.ids.size(); ++j) {
      const std::size_t w = bag.ids[j];
      double p = 0.0;
      for (std::size_t k = 0; k < K; ++k) p += theta[k] * ws.beta(t * K + k, w);
      // Keeps the logarithm and the division finite when the mixture gives a word no mass.
      p += 1e-6;
      nll -= bag.counts[j] * std::log(p);
      // The derivative of -n ln p is -n / p. With n = 2, theta = (0.5, 0.5) and beta = (0.2, 0.6),
      // p is about 0.4, r about 5, and g_theta moves by about -1 and -3.
      const double r = bag.counts[j] / p;
      for (std::size_t k = 0; k < K; ++k) {
        g_theta[k] -= r * ws.beta(t * K + k, w);
        // Scaled by s at once, whereas g_theta stays unscaled until the word loop is over. Scaling
        // either one twice would break the gradient.
        ws.beta_grad(t * K + k, w) -= s * theta[k] * r;
      }
    }
    double kl = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double diff = mu[k] - eta_t[k];
      // The prior variance is 1, so its logarithm drops out. With lv = 0 and diff = 2 this adds
      // about 0.5 * (1 + 4 - 1) = 2.
      kl += 0.5 * ((std::exp(lv[k]) + diff * diff) * prior_scale - 1.0 - lv[k]);
    }
    double dot = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      g_theta[k] *= s;
      dot += g_theta[k] * theta[k];
    }
    for (std::size_t k = 0; k < K; ++k) {
      // The softmax Jacobian applied to g_theta. For theta = (0.5, 0.5) and g_theta = (-2, 0), dot
      // is -1 and gy is (-0.5, 0.5); these entries sum to zero because shifting all logits equally
      // leaves theta unchanged.
      const double gy = theta[k] * (g_theta[k] - dot);
      const double diff = (mu[k] - eta_t[k]) * prior_scale;
      ws.g_doc_mu(b, k) = gy + s * diff;
      // The encoder has already clamped lv, so a value at the limit marks a clamped entry, which
      // passes no gradient. Otherwise the first term comes through the draw and the second from
      // the KL.
      ws.g_doc_logvar(b, k) = std::fabs(lv[k]) >= kDetmLogvarClamp
                                  ? 0.0
                                  : gy * eps[k] * 0.5 * std::exp(lv[k] / 2.0) +
                                        s * 0.5 * (std::exp(lv[k]) * prior_scale - 1.0);
      // The prior's mean is the eta draw itself, so the KL pulls eta towards the document with the
      // opposite sign. Documents of the same slice add up.
      ws.g_eta(t, k) -= s * diff;
    }
    loss += s * (nll + kl);
  }
  // Needs both head gradients for the whole batch, and fills ws.g_eta_doc for the loop that
  // follows.
  detm_encoder_backward(enc, grads.encoder, ws, threads);
  for (std::size_t b = 0; b < B; ++b) {
    const std::size_t t = data.times[batch[b]];
    for (std::size_t k = 0; k < K; ++k) ws.g_eta(t, k) += ws.g_eta_doc(b, k);
  }

  // Topic-word rows back to the alpha sample, then through its reparameterisation.
  zero_shape(ws.alpha_grad, TK, L);
  etm_alpha_gradient(ws.beta_grad, ws.beta, rho, ws.alpha_grad, ws.r, threads);
  double* g_mean = grads.alpha_mean.data.data();
  double* g_logvar = grads.alpha_logvar.data.data();
  for (std::size_t i = 0; i < TK * L; ++i) {
    const double ga = ws.alpha_grad.data[i];
    g_mean[i] += ga;
    // The sample is mean + eps * exp(c / 2), so its derivative is 1 for the mean and eps * 0.5 *
    // exp(c / 2) for the log-variance.
    g_logvar[i] += ga * eps_alpha[i] * 0.5 * std::exp(detm_clamp(logvar[i]) / 2.0);
  }

  // The random walks: alpha[t] ~ N(alpha[t-1] sample, delta), eta_t ~ N(eta_{t-1}, delta).
  const double log_delta = std::log(std::max(data.delta, 1e-12));
  const double precision = 1.0 / (data.delta + kVarianceJitter);
  const double walk_scale = 1.0 / (std::exp(log_delta) + kVarianceJitter);
  const double* sample = ws.alpha_sample.data.data();
  double kl_alpha = 0.0;
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i = (t * K + k) * L + l;
        const double c = detm_clamp(logvar[i]);
        if (t == 0) {
          kl_alpha += 0.5 * ((std::exp(c) + mean[i] * mean[i]) * prior_scale - 1.0 - c);
          g_mean[i] += mean[i] * prior_scale;
          g_logvar[i] += 0.5 * (std::exp(c) * prior_scale - 1.0);
        } else {
          // The same topic and column one slice earlier, since a slice spans K * L elements.
          const std::size_t prev = i - K * L;
          const double diff = mean[i] - sample[prev];
          kl_alpha += 0.5 * ((std::exp(c) + diff * diff) * walk_scale - 1.0 + log_delta - c);
          g_mean[i] += precision * diff;
          g_logvar[i] += 0.5 * (std::exp(c) * precision - 1.0);
          // The walk is centred on the previous slice's sample, not its mean, so the gradient also
          // flows back through that draw into its mean and log-variance.
          const double q = -precision * diff;
          g_mean[prev] += q;
          g_logvar[prev] += q * eps_alpha[prev] * 0.5 * std::exp(detm_clamp(logvar[prev]) / 2.0);
        }
      }
  // These log-variances come out of the pass clamped. Their gradients are not masked here because
  // detm_backward_slices does that after adding the path through the draw.
  const Matrix& m = ws.eta_pass.mu;
  const Matrix& g = ws.eta_pass.logvar;
  double kl_eta = 0.0;
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t t = 0; t < T; ++t) {
      if (t == 0) {
        kl_eta += 0.5 * ((m(0, k) * m(0, k) + std::exp(g(0, k))) * prior_scale - 1.0 - g(0, k));
        ws.g_mu(0, k) += m(0, k) * prior_scale;
        ws.g_logvar(0, k) += 0.5 * (std::exp(g(0, k)) * prior_scale - 1.0);
      } else {
        const double diff = m(t, k) - eta(t - 1, k);
        kl_eta += 0.5 * ((diff * diff + std::exp(g(t, k))) * precision - 1.0 + log_delta - g(t, k));
        ws.g_mu(t, k) += precision * diff;
        ws.g_logvar(t, k) += 0.5 * (std::exp(g(t, k)) * precision - 1.0);
        // The previous eta draw is this Gaussian's mean; its share joins the document gradients
        // and is carried back through the heads.
        ws.g_eta(t - 1, k) -= precision * diff;
      }
    }
  loss += kl_alpha + kl_eta;

  detm_backward_slices(params.eta_net, ws.eta_pass, ws.g_eta, ws.g_mu, ws.g_logvar, noise.eta, data.slice_bow,
                       grads.eta_net, threads);
  // Runs last because reconstruction, own KL and the next slice's walk term have each added to
  // g_logvar. Assigning zero discards them together for clamped entries.
  for (std::size_t i = 0; i < TK * L; ++i)
    if (std::fabs(logvar[i]) >= kDetmLogvarClamp) g_logvar[i] = 0.0;
  return loss;
}

void detm_backward_slices(const DetmEtaNet& net, const DetmEtaPass& pass, const Matrix& d_eta, const Matrix& d_mu,
                          const Matrix& d_logvar, const Matrix& eps, const Matrix& x, DetmEtaGrads& g, int threads) {
  const std::size_t T = pass.mu.rows, K = net.num_topics, E = net.hidden, N = net.layers, V = net.vocab_size;
  const std::size_t Q = E + K, G = 4 * E, layer = T * E;
  ensure(d_eta.rows >= T && d_mu.rows >= T && d_logvar.rows >= T && eps.rows >= T && x.rows >= T && x.cols == V &&
             N >= 1,
         "DETM eta backward: shapes disagree");
  // Heads, from the last slice back: slice t's eta feeds slice t+1's heads.
  Matrix carried(T, K);
  // Starts from the loss's direct gradient on each eta; the loop adds what reaches eta through the
  // next slice's heads.
  std::copy_n(d_eta.data.data(), T * K, carried.data.data());
  Matrix incoming(T, E);
  std::vector<double> gm(K), gl(K), gq(Q);
  // Testing before decrementing lets an unsigned index run from T - 1 down to 0 without wrapping.
  for (std::size_t n = T; n-- > 0;) {
    const std::size_t t = n;
    for (std::size_t k = 0; k < K; ++k) {
      const double lv = pass.logvar(t, k);
      // carried(t) is complete by now because slice t + 1 was handled first. Since eta = mu +
      // exp(lv / 2) * eps, it passes to the mean unchanged and to the log-variance times eps * 0.5
      // * exp(lv / 2).
      gm[k] = d_mu(t, k) + carried(t, k);
      gl[k] = d_logvar(t, k) + std::exp(0.5 * lv) * (carried(t, k) * eps(t, k) * 0.5);
      if (std::fabs(lv) >= kDetmLogvarClamp) gl[k] = 0.0;
    }
    std::fill(gq.begin(), gq.end(), 0.0);
    const double* q = pass.head_inputs.row(t).data();
    for (std::size_t k = 0; k < K; ++k) {
      g.mean_bias[k] += gm[k];
      g.logvar_bias[k] += gl[k];
      const double* wm = net.mean_weight.data() + k * Q;
      const double* wl = net.logvar_weight.data() + k * Q;
      double* dwm = g.mean_weight.data() + k * Q;
      double* dwl = g.logvar_weight.data() + k * Q;
      for (std::size_t j = 0; j < Q; ++j) {
        dwm[j] += gm[k] * q[j];
        dwl[j] += gl[k] * q[j];
        gq[j] += gl[k] * wl[j] + gm[k] * wm[j];
      }
    }
    // A head input is the top hidden state (E values) followed by the previous eta (K values), so
    // gq splits the same way: the first part enters the LSTM, the rest goes to slice t - 1.
    for (std::size_t j = 0; j < E; ++j) incoming(t, j) += gq[j];
    if (t >= 1)
      for (std::size_t k = 0; k < K; ++k) carried(t - 1, k) += gq[E + k];
  }

  // The LSTM stack, top layer first, each back through its slices.
  Matrix gates(T, G), dx(T, E);
  std::vector<double> dh(E), dh_next(E), dc_next(E);
  for (std::size_t l = N; l-- > 0;) {
    const double* ig = pass.input_gates.data.data() + l * layer;
    const double* fg = pass.forget_gates.data.data() + l * layer;
    const double* cg = pass.cell_gates.data.data() + l * layer;
    const double* og = pass.output_gates.data.data() + l * layer;
    const double* c = pass.cells.data.data() + l * layer;
    const double* ct = pass.cell_tanh.data.data() + l * layer;
    const double* h = pass.hidden_states.data.data() + l * layer;
    const double* in = pass.layer_inputs.data.data() + l * layer;
    const double* wh = net.lstm_hidden_weight[l].data();
    // Nothing follows the last slice, so each layer starts with no gradient from a later hidden or
    // cell state.
    std::fill(dh_next.begin(), dh_next.end(), 0.0);
    std::fill(dc_next.begin(), dc_next.end(), 0.0);
    for (std::size_t n = T; n-- > 0;) {
      const std::size_t t = n;
      double* d = gates.row(t).data();
      for (std::size_t j = 0; j < E; ++j) {
        const std::size_t o = t * E + j;
        // The hidden state feeds the layer above (or the heads) and the next slice's gates; the
        // cell state feeds its own tanh and the next cell. Both uses must be summed before the
        // gates' gradients are formed.
        const double dhj = incoming(t, j) + dh_next[j];
        const double dc = (1.0 - ct[o] * ct[o]) * (og[o] * dhj) + dc_next[j];
        const double prev = t > 0 ? c[o - E] : 0.0;
        d[j] = (1.0 - ig[o]) * (cg[o] * dc * ig[o]);
        d[E + j] = (1.0 - fg[o]) * (prev * dc * fg[o]);
        d[2 * E + j] = (1.0 - cg[o] * cg[o]) * (dc * ig[o]);
        d[3 * E + j] = (1.0 - og[o]) * (dhj * ct[o] * og[o]);
        dc_next[j] = dc * fg[o];
      }
      std::fill(dh_next.begin(), dh_next.end(), 0.0);
      if (t >= 1)
        for (std::size_t r = 0; r < G; ++r) {
          // The hidden state of slice t - 1 enters all 4E gate sums of slice t, so its gradient is
          // the recurrent weight transposed times d.
          const double* row = wh + r * E;
          for (std::size_t k = 0; k < E; ++k) dh_next[k] += row[k] * d[r];
        }
    }
    // The two biases are added into the same sum in the forward pass, so they receive equal
    // gradients.
    add_column_sums(gates, g.lstm_input_bias[l]);
    add_column_sums(gates, g.lstm_hidden_bias[l]);
    neural_gemm(Trans::Yes, Trans::No, G, E, T, gates.data.data(), ld(G), in, ld(E), 1.0,
                g.lstm_input_weight[l].data(), ld(E), threads);
    // Skipping one row of gates pairs slice t with the hidden state of t - 1: for T = 3, gate rows
    // 1 and 2 meet hidden rows 0 and 1. A single slice has no recurrent step.
    if (T > 1)
      neural_gemm(Trans::Yes, Trans::No, G, E, T - 1, gates.data.data() + G, ld(G), h, ld(E), 1.0,
                  g.lstm_hidden_weight[l].data(), ld(E), threads);
    neural_gemm(Trans::No, Trans::No, T, E, G, gates.data.data(), ld(G), net.lstm_input_weight[l].data(), ld(E), 0.0,
                dx.data.data(), ld(E), threads);
    // The gradient at this layer's inputs becomes the incoming gradient of the layer below. After
    // layer 0 it is the gradient at the input map's output, used next.
    std::swap(incoming, dx);
  }
  // The input map.
  add_column_sums(incoming, g.input_bias);
  neural_gemm(Trans::Yes, Trans::No, E, V, T, incoming.data.data(), ld(E), x.data.data(), ld(V), 1.0,
              g.input_weight.data(), ld(V), threads);
}

}  // namespace merova
