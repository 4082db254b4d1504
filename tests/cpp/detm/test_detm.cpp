// DETM's core: the minibatch objective's hand-written gradients against central differences
// of the loss for every tensor (fixed noise, off the ReLU kinks, with clamped log-variances
// as zero-gradient cases), the eta network's back-propagation through the slices on its own,
// the passes' edge cases, the initial draw order, and the training loop (minibatches, the
// bound history, stops, reports, equal bits on one thread and on a team).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/detm/detm_fit.hpp"
#include "models/detm/fit.hpp"
#include "models/detm/gradients.hpp"
#include "models/detm/networks.hpp"
#include "models/etm/embedding_map.hpp"
#include "support/errors.hpp"
#include "support/finite_difference.hpp"
#include "support/progress.hpp"

namespace detm_test {

using namespace merova;
using merova::etm_test::normal_matrix;

namespace {

// A complete input for one evaluation of the minibatch loss. The gradient tests build it,
// overwrite chosen parameters, and compare the analytic gradients with differences of the loss;
// the noise is stored rather than redrawn, which makes the loss a fixed function of the
// parameters. The data is derived from the documents, times and rho, so it must be rebuilt when
// one of them changes. Row b of the document noise belongs to document batch[b], not to document
// b.
struct Case {
  Matrix rho;
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::size_t> times;
  DetmData data;
  DetmParams params;
  DetmNoise noise;
  std::vector<std::size_t> batch;
};

// The defaults match the shapes make_case uses; the arguments are the encoder width, the LSTM
// width and the number of LSTM layers.
DetmOptions small_options(std::size_t h = 5, std::size_t e = 3, std::size_t n = 2) {
  DetmOptions o;
  o.num_topics = 3;
  o.num_times = 3;
  o.delta = 0.4;
  o.hidden_size = h;
  o.eta_hidden_size = e;
  o.eta_nlayers = n;
  return o;
}

// T = 3 slices, K = 3, V = 7, L = 4, six documents (one without words), a batch of four.
Case make_case(std::uint64_t seed = 5) {
  Case c;
  // One generator feeds rho, the parameters, the biases and the noise in turn, so moving or adding
  // a draw changes all the values after it and may bring a pre-activation close to a kink.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  c.rho = normal_matrix(7, 4, 0.7, rng);
  c.docs = {{0, 1, 1, 3}, {2, 4, 4, 6, 0}, {}, {5, 0, 6, 6}, {1, 2, 3}, {4, 5}};
  c.times = {0, 1, 2, 1, 0, 2};
  const DetmOptions o = small_options();
  c.data = detm_data(c.docs, c.times, c.rho, 3, o.delta);
  c.params = init_detm_params(3, 3, 7, 4, o, rng);
  for (double& x : c.params.alpha_logvar.data) x *= 0.5;
  for (double& x : c.params.encoder.w1) x *= 3.0;  // pre-activations away from the kinks
  for (double& x : c.params.encoder.b1) x = 0.3 * sample_normal(rng);
  for (double& x : c.params.encoder.b2) x = 0.3 * sample_normal(rng);
  c.noise.alpha = Array3(3, 3, 4);
  for (double& x : c.noise.alpha.data) x = sample_normal(rng);
  c.noise.eta = normal_matrix(3, 3, 1.0, rng);
  // The batch is out of order and includes document 2, which has no words. Its slices are 1, 0, 2
  // and 2, so each slice is used.
  c.batch = {3, 0, 2, 5};
  c.noise.docs = normal_matrix(c.batch.size(), 3, 1.0, rng);
  return c;
}

// Runs the full gradient routine and keeps only its loss. Gradients and workspace are new on each
// call, so no state carries over between the many evaluations of a finite-difference check.
double loss_of(const Case& c) {
  DetmGrads g = zero_like(c.params);
  DetmWorkspace ws;
  return detm_minibatch_gradients(c.params, c.data, c.batch, c.noise, g, ws, 1);
}

// Labels follow the order in which tensors() lists the parameters: four tensors ahead of the LSTM,
// four kinds per LSTM layer, four eta heads, then eight for the encoder.
const char* tensor_name(std::size_t i, std::size_t layers) {
  static const char* eta_tail[] = {"eta_mean_weight", "eta_mean_bias", "eta_logvar_weight", "eta_logvar_bias"};
  static const char* enc[] = {"enc_weight1", "enc_bias1", "enc_weight2", "enc_bias2", "theta_mean_weight",
                              "theta_mean_bias", "theta_logvar_weight", "theta_logvar_bias"};
  static const char* lstm[] = {"lstm_input_weight", "lstm_hidden_weight", "lstm_input_bias", "lstm_hidden_bias"};
  if (i == 0) return "alpha_mean";
  if (i == 1) return "alpha_logvar";
  if (i == 2) return "eta_input_weight";
  if (i == 3) return "eta_input_bias";
  // LSTM tensors are grouped by kind and then by layer, hence the division. With two layers, index
  // 6 gives (6 - 4) / 2 = 1, the hidden weight of layer 0, and index 12 is the first eta head.
  if (i < 4 + 4 * layers) return lstm[(i - 4) / layers];
  if (i < 8 + 4 * layers) return eta_tail[i - 4 - 4 * layers];
  return enc[i - 8 - 4 * layers];
}

// Checks each tensor of the case against central differences. The case is taken by mutable
// reference because the parameters are perturbed in place.
void check_all_gradients(Case& c) {
  DetmGrads grads = zero_like(c.params);
  DetmWorkspace ws;
  detm_minibatch_gradients(c.params, c.data, c.batch, c.noise, grads, ws, 1);
  // A central difference whose two points straddle a ReLU kink mixes two slopes and disagrees with
  // a correct gradient. A failed assertion here leaves only this helper, so the comparisons are
  // skipped but the calling test goes on.
  for (const Matrix* z : {&ws.rows.z1, &ws.rows.z2})
    for (double x : z->data) ASSERT_GT(std::fabs(x), 1e-4) << "a pre-activation at a ReLU kink";
  // These are pointers into c.params, so a change made through them is seen by the loss closure,
  // which reads the same case.
  const auto params = tensors(c.params);
  const auto g = tensors(grads);
  // The count is 24 with two LSTM layers and 20 with one; a tensor missing from the list would
  // otherwise go unchecked.
  ASSERT_EQ(params.size(), 16 + 4 * c.params.eta_net.layers);
  auto f = [&] { return loss_of(c); };
  for (std::size_t i = 0; i < params.size(); ++i)
    test_support::check_gradient(tensor_name(i, c.params.eta_net.layers), *params[i], *g[i], f);
}

// The minibatch loss by its definition, from the two passes' outputs: the documents' scaled
// reconstruction and logit KL terms, then the two random walks.
double reference_loss(const Case& c) {
  // The sizes are fixed to those of make_case, so this function does not fit the single-slice
  // case.
  const std::size_t T = 3, K = 3, L = 4, V = 7;
  // Scales the batch up to the whole corpus: six documents over a batch of four gives 1.5.
  const double s = static_cast<double>(c.docs.size()) / static_cast<double>(c.batch.size());
  const double delta = c.data.delta, jitter = 1e-6;
  const DetmParams& p = c.params;
  Array3 a(T, K, L);
  // Each embedding is its mean plus noise times the standard deviation, exp(logvar / 2), with the
  // log-variance clamped first.
  for (std::size_t i = 0; i < a.size(); ++i)
    a.data[i] = p.alpha_mean.data[i] + c.noise.alpha.data[i] * std::exp(detm_clamp(p.alpha_logvar.data[i]) / 2);
  DetmEtaPass eta;
  detm_eta_lstm_pass(p.eta_net, c.data.slice_bow, c.noise.eta, true, eta, 1);
  double loss = 0.0;
  for (std::size_t b = 0; b < c.batch.size(); ++b) {
    const std::size_t d = c.batch[b], t = c.times[d];
    // The encoder sees the normalised bag together with the eta of the document's own slice, while
    // the reconstruction term below weighs words by their raw counts.
    const DetmEncoderRows r = detm_encode_document(p.encoder, c.data.normalised_bags[d], eta.eta.row(t));
    std::vector<double> y(K);
    for (std::size_t k = 0; k < K; ++k) y[k] = r.mu(0, k) + c.noise.docs(b, k) * std::exp(r.logvar(0, k) / 2);
    const std::vector<double> theta = softmax(y);
    const SparseDoc& bag = c.data.bags[d];
    for (std::size_t j = 0; j < bag.ids.size(); ++j) {
      // The small start value keeps the logarithm finite even if each topic gives the word no
      // mass: log(1e-6) is about -13.8.
      double prob = 1e-6;
      for (std::size_t k = 0; k < K; ++k) {
        // The softmax over the vocabulary is rebuilt for each word and topic. That is slow, but it
        // keeps the reference independent of the shared topic-word routine.
        std::vector<double> logits(V);
        for (std::size_t v = 0; v < V; ++v)
          for (std::size_t l = 0; l < L; ++l) logits[v] += c.rho(v, l) * a(t, k, l);
        prob += theta[k] * softmax(logits)[bag.ids[j]];
      }
      loss -= s * bag.counts[j] * std::log(prob);
    }
    // The KL divergence from the document's Gaussian to one centred on its slice's eta with
    // variance 1. With lv = 0 and a difference of 1 it is 0.5, or 0.75 after scaling. A document
    // without words still pays this term.
    for (std::size_t k = 0; k < K; ++k) {
      const double diff = r.mu(0, k) - eta.eta(t, k), lv = r.logvar(0, k);
      loss += s * 0.5 * ((std::exp(lv) + diff * diff) / (1 + jitter) - 1 - lv);
    }
  }
  // Both random walks belong to the whole corpus, not to single documents, so they are not
  // multiplied by s.
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t l = 0; l < L; ++l) {
        const double m = p.alpha_mean(t, k, l), cl = detm_clamp(p.alpha_logvar(t, k, l));
        // Slice 0 is measured against a standard normal, later slices against the previous slice's
        // sampled embedding, not its mean, with variance delta. For delta 0.4, cl = log 0.4 and a
        // step of 0.2 the term is 0.5 * (0.44 / 0.4 - 1) = 0.05, leaving the jitter aside.
        loss += t == 0 ? 0.5 * ((std::exp(cl) + m * m) / (1 + jitter) - 1 - cl)
                       : 0.5 * ((std::exp(cl) + (m - a(t - 1, k, l)) * (m - a(t - 1, k, l))) / (delta + jitter) - 1 +
                                std::log(delta) - cl);
      }
      // The same walk for eta. The pass stores its log-variances already clamped, so no clamp is
      // applied here.
      const double m = eta.mu(t, k), g = eta.logvar(t, k);
      loss += t == 0 ? 0.5 * ((m * m + std::exp(g)) / (1 + jitter) - 1 - g)
                     : 0.5 * (((m - eta.eta(t - 1, k)) * (m - eta.eta(t - 1, k)) + std::exp(g)) / (delta + jitter) -
                              1 + std::log(delta) - g);
    }
  return loss;
}

}  // namespace

