#include "models/etm/vae_gradients.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/products.hpp"

namespace merova {

std::array<std::vector<double>*, kEtmEncoderTensors> tensors(EtmVaeGrads& g) {
  return {&g.w1, &g.b1, &g.w2, &g.b2, &g.mu_weight, &g.mu_bias, &g.logvar_weight, &g.logvar_bias};
}

EtmVaeGrads zero_grads_like(const EtmVaeEncoder& e) {
  EtmVaeGrads g;
  const auto src = tensors(e);
  const auto dst = tensors(g);
  for (std::size_t i = 0; i < kEtmEncoderTensors; ++i) dst[i]->assign(src[i]->size(), 0.0);
  return g;
}

void zero_grads(EtmVaeGrads& g) {
  for (auto* t : tensors(g)) std::fill(t->begin(), t->end(), 0.0);
}

namespace {

std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }

// The standard-normal prior of laplace and stick_breaking, and the Gamma(1, 1) prior of the
// Weibull posterior.
struct UnitPrior {
  std::vector<double> zeros, ones;
  explicit UnitPrior(std::size_t k) : zeros(k, 0.0), ones(k, 1.0) {}
};

// rows += the column sums of m (B x n) in document order.
void add_column_sums(const Matrix& m, std::vector<double>& out) {
  for (std::size_t d = 0; d < m.rows; ++d) {
    const double* row = m.row(d).data();
    for (std::size_t j = 0; j < m.cols; ++j) out[j] += row[j];
  }
}

}  // namespace

