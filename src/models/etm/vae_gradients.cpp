/*
 * Carries the loss of one minibatch back to the encoder weights, the topic-word matrix and the
 * topic embeddings. Each document's head step scores its words, adds to the shared beta_grad and
 * pushes the gradient of its proportions through the draw to mu and logvar. The batch step
 * collects those head gradients as rows and sends them through the encoder in one pass. The alpha
 * step must come after it, because it reads the finished beta_grad. The caller zeroes the
 * accumulators beforehand, while the head buffers are overwritten for each document.
 */
#include "models/etm/vae_gradients.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/products.hpp"

namespace merova {

EtmVaeGrads zero_grads_like(const EtmVaeEncoder& e) { return zero_like(e); }

namespace {

// BLAS-style leading dimensions must be at least 1, even for an empty matrix.
std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }

// The standard-normal prior of laplace and stick_breaking, and the Gamma(1, 1) prior of the
// Weibull posterior.
struct UnitPrior {
  std::vector<double> zeros, ones;
  explicit UnitPrior(std::size_t k) : zeros(k, 0.0), ones(k, 1.0) {}
};

}  // namespace

// The word loss and the sampled contrastive term both reach the heads through theta, so their
// gradients are summed in g_theta first and one pass through the draw serves both.
double etm_vae_head_gradients(const SparseDoc& count_bag, std::span<const double> mu, std::span<const double> logvar,
                              std::span<const double> noise, const EtmVaeSample& s, const EtmVaeSample* noise_free,
                              std::span<const double> g1, std::span<const double> g2, const Matrix& beta,
                              PriorKind prior, Matrix& beta_grad, std::span<double> g_mu, std::span<double> g_logvar) {
  const std::size_t k = mu.size(), v = beta.cols;
  // The spans may be longer than K, as only the first K entries are used. A non-empty g2 requires
  // noise_free, which is dereferenced at the end.
  ensure(s.theta.size() == k && beta.rows == k && beta_grad.rows == k && beta_grad.cols == v &&
             g_mu.size() >= k && g_logvar.size() >= k && (g1.empty() || g1.size() >= k) &&
             (g2.empty() || (g2.size() >= k && noise_free != nullptr)),
         "ETM head gradients: shapes disagree");
  std::vector<double> g_theta(k, 0.0);
  std::fill(g_mu.begin(), g_mu.begin() + static_cast<std::ptrdiff_t>(k), 0.0);
  std::fill(g_logvar.begin(), g_logvar.begin() + static_cast<std::ptrdiff_t>(k), 0.0);

  // Reconstruction over the document's words.
  double loss = 0.0;
  // For theta = (0.25, 0.75), a beta column (0.02, 0.04) and count 3, p is about 0.035 and the
  // loss grows by about 10.06. Then q is about -85.7, so g_theta gains (-1.71, -3.43) and the
  // beta_grad column gains (-21.4, -64.3).
  for (std::size_t j = 0; j < count_bag.ids.size(); ++j) {
    const std::size_t w = count_bag.ids[j];
    ensure(w < v, "ETM: bag word beyond the topic-word matrix");
    const double c = count_bag.counts[j];
    double p = 0.0;
    for (std::size_t t = 0; t < k; ++t) p += s.theta[t] * beta(t, w);
    // Keeps the logarithm and the division finite when the topics give the word no mass. The same
    // shifted p enters q, so the gradient matches the loss.
    p += 1e-6;
    loss -= c * std::log(p);
    const double q = -c / p;
    for (std::size_t t = 0; t < k; ++t) {
      g_theta[t] += beta(t, w) * q;
      beta_grad(t, w) += s.theta[t] * q;
    }
  }
  // Must precede the pass through the draw, or this part would not reach mu and logvar. Only the
  // gradient enters here; the driver adds the contrastive loss value itself.
  if (!g1.empty())
    for (std::size_t t = 0; t < k; ++t) g_theta[t] += g1[t];

  // Through the draw, and the KL term with its gradient.
  const UnitPrior unit(k);
  if (prior == PriorKind::Dirichlet) {
    weibull_draw_backward(g_theta, s.weights, s.weight_sum, s.shape, s.scale, s.log_neg_log, mu, logvar, g_mu,
                          g_logvar);
    // Adds to the heads on top of what the draw left there, using the shape and scale kept from
    // the forward pass.
    weibull_gamma_kl_backward(unit.ones, mu, logvar, s.shape, s.scale, g_mu, g_logvar);
    for (std::size_t t = 0; t < k; ++t) loss += weibull_gamma_kl(1.0, s.shape[t], s.scale[t]);
  } else {
    // The two Gaussian priors differ only in how z becomes theta. Once the gradient is back at z
    // they share the same draw and KL steps.
    std::vector<double> g_z(k);
    if (prior == PriorKind::Laplace) {
      softmax_backward(g_theta, s.theta, g_z);
    } else {
      g_z = stick_breaking_backward(g_theta, s.fractions, s.theta);
    }
    gaussian_draw_backward(g_z, noise.data(), mu, logvar, unit.zeros.data(), unit.ones, g_mu, g_logvar, nullptr);
    loss += gaussian_kl(mu.first(k), logvar.first(k), unit.zeros.data(), unit.ones);
  }

  // The noise-free view of the contrastive term (no KL term belongs to it).
  if (!g2.empty())
    noise_free_theta_backward(prior, g2.first(k), noise_free->theta, noise_free->weights, noise_free->weight_sum, mu,
                              logvar, g_mu, g_logvar);
  return loss;
}