TEST(DetmGradients, EveryTensorAgreesWithCentralDifferences) {
  Case c = make_case();
  const double loss = loss_of(c);
  // The finite differences use the routine's own loss, so they would accept consistent gradients
  // of a wrong objective. Comparing the value with the reference first closes that gap.
  EXPECT_NEAR(loss, reference_loss(c), 1e-10 * std::fabs(loss));
  check_all_gradients(c);
}

TEST(DetmGradients, ClampedLogVariancesPassNoGradient) {
  Case c = make_case(8);
  // The clamp keeps log-variances within -10 and 10, so this value and the next one lie beyond
  // opposite ends.
  c.params.alpha_logvar.data[5] = 12.0;         // a topic-embedding log-variance past the clamp
  c.params.alpha_logvar.data[17] = -11.0;
  c.params.eta_net.logvar_bias[1] = 25.0;       // eta topic 1 clamped at every slice
  // A head row reads the LSTM state and the previous eta, 3 + 3 = 6 inputs, so topic 1's weights
  // are entries 6 to 11. With them at zero the output is the bias alone, 25 at each slice.
  const std::size_t q0 = c.params.eta_net.hidden + 3;
  std::fill_n(c.params.eta_net.logvar_weight.begin() + q0, q0, 0.0);
  c.params.encoder.logvar_bias[2] = -30.0;      // every document's logit 2 clamped
  // Row 2 of the encoder head, entries 10 to 14 at width 5, is cleared for the same reason.
  std::fill_n(c.params.encoder.logvar_weight.begin() + 2 * c.params.encoder.hidden, c.params.encoder.hidden, 0.0);
  DetmGrads grads = zero_like(c.params);
  DetmWorkspace ws;
  detm_minibatch_gradients(c.params, c.data, c.batch, c.noise, grads, ws, 1);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(ws.eta_pass.logvar(t, 1), 10.0);
  for (std::size_t b = 0; b < c.batch.size(); ++b) EXPECT_EQ(ws.rows.logvar(b, 2), -10.0);
  // Beyond the clamp the output is constant, so the derivative is exactly zero. The walk's own -cl
  // term must pass nothing back either.
  EXPECT_EQ(grads.alpha_logvar.data[5], 0.0);
  EXPECT_EQ(grads.alpha_logvar.data[17], 0.0);
  EXPECT_EQ(grads.eta_net.logvar_bias[1], 0.0);
  EXPECT_EQ(grads.encoder.logvar_bias[2], 0.0);
  const std::size_t q = c.params.eta_net.hidden + 3, h = c.params.encoder.hidden;
  // Topic 1's whole weight row must be zero as well, since its only route to the loss runs through
  // the clamped output.
  for (std::size_t j = 0; j < q; ++j) EXPECT_EQ(grads.eta_net.logvar_weight[q + j], 0.0);
  for (std::size_t j = 0; j < h; ++j) EXPECT_EQ(grads.encoder.logvar_weight[2 * h + j], 0.0);
  EXPECT_NE(grads.eta_net.mean_bias[1], 0.0);  // the means still learn
  // A small perturbation stays beyond the clamp, so the differences for these entries are zero
  // too, while the remaining tensors are checked as usual.
  check_all_gradients(c);
}