double etm_vae_head_gradients(const SparseDoc& count_bag, std::span<const double> mu, std::span<const double> logvar,
                              std::span<const double> noise, const EtmVaeSample& s, const EtmVaeSample* noise_free,
                              std::span<const double> g1, std::span<const double> g2, const Matrix& beta,
                              PriorKind prior, Matrix& beta_grad, std::span<double> g_mu, std::span<double> g_logvar) {
  const std::size_t k = mu.size(), v = beta.cols;
  ensure(s.theta.size() == k && beta.rows == k && beta_grad.rows == k && beta_grad.cols == v &&
             g_mu.size() >= k && g_logvar.size() >= k && (g1.empty() || g1.size() >= k) &&
             (g2.empty() || (g2.size() >= k && noise_free != nullptr)),
         "ETM head gradients: shapes disagree");
  std::vector<double> g_theta(k, 0.0);
  std::fill(g_mu.begin(), g_mu.begin() + static_cast<std::ptrdiff_t>(k), 0.0);
  std::fill(g_logvar.begin(), g_logvar.begin() + static_cast<std::ptrdiff_t>(k), 0.0);

  // Reconstruction over the document's words.
  double loss = 0.0;
  for (std::size_t j = 0; j < count_bag.ids.size(); ++j) {
    const std::size_t w = count_bag.ids[j];
    ensure(w < v, "ETM: bag word beyond the topic-word matrix");
    const double c = count_bag.counts[j];
    double p = 0.0;
    for (std::size_t t = 0; t < k; ++t) p += s.theta[t] * beta(t, w);
    p += 1e-6;
    loss -= c * std::log(p);
    const double q = -c / p;
    for (std::size_t t = 0; t < k; ++t) {
      g_theta[t] += beta(t, w) * q;
      beta_grad(t, w) += s.theta[t] * q;
    }
  }
  if (!g1.empty())
    for (std::size_t t = 0; t < k; ++t) g_theta[t] += g1[t];

  // Through the draw, and the KL term with its gradient.
  const UnitPrior unit(k);
  if (prior == PriorKind::Dirichlet) {
    weibull_draw_backward(g_theta, s.weights, s.weight_sum, s.shape, s.scale, s.log_neg_log, mu, logvar, g_mu,
                          g_logvar);
    weibull_gamma_kl_backward(unit.ones, mu, logvar, s.shape, s.scale, g_mu, g_logvar);
    for (std::size_t t = 0; t < k; ++t) loss += weibull_gamma_kl(1.0, s.shape[t], s.scale[t]);
  } else {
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
  const std::size_t b = batch.size(), h = e.hidden, k = e.num_topics, v = e.vocab_size;
  const EtmEncoderRows& rows = batch.rows;
  ensure(batch.normalised_bags.size() == b && batch.samples.size() == b && rows.h2.rows == b &&
             rows.mu.cols == k && batch.noise.rows >= b && batch.noise.cols >= k &&
             (!batch.noise_free_grads || batch.noise_free.size() == b),
         "ETM batch: forward values of another batch");
  ensure(grads.w1.size() == e.w1.size() && grads.w2.size() == e.w2.size() && grads.mu_weight.size() == e.mu_weight.size(),
         "ETM gradients shaped unlike the encoder");

  // Per document: the gradients at the heads.
  shape_buffer(ws.g_mu, b, k);
  shape_buffer(ws.g_logvar, b, k);
  double loss = 0.0;
  for (std::size_t d = 0; d < b; ++d) {
    const std::span<const double> g1 = batch.sampled_grads ? batch.sampled_grads->row(d) : std::span<const double>();
    const std::span<const double> g2 =
        batch.noise_free_grads ? batch.noise_free_grads->row(d) : std::span<const double>();
    loss += etm_vae_head_gradients(*batch.count_bags[d], rows.mu.row(d), rows.logvar.row(d), batch.noise.row(d),
                                   batch.samples[d], g2.empty() ? nullptr : &batch.noise_free[d], g1, g2, beta, prior,
                                   beta_grad, ws.g_mu.row(d), ws.g_logvar.row(d));
  }

  // Heads: the weight gradients over the batch, and their share of the second layer's gradient.
  const int threads = neural_team(num_threads);
  add_column_sums(ws.g_mu, grads.mu_bias);
  add_column_sums(ws.g_logvar, grads.logvar_bias);
  neural_gemm(Trans::Yes, Trans::No, k, h, b, ws.g_mu.data.data(), ld(k), rows.h2.data.data(), ld(h), 1.0,
              grads.mu_weight.data(), ld(h), threads);
  neural_gemm(Trans::Yes, Trans::No, k, h, b, ws.g_logvar.data.data(), ld(k), rows.h2.data.data(), ld(h), 1.0,
              grads.logvar_weight.data(), ld(h), threads);
  shape_buffer(ws.d2, b, h);
  neural_gemm(Trans::No, Trans::No, b, h, k, ws.g_mu.data.data(), ld(k), e.mu_weight.data(), ld(h), 0.0,
              ws.d2.data.data(), ld(h), threads);
  neural_gemm(Trans::No, Trans::No, b, h, k, ws.g_logvar.data.data(), ld(k), e.logvar_weight.data(), ld(h), 1.0,
              ws.d2.data.data(), ld(h), threads);

  // Second layer: through its ReLU (a unit at exactly 0, or NaN, passes nothing).
  for (std::size_t i = 0; i < b * h; ++i)
    if (!(rows.z2.data[i] > 0.0)) ws.d2.data[i] = 0.0;
  add_column_sums(ws.d2, grads.b2);
  neural_gemm(Trans::Yes, Trans::No, h, h, b, ws.d2.data.data(), ld(h), rows.h1.data.data(), ld(h), 1.0,
              grads.w2.data(), ld(h), threads);
  shape_buffer(ws.d1, b, h);
  neural_gemm(Trans::No, Trans::No, b, h, h, ws.d2.data.data(), ld(h), e.w2.data(), ld(h), 0.0, ws.d1.data.data(),
              ld(h), threads);

  // First layer: each hidden unit's row of w1's gradient on one thread, documents in order,
  // only the columns of each document's words.
  for (std::size_t i = 0; i < b * h; ++i)
    if (!(rows.z1.data[i] > 0.0)) ws.d1.data[i] = 0.0;
  add_column_sums(ws.d1, grads.b1);
  std::size_t bag_entries = 0;
  for (const SparseDoc* bag : batch.normalised_bags) bag_entries += bag->ids.size();
  team_for(
      h, bag_entries,
      [&](std::size_t j) {
        double* row = grads.w1.data() + j * v;
        for (std::size_t d = 0; d < b; ++d) {
          const double g = ws.d1(d, j);
          if (g == 0.0) continue;
          const SparseDoc& bag = *batch.normalised_bags[d];
          for (std::size_t t = 0; t < bag.ids.size(); ++t) row[bag.ids[t]] += bag.counts[t] * g;
        }
      },
      threads);
  return loss;
}

void etm_alpha_gradient(const Matrix& beta_grad, const Matrix& beta, const Matrix& rho, Matrix& alpha_grad, Matrix& r,
                        int num_threads) {
  const std::size_t k = beta.rows, v = beta.cols, e = rho.cols;
  ensure(beta_grad.rows == k && beta_grad.cols == v && rho.rows == v && alpha_grad.rows == k && alpha_grad.cols == e,
         "ETM alpha gradient: shapes disagree");
  shape_buffer(r, k, v);
  team_for(
      k, 4 * v,
      [&](std::size_t t) {
        const double* g = beta_grad.row(t).data();
        const double* p = beta.row(t).data();
        double s = 0.0;
        for (std::size_t i = 0; i < v; ++i) s += g[i] * p[i];
        double* out = r.row(t).data();
        for (std::size_t i = 0; i < v; ++i) out[i] = (g[i] - s) * p[i];
      },
      num_threads);
  neural_gemm(Trans::No, Trans::No, k, e, v, r.data.data(), ld(v), rho.data.data(), ld(e), 1.0,
              alpha_grad.data.data(), ld(e), num_threads);
}

}  // namespace merova