double etm_vae_batch_gradients(const EtmVaeEncoder& e, const Matrix& beta, PriorKind prior, const EtmVaeBatch& batch,
                               EtmVaeGrads& grads, Matrix& beta_grad, EtmVaeWorkspace& ws, int num_threads) {
  const std::size_t b = batch.size(), k = e.num_topics;
  const EtmEncoderRows& rows = batch.rows;
  // Catches forward values left over from a batch of another size before their rows are read.
  ensure(batch.normalised_bags.size() == b && batch.samples.size() == b && rows.h2.rows == b &&
             rows.mu.cols == k && batch.noise.rows >= b && batch.noise.cols >= k &&
             (!batch.noise_free_grads || batch.noise_free.size() == b),
         "ETM batch: forward values of another batch");

  // Per document: the gradients at the heads.
  shape_buffer(ws.g_mu, b, k);
  shape_buffer(ws.g_logvar, b, k);
  double loss = 0.0;
  for (std::size_t d = 0; d < b; ++d) {
    // An empty span marks the absent contrastive term, which the head step tests with empty().
    const std::span<const double> g1 = batch.sampled_grads ? batch.sampled_grads->row(d) : std::span<const double>();
    const std::span<const double> g2 =
        batch.noise_free_grads ? batch.noise_free_grads->row(d) : std::span<const double>();
    // Serial on purpose: each document adds to the same beta_grad, so parallel calls would race
    // and a different order would change the rounding.
    loss += etm_vae_head_gradients(*batch.count_bags[d], rows.mu.row(d), rows.logvar.row(d), batch.noise.row(d),
                                   batch.samples[d], g2.empty() ? nullptr : &batch.noise_free[d], g1, g2, beta, prior,
                                   beta_grad, ws.g_mu.row(d), ws.g_logvar.row(d));
  }

  // The encoder, from the gradients at its heads.
  encoder_backward(e, batch.normalised_bags, Matrix(), rows, ws.g_mu, ws.g_logvar, grads, ws.d2, ws.d1, num_threads);
  return loss;
}

void etm_alpha_gradient(const Matrix& beta_grad, const Matrix& beta, const Matrix& rho, Matrix& alpha_grad, Matrix& r,
                        int num_threads) {
  const std::size_t k = beta.rows, v = beta.cols, e = rho.cols;
  ensure(beta_grad.rows == k && beta_grad.cols == v && rho.rows == v && alpha_grad.rows == k && alpha_grad.cols == e,
         "ETM alpha gradient: shapes disagree");
  shape_buffer(r, k, v);
  // Each topic writes only its own row of r, so the rows can be shared out freely.
  team_for(
      k, 4 * v,
      [&](std::size_t t) {
        const double* g = beta_grad.row(t).data();
        const double* p = beta.row(t).data();
        // s is the mean of g under the topic's word distribution. With p = (0.5, 0.3, 0.2) and g =
        // (-2, 0, 1), s = -0.8 and the row becomes (-0.6, 0.24, 0.36). It sums to zero, because
        // adding a constant to every logit leaves a softmax unchanged.
        double s = 0.0;
        for (std::size_t i = 0; i < v; ++i) s += g[i] * p[i];
        double* out = r.row(t).data();
        for (std::size_t i = 0; i < v; ++i) out[i] = (g[i] - s) * p[i];
      },
      num_threads);
  // Multiplies r (K x V) by rho (V x E) and adds the product to alpha_grad.
  neural_gemm(Trans::No, Trans::No, k, e, v, r.data.data(), ld(v), rho.data.data(), ld(e), 1.0,
              alpha_grad.data.data(), ld(e), num_threads);
}

}  // namespace merova