TEST(DetmGradients, SingleSliceAndOneLayer) {
  Case c = make_case(11);
  // Moving all documents to slice 0 makes the old slice averages stale, so the data is rebuilt
  // below with one slice.
  c.times.assign(c.docs.size(), 0);
  DetmOptions o = small_options(4, 2, 1);
  o.num_times = 1;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  c.data = detm_data(c.docs, c.times, c.rho, 1, o.delta);
  c.params = init_detm_params(1, 3, 7, 4, o, rng);
  for (double& x : c.params.encoder.w1) x *= 3.0;
  for (double& x : c.params.encoder.b1) x = 0.4 * sample_normal(rng);
  for (double& x : c.params.encoder.b2) x = 0.4 * sample_normal(rng);
  // The slice noise must shrink to T = 1 along with the parameters. The document noise keeps its
  // shape, because the batch and the number of topics are unchanged.
  c.noise.alpha = Array3(1, 3, 4);
  for (double& x : c.noise.alpha.data) x = sample_normal(rng);
  c.noise.eta = normal_matrix(1, 3, 1.0, rng);
  check_all_gradients(c);
  DetmGrads grads = zero_like(c.params);
  DetmWorkspace ws;
  detm_minibatch_gradients(c.params, c.data, c.batch, c.noise, grads, ws, 1);
  // The hidden weights multiply the previous hidden state, which is zero at the first slice, so
  // with one slice their gradient is exactly zero.
  for (double x : grads.eta_net.lstm_hidden_weight[0]) EXPECT_EQ(x, 0.0);  // no recurrent term at T = 1
}

// The eta pass and its gradient on their own: the loss sum_t (A_t . eta_t + B_t . mu_t +
// C_t . logvar_t) has exactly the gradient that detm_backward_slices returns for (A, B, C).
TEST(DetmBackwardSlices, BackPropagationThroughTheSlicesAndLayers) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(21);
  // Three layers add a middle layer, whose gradient arrives from a layer above and continues to
  // one below.
  for (std::size_t layers : {2, 3}) {
    SCOPED_TRACE(layers);
    const std::size_t T = 4, V = 6, K = 3, E = 4;
    DetmEtaNet net = init_detm_eta_net(V, K, E, layers, rng);
    for (auto* t : tensors(net))
      for (double& x : *t) x *= 2.0;
    net.logvar_bias[2] = 25.0;  // topic 2's log-variance clamped at every slice
    // Topic 2's row starts at 2 * (4 + 3) = 14 and has 7 weights; clearing it leaves the bias of
    // 25 to decide the output.
    std::fill_n(net.logvar_weight.begin() + 2 * (E + K), E + K, 0.0);
    const Matrix x = normal_matrix(T, V, 0.5, rng), eps = normal_matrix(T, K, 1.0, rng);
    const Matrix a = normal_matrix(T, K, 1.0, rng), b = normal_matrix(T, K, 1.0, rng), c = normal_matrix(T, K, 1.0, rng);
    // The loss is linear in the three outputs, so its derivatives by eta, mu and logvar are just
    // a, b and c, the incoming gradients given to the backward pass.
    auto loss = [&] {
      DetmEtaPass p;
      detm_eta_lstm_pass(net, x, eps, true, p, 1);
      double s = 0.0;
      for (std::size_t i = 0; i < T * K; ++i)
        s += a.data[i] * p.eta.data[i] + b.data[i] * p.mu.data[i] + c.data[i] * p.logvar.data[i];
      return s;
    };
    DetmEtaPass pass;
    detm_eta_lstm_pass(net, x, eps, true, pass, 1);
    DetmEtaGrads g = zero_like(net);
    // Each eta feeds the heads of the next slice, so the backward pass has to add to the gradients
    // of earlier slices. The copy shows that this does not happen in the caller's matrix.
    const Matrix a_before = a;
    detm_backward_slices(net, pass, a, b, c, eps, x, g, 1);
    EXPECT_EQ(a.data, a_before.data);  // the caller's d_eta is left as it was
    const auto params = tensors(net);
    const auto grads = tensors(g);
    for (std::size_t i = 0; i < params.size(); ++i)
      test_support::check_gradient("eta tensor " + std::to_string(i), *params[i], *grads[i], loss);
    EXPECT_EQ(g.logvar_bias[2], 0.0);
    // Zero incoming gradients give zero gradients everywhere.
    DetmEtaGrads z = zero_like(net);
    // With nothing coming in, a nonzero result would mean that the backward pass adds a term of
    // its own.
    const Matrix zeros(T, K);
    detm_backward_slices(net, pass, zeros, zeros, zeros, eps, x, z, 1);
    for (const auto* t : tensors(z))
      for (double v : *t) EXPECT_EQ(v, 0.0);
  }
}

TEST(DetmPasses, EdgeCasesOfTheEtaNetworkAndTheEncoder) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2);
  DetmEtaNet net = init_detm_eta_net(5, 2, 3, 2, rng);
  // With all weights and biases zero each gate is sigmoid(0) = 0.5 and each candidate is tanh(0) =
  // 0, so cells, hidden states and head outputs stay zero whatever x holds.
  DetmEtaNet zero = zero_like(net);
  const Matrix x = normal_matrix(3, 5, 1.0, rng);
  DetmEtaPass p;
  detm_eta_lstm_pass(zero, x, Matrix(), false, p, 1);  // evaluation never reads eps
  for (double g : p.input_gates.data) EXPECT_EQ(g, 0.5);
  for (double g : p.cell_gates.data) EXPECT_EQ(g, 0.0);
  for (double h : p.hidden_states.data) EXPECT_EQ(h, 0.0);
  for (double m : p.mu.data) EXPECT_EQ(m, 0.0);
  for (double m : p.logvar.data) EXPECT_EQ(m, 0.0);
  // Layer 1 reads layer 0's hidden states; evaluation passes the means on.
  detm_eta_lstm_pass(net, x, Matrix(), false, p, 1);
  // Each layer stores 3 slices of 3 states, so layer 1's inputs start at offset 9.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(p.layer_inputs.data[9 + i], p.hidden_states.data[i]);
  EXPECT_EQ(p.eta.data, p.mu.data);
  // A head input holds the 3 hidden states and then the previous slice's 2 eta values. Slice 0 has
  // no predecessor and reads zeros.
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(p.head_inputs(0, 3 + k), 0.0);
    EXPECT_EQ(p.head_inputs(2, 3 + k), p.eta(1, k));
  }
  // Head outputs of 25 and -10.5 are stored as 10 and -10; the means are never clamped.
  net.logvar_bias = {25.0 - 0.0, -10.5};
  // With the head weights cleared the biases are the outputs, so the expected values do not depend
  // on the random LSTM.
  std::fill(net.logvar_weight.begin(), net.logvar_weight.end(), 0.0);
  net.mean_bias = {40.0, -40.0};
  std::fill(net.mean_weight.begin(), net.mean_weight.end(), 0.0);
  detm_eta_lstm_pass(net, x, Matrix(), false, p, 1);
  EXPECT_EQ(p.logvar(1, 0), 10.0);
  EXPECT_EQ(p.logvar(1, 1), -10.0);
  EXPECT_EQ(p.mu(1, 0), 40.0);

  // An empty document: z1 is the bias plus the eta columns.
  DetmEncoder enc = init_detm_encoder(5, 2, 4, rng);
  for (double& b : enc.b1) b = 0.25;
  const std::vector<double> eta = {0.5, -2.0};
  const DetmEncoderRows r = detm_encode_document(enc, SparseDoc{}, eta);
  // A row of w1 has 5 word columns and then 2 eta columns, 7 in all. Without words only columns 5
  // and 6 contribute.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(r.z1(0, i), 0.25 + enc.w1[i * 7 + 5] * 0.5 + enc.w1[i * 7 + 6] * -2.0);
  // hidden_size 0: the heads' biases alone.
  DetmEncoder none = init_detm_encoder(5, 2, 0, rng);
  none.mean_bias = {1.5, -0.5};
  // With no hidden units the heads have no inputs, so neither the word nor eta can change the
  // means.
  const DetmEncoderRows r0 = detm_encode_document(none, SparseDoc{{1}, {1.0}}, eta);
  EXPECT_EQ(r0.mu(0, 0), 1.5);
  EXPECT_EQ(r0.mu(0, 1), -0.5);
}

// One LSTM layer of width 2 over two slices, the gates by their formulas.
TEST(DetmPasses, TheLstmGatesAndHeadsByHand) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(4);
  const DetmEtaNet net = init_detm_eta_net(3, 2, 2, 1, rng);
  const Matrix x = normal_matrix(2, 3, 1.0, rng), eps = normal_matrix(2, 2, 1.0, rng);
  DetmEtaPass p;
  detm_eta_lstm_pass(net, x, eps, true, p, 1);
  const std::size_t E = 2;
  auto sig = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
  // Hidden state, cell and previous eta all start at zero, as in the pass.
  std::vector<double> h(E, 0.0), c(E, 0.0), eta_prev(2, 0.0);
  for (std::size_t t = 0; t < 2; ++t) {
    // The 4 * E activations lie in blocks of E: input gate, forget gate, cell candidate, output
    // gate.
    std::vector<double> u(E), a(4 * E), h_new(E);
    for (std::size_t j = 0; j < E; ++j) {
      u[j] = net.input_bias[j];
      for (std::size_t w = 0; w < 3; ++w) u[j] += net.input_weight[j * 3 + w] * x(t, w);
    }
    for (std::size_t r = 0; r < 4 * E; ++r) {
      // Each gate has two biases, one with the input weights and one with the hidden weights, and
      // they simply add.
      a[r] = net.lstm_input_bias[0][r] + net.lstm_hidden_bias[0][r];
      for (std::size_t q = 0; q < E; ++q)
        a[r] += net.lstm_input_weight[0][r * E + q] * u[q] + net.lstm_hidden_weight[0][r * E + q] * h[q];
    }
    for (std::size_t j = 0; j < E; ++j) {
      // The right side reads the cell from the previous slice before the assignment replaces it,
      // so updating in place is correct.
      c[j] = sig(a[j]) * std::tanh(a[2 * E + j]) + sig(a[E + j]) * c[j];
      h_new[j] = sig(a[3 * E + j]) * std::tanh(c[j]);
      EXPECT_NEAR(p.hidden_states(0, t, j), h_new[j], 1e-14);
      EXPECT_NEAR(p.cells(0, t, j), c[j], 1e-14);
    }
    h = h_new;
    for (std::size_t k = 0; k < 2; ++k) {
      // Head rows are 4 wide: two hidden states, then two previous eta values from offset E.
      double m = net.mean_bias[k], g = net.logvar_bias[k];
      for (std::size_t j = 0; j < E; ++j) {
        m += net.mean_weight[k * 4 + j] * h[j];
        g += net.logvar_weight[k * 4 + j] * h[j];
      }
      for (std::size_t q = 0; q < 2; ++q) {
        m += net.mean_weight[k * 4 + E + q] * eta_prev[q];
        g += net.logvar_weight[k * 4 + E + q] * eta_prev[q];
      }
      EXPECT_NEAR(p.mu(t, k), m, 1e-14);
      // The hand-computed g is the raw head output, so it is clamped here before it becomes a
      // standard deviation.
      EXPECT_NEAR(p.eta(t, k), m + std::exp(0.5 * detm_clamp(g)) * eps(t, k), 1e-14);
    }
    // The next slice is conditioned on the sampled eta, not on the mean. Taking it from the pass
    // keeps rounding differences from building up over slices.
    eta_prev = {p.eta(t, 0), p.eta(t, 1)};
  }
}

TEST(DetmPasses, TopicWordRowsAreStableSoftmaxes) {
  const Matrix rho = Matrix(5, 2, 1.0);
  Matrix beta;
  // Since rho is all ones, topic 0 scores 0 for each word and topic 1 scores 400 + 400 = 800. Both
  // are uniform over 5 words, 0.2 each, though exp(800) overflows a double.
  const std::vector<double> alpha = {0.0, 0.0, 400.0, 400.0};  // uniform, then huge equal scores
  topic_word_into(rho, alpha.data(), 2, 2, 2, beta, 1);
  for (double x : beta.data) EXPECT_NEAR(x, 0.2, 1e-12);  // the log-sum-exp keeps huge scores finite
}

TEST(DetmInit, DrawOrderAndDerivedData) {
  const DetmOptions o = small_options(4, 2, 1);
  // Twin generators with one seed: the initialiser consumes a, and b replays the draws one at a
  // time to pin their order. Reordering them would change the result of each seeded fit.
  ChaCha8 a = seed_rng_from_u64<ChaCha8>(13), b = seed_rng_from_u64<ChaCha8>(13);
  const DetmParams p = init_detm_params(2, 3, 6, 4, o, a);
  EXPECT_EQ(p.alpha_mean.data[0], sample_normal(b));  // mean and log-variance interleaved
  EXPECT_EQ(p.alpha_logvar.data[0], sample_normal(b));
  EXPECT_EQ(p.alpha_mean.data[1], sample_normal(b));
  DetmParams q = p;
  // 16 tensors outside the LSTM plus 4 for its single layer.
  EXPECT_EQ(tensors(q).size(), 20u);  // one layer: 20 tensors
  for (double x : p.encoder.b1) EXPECT_EQ(x, 0.0);
  // A repeated word merges into one bag entry; an empty document still counts for its slice.
  const Matrix rho(4, 2, 0.1);
  const std::vector<std::vector<std::uint32_t>> docs = {{3, 1, 3}, {}, {2}};
  const std::vector<std::size_t> times = {0, 0, 2};
  const DetmData d = detm_data(docs, times, rho, 3, 0.5);
  // Document {3, 1, 3} becomes ids in ascending order with counts 1 and 2; the normalised bag
  // divides these by the 3 tokens.
  EXPECT_EQ(d.bags[0].ids, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(d.bags[0].counts, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(d.normalised_bags[0].counts, (std::vector<double>{1.0 / 3.0, 2.0 / 3.0}));
  EXPECT_TRUE(d.normalised_bags[1].ids.empty());
  EXPECT_EQ(d.slice_bow(0, 3), 1.0);  // (2 + 0) / 2 documents
  // Slice 1 has no documents; its average is a row of zeros, not a division by zero.
  for (double x : d.slice_bow.row(1)) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(d.slice_bow(2, 2), 1.0);
}

namespace {

// The raw arguments of fit_detm. Unlike Case it holds no parameters or noise, because the fit
// draws its own.
struct FitCase {
  Matrix rho;
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::size_t> times;
};

// Only rho is random. Documents go to slices in rotation, so each slice is filled as long as d >=
// t.
FitCase fit_case(std::size_t d, std::size_t v, std::size_t l, std::size_t t, std::uint64_t seed) {
  FitCase f;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  f.rho = normal_matrix(v, l, 1.0, rng);
  for (std::size_t i = 0; i < d; ++i) {
    std::vector<std::uint32_t> doc;
    // Words follow a fixed formula: document 1, position 2 with v = 9 gives (7 + 6 + 4) % 9 = 8.
    for (int j = 0; j < 12; ++j) doc.push_back(static_cast<std::uint32_t>((i * 7 + j * 3 + j * j) % v));
    f.docs.push_back(doc);
    f.times.push_back(i % t);
  }
  return f;
}

}  // namespace

TEST(DetmFit, MinibatchesHistoryAndEnds) {
  const FitCase f = fit_case(7, 9, 3, 3, 1);
  DetmOptions o = small_options(6, 3, 2);
  o.batch_size = 3;  // minibatches of 3, 3 and 1
  o.iters = 4;
  test_support::LlRecorder rec;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  const DetmFit fit = fit_detm(f.docs, f.times, f.rho, o, rng, rec);
  // One poll per minibatch: 4 epochs of 3 minibatches. Reports come once per epoch.
  EXPECT_EQ(rec.polls, 12);
  ASSERT_EQ(rec.reports.size(), 4u);
  EXPECT_EQ(fit.fit_history.size(), 4u);
  EXPECT_EQ(fit.bound, fit.fit_history.back());
  EXPECT_EQ(fit.epochs_run, 4u);
  EXPECT_FALSE(fit.converged);
  EXPECT_EQ(fit.beta_over_time.d0, 3u);
  EXPECT_EQ(fit.alpha.d2, 3u);
  // The 9 rows are 3 slices times 3 topics, and each is a distribution over the 9 words.
  for (std::size_t r = 0; r < 9; ++r) {
    double s = 0.0;
    for (std::size_t w = 0; w < 9; ++w) s += fit.beta_over_time.data[r * 9 + w];
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
  for (std::size_t d = 0; d < 7; ++d) EXPECT_NEAR(std::accumulate(fit.doc_topic.row(d).begin(), fit.doc_topic.row(d).end(), 0.0), 1.0, 1e-12);
  // Same seed, same fit; iters 0 gives the initial tensors' outputs and no history.
  ChaCha8 again = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  EXPECT_TRUE(fit_detm(f.docs, f.times, f.rho, o, again, none) == fit);
  o.iters = 0;
  // r0 drives the fit and r1 replays its initial draws, so with no epochs the returned alpha must
  // equal the initial means, not a noisy sample.
  ChaCha8 r0 = seed_rng_from_u64<ChaCha8>(13), r1 = seed_rng_from_u64<ChaCha8>(13);
  const DetmFit zero = fit_detm(f.docs, f.times, f.rho, o, r0, none);
  EXPECT_TRUE(zero.fit_history.empty());
  // No epoch has set a bound, and NaN equals nothing, itself included, so it needs isnan.
  EXPECT_TRUE(std::isnan(zero.bound));
  EXPECT_EQ(zero.epochs_run, 0u);
  const DetmParams init = init_detm_params(3, 3, 9, 3, o, r1);
  EXPECT_EQ(zero.alpha, init.alpha_mean);
  // A loose tolerance converges at epoch 2 and reports it twice.
  o.iters = 10;
  // The test compares two successive bounds, so epoch 2 is the earliest at which it can pass.
  o.convergence_tol = 10.0;
  test_support::LlRecorder conv;
  ChaCha8 r2 = seed_rng_from_u64<ChaCha8>(13);
  const DetmFit c = fit_detm(f.docs, f.times, f.rho, o, r2, conv);
  EXPECT_TRUE(c.converged);
  EXPECT_EQ(c.epochs_run, 2u);
  // One report for each of the two epochs still names the planned total of 10; the last repeats
  // epoch 2 with the total cut to 2, so that progress ends complete.
  ASSERT_EQ(conv.reports.size(), 3u);
  EXPECT_EQ(conv.reports[1].total, 10u);
  EXPECT_EQ(conv.reports[2].total, 2u);
  // A stop thrown by a poll or a report ends the fit with nothing returned.
  test_support::PollCounter stop(5);
  ChaCha8 r3 = seed_rng_from_u64<ChaCha8>(13);
  // At three polls per epoch the fifth falls in the second epoch, after training has begun. The
  // count below shows that no poll follows the throw.
  EXPECT_THROW(fit_detm(f.docs, f.times, f.rho, o, r3, stop), test_support::StopRequest);
  EXPECT_EQ(stop.polls, 5u);
}

TEST(DetmFit, GradientClippingBoundsTheStep) {
  const FitCase f = fit_case(6, 8, 3, 2, 4);
  DetmOptions o = small_options(5, 3, 1);
  o.num_times = 2;
  o.iters = 2;
  NoProgress none;
  // Three generators in the same state, so the clipping limit is the only difference between the
  // fits.
  ChaCha8 a = seed_rng_from_u64<ChaCha8>(1), b = seed_rng_from_u64<ChaCha8>(1), c = seed_rng_from_u64<ChaCha8>(1);
  const DetmFit plain = fit_detm(f.docs, f.times, f.rho, o, a, none);
  o.grad_clip = 1e300;  // never reached: the same fit
  EXPECT_TRUE(fit_detm(f.docs, f.times, f.rho, o, b, none) == plain);
  o.grad_clip = 1e-3;
  EXPECT_FALSE(fit_detm(f.docs, f.times, f.rho, o, c, none) == plain);
}

TEST(DetmFit, EqualBitsOnOneThreadAndOnATeam) {
  // More documents, words and hidden units than in the other fits give a team of threads work to
  // divide. Batches of 20 over 48 documents leave a last one of 8.
  const FitCase f = fit_case(48, 400, 24, 3, 9);
  DetmOptions o = small_options(96, 16, 2);
  o.num_topics = 5;
  o.iters = 2;
  o.batch_size = 20;
  NoProgress none;
  ChaCha8 a = seed_rng_from_u64<ChaCha8>(13), b = seed_rng_from_u64<ChaCha8>(13);
  o.num_threads = 1;
  const DetmFit one = fit_detm(f.docs, f.times, f.rho, o, a, none);
  o.num_threads = 4;
  const DetmFit team = fit_detm(f.docs, f.times, f.rho, o, b, none);
  // Exact equality demands that no sum depends on how the work is split, since floating-point
  // addition is not associative.
  EXPECT_TRUE(one == team);
  EXPECT_TRUE(std::isfinite(one.bound));
}

// The model-side checks of a fit's slices, each refusal the first that applies: no documents
// before the length, a negative index before the gap, and a huge index refused before it sizes
// anything.
TEST(DetmFitInput, TimeSlicesRefuseInOrder) {
  using V = std::vector<std::int64_t>;
  struct Row {
    V times;
    std::size_t docs;
    std::string message;
  };
  const std::string gap = "time slices must be contiguous 0..max; some slice has no documents";
  // Several rows break more than one rule to pin the order. The first has two times for no
  // documents, yet the empty corpus is named; {2, -1, 9} also has gaps, yet the negative index is
  // named. For INT64_MAX, computing max + 1 in the same type would overflow.
  const Row rows[] = {
      {{0, 1}, 0, "corpus contains no documents"},
      {{}, 0, "corpus contains no documents"},
      {{0, 1}, 3, "times has length 2 but there are 3 documents"},
      {{2, -1, 9}, 3, "time-slice indices must be >= 0"},
      {{0, 2, 2}, 3, gap},
      {{0, 0, INT64_MAX}, 3, gap},
  };
  for (const Row& r : rows)
    EXPECT_EQ(test_support::value_error_of([&] { time_slices(r.times, r.docs); }), r.message) << r.message;
  // Indices need not be sorted, only to cover 0..max; the count is max + 1 = 3.
  const TimeSlices ok = time_slices(V{1, 0, 1, 2}, 4);
  EXPECT_EQ(ok.count, 3u);
  EXPECT_EQ(ok.of_doc, (std::vector<std::size_t>{1, 0, 1, 2}));
}

// The fit's own settings checks run when the input is made (before any progress or training),
// and the options record takes the fit's tolerance over the constructor's.
TEST(DetmFitInput, FitSettingsAndOptions) {
  Corpus corpus;
  corpus.vocabulary = {"a", "b"};
  corpus.docs = {{0, 1}};
  DetmSettings s;
  s.num_topics = 2;
  // Zero is the excluded end of the range, so the input is refused before a fit can start.
  s.lr = 0.0;
  EXPECT_EQ(test_support::value_error_of([&] {
              detm_fit_input(corpus, Matrix(2, 1), time_slices(std::vector<std::int64_t>{0}, 1), s);
            }),
            "lr must be finite and > 0 (got 0)");
  s.convergence_tol = 0.25;
  DetmFitOptions f;
  f.iters = 7;
  // The fit options have set no tolerance yet, so the constructor's 0.25 applies.
  EXPECT_EQ(detm_options(s, f, 3).convergence_tol, 0.25);
  // An explicit 0 is a real setting, not a missing one, and must replace 0.25.
  f.convergence_tol = 0.0;
  const DetmOptions o = detm_options(s, f, 3);
  EXPECT_EQ(o.convergence_tol, 0.0);
  EXPECT_EQ(o.iters, 7u);
  EXPECT_EQ(o.num_times, 3u);
}

}  // namespace detm_test
