/*
 * Fits the model by drawing noisy samples of its factors, turning the likelihood gradients of a
 * random minibatch into gradients for the means and scale parameters, and taking an Adam ascent
 * step. The parameter arrays in TbipFit carry the state from step to step, and fit_tbip reuses one
 * set of work arrays around them. In each step the samples come first, then the chunk gradients,
 * then the prior and entropy terms, and the updates last, because those terms need the parameters
 * the samples were drawn from. The helpers return a factor's gradients together with its share of
 * the ELBO, so the trace and the updates describe the same draw.
 */
#include "models/text_scaling/tbip.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/parallel.hpp"
#include "core/numeric/special.hpp"
#include "core/random/samplers.hpp"
#include "core/random/uniform.hpp"
#include "models/neural/network.hpp"

namespace merova {

namespace {

// Keeps sigma away from zero, since the gradients divide by it and the densities take its
// logarithm.
constexpr double kSigmaFloor = 1e-4;
constexpr std::size_t kMaxChunks = 16;
constexpr double kHalfLnTwoPi = 0.9189385332046727;  // 0.5 * ln(2 pi)

// Beyond 20 the gap between softplus(z) and z is about exp(-z), at most 2e-9, and returning z also
// keeps exp from overflowing for large z.
double softplus_tbip(double z) {
  if (z > 20.0) return z;
  if (z < -20.0) return std::exp(z);
  return std::log1p(std::exp(z));
}

double clamp_to(double z, double lo, double hi) { return z < lo ? lo : (z > hi ? hi : z); }

// A log-normal factor's sample exp(clamp(mu + sigma e, lo, hi)) and whether it was inside.
struct LogNormalDraw {
  double value;
  bool inside;
};
// The flag matters as much as the value: a clamped sample no longer moves with mu or sigma, and
// gamma_term uses the flag to drop those derivatives. Both bounds count as inside.
LogNormalDraw log_normal_draw(double mu, double sigma, double e, double lo, double hi) {
  const double z = mu + sigma * e;
  return {std::exp(clamp_to(z, lo, hi)), lo <= z && z <= hi};
}

// The gradients of one log-normal factor under a Gamma(ag, bg) prior, with g the scaled
// likelihood gradient with respect to the sample, and its log p - log q.
struct GammaTerm {
  double grad_mu, grad_rho, elbo;
};
GammaTerm gamma_term(double g, double value, bool inside, double rho, double sigma, double e, double ag, double bg,
                     double prior_const) {
  const double sg = logistic(rho);
  GammaTerm t;
  if (inside) {
    // Derivative of log p - log q with respect to the log of the sample: (ag - 1) - bg * value
    // from the prior, plus 1 from the -ln(value) term of log q. With ag = bg = 0.3 and value = 2
    // it is -0.3, pulling the sample down.
    const double prior = ag - bg * value;
    t.grad_mu = g * value + prior;
    // The chain rule through z = mu + sigma * e gives the factor e * sg, where sg is the
    // derivative of softplus at rho. The term sg / sigma comes from the -log(sigma) in log q and
    // does not depend on the draw.
    t.grad_rho = g * value * e * sg + sg / sigma + prior * e * sg;
  } else {
    t.grad_mu = 0.0;
    // Only the entropy part is left for a clamped sample, so rho still receives a push towards a
    // wider factor while mu stays put.
    t.grad_rho = sg / sigma;
  }
  // The floor guards against log(0). The ranges used in fit_tbip keep samples at exp(-12) or
  // above, so it has no effect there.
  const double ln_value = std::log(std::max(value, 1e-300));
  const double log_p = (ag - 1.0) * ln_value - bg * value + prior_const;
  const double log_q = -ln_value - std::log(sigma) - kHalfLnTwoPi - 0.5 * e * e;
  t.elbo = log_p - log_q;
  return t;
}

// The same for a normal factor under a standard normal prior (closed-form divergence).
GammaTerm normal_term(double g, double mu, double rho, double sigma, double e) {
  // The prior and entropy enter through the exact KL divergence, so only the likelihood part g
  // carries sampling noise. At mu = 0 and sigma = 1 the divergence and its gradients vanish.
  const double sg = logistic(rho);
  return {g - mu, g * e * sg - (sigma - 1.0 / sigma) * sg, -(0.5 * (mu * mu + sigma * sigma - 1.0) - std::log(sigma))};
}

}  // namespace

double tbip_rate_multiplier(std::uint64_t s, std::uint64_t iters) {
  // 4 * iters / 5 without wrapping for iters near 2^64.
  const std::uint64_t four_fifths = iters / 5 * 4 + (iters % 5) * 4 / 5;
  return s < iters / 2 ? 1.0 : (s < four_fifths ? 0.5 : 0.25);
}

double tbip_sigma(double rho) { return softplus_tbip(rho) + kSigmaFloor; }

Matrix tbip_normalised_rows(std::span<const double> mu, std::size_t rows, std::size_t w) {
  Matrix out(rows, w);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<double> row = out.row(r);
    double s = 0.0;
    for (std::size_t j = 0; j < w; ++j) s += row[j] = std::exp(mu[r * w + j]);
    // Avoids 0 / 0 when the row sum underflows to zero.
    const double denom = std::max(s, 1e-300);
    for (double& e : row) e /= denom;
  }
  return out;
}

TbipFit fit_tbip(const std::vector<std::vector<std::uint32_t>>& docs, const std::vector<std::uint64_t>& doc_author,
                 std::uint64_t num_authors, std::uint64_t num_topics, std::uint64_t num_words,
                 const TbipOptions& options, Progress& progress, ChaCha8& rng) {
  const std::size_t D = docs.size(), K = num_topics, V = num_words, A = num_authors;
  const std::size_t KV = K * V;
  // The length is tested before the loop below indexes doc_author. The ids are tested before any
  // draw or count because the chunk kernel uses them as array indices without checking.
  ensure(D >= 1 && doc_author.size() == D, "fit_tbip: one author per document, at least one document");
  for (std::size_t d = 0; d < D; ++d) {
    ensure(doc_author[d] < A, "fit_tbip: author index out of range");
    for (std::uint32_t w : docs[d]) ensure(w < V, "fit_tbip: word id out of range");
  }
  const double ag = options.a_gamma, bg = options.b_gamma;

  // Initialisation (the order of the draws fixes the result for a seed).
  std::vector<double> freq(V, 0.0);
  double tokens = 0.0;
  for (const auto& doc : docs)
    for (std::uint32_t w : doc) freq[w] += 1.0, tokens += 1.0;
  // With no tokens at all the frequencies become 0 / 1 instead of 0 / 0.
  const double total = std::max(tokens, 1.0);
  // A batch size of 0 becomes 1, and one above the document count is cut to it: 100 documents with
  // a batch size of 512 give B = 100.
  const std::size_t B = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(D, options.batch_size)));

  TbipFit fit;
  TbipParams& p = fit.params;
  p.num_docs = D, p.num_topics = K, p.num_words = V, p.num_authors = A;
  p.mu_beta.resize(KV);
  // Topics start from the same row of smoothed log frequencies, and the random draws are what
  // separate them. The 1e-4 keeps the log finite for an unused word, which starts near -9.2, above
  // the lower clamp of -12 applied to the samples.
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t v = 0; v < V; ++v) p.mu_beta[k * V + v] = std::log(freq[v] / total + 1e-4);
  p.mu_theta.assign(D * K, -2.0);
  p.rho_theta.assign(D * K, -4.0);
  // A rho of -4 gives sigma of about 0.018, so early samples stay close to their means. The ideal
  // points start wider, at about 0.127 for a rho of -2.
  p.rho_beta.assign(KV, -4.0);
  p.mu_eta.resize(KV);
  for (double& m : p.mu_eta) m = 0.01 * sample_normal(rng);
  p.rho_eta.assign(KV, -4.0);
  p.mu_x.resize(A);
  for (double& m : p.mu_x) m = 0.1 * sample_normal(rng);
  p.rho_x.assign(A, -2.0);
  fit.doc_author = doc_author;
  fit.num_topics = K, fit.num_words = V, fit.num_authors = A;

  const double lr = options.learning_rate;
  TbipAdamSlot s_mu_theta = TbipAdamSlot::make(D * K, lr), s_rho_theta = TbipAdamSlot::make(D * K, lr);
  TbipAdamSlot s_mu_beta = TbipAdamSlot::make(KV, lr), s_rho_beta = TbipAdamSlot::make(KV, lr);
  TbipAdamSlot s_mu_eta = TbipAdamSlot::make(KV, lr), s_rho_eta = TbipAdamSlot::make(KV, lr);
  TbipAdamSlot s_mu_x = TbipAdamSlot::make(A, lr), s_rho_x = TbipAdamSlot::make(A, lr);
  TbipAdamSlot* slots[] = {&s_mu_theta, &s_rho_theta, &s_mu_beta, &s_rho_beta,
                           &s_mu_eta,   &s_rho_eta,   &s_mu_x,    &s_rho_x};

  // Work arrays of a step, kept between steps.
  std::vector<std::uint64_t> slot_doc(B);
  std::vector<double> e_theta(B * K), e_beta(KV), e_eta(KV), e_x(A);
  std::vector<double> theta(B * K), beta(KV), eta(KV), x(A);
  std::vector<double> sig_theta(B * K), sig_beta(KV), sig_eta(KV), sig_x(A);
  std::vector<char> in_theta(B * K), in_beta(KV);
  std::vector<double> g_beta(KV), g_eta(KV), g_x(A), g_theta(B * K);
  std::vector<double> grad_mu_beta(KV), grad_rho_beta(KV), grad_mu_eta(KV), grad_rho_eta(KV);
  std::vector<double> grad_mu_x(A), grad_rho_x(A);
  std::vector<double> acc_mu_theta(D * K, 0.0), acc_rho_theta(D * K, 0.0);  // rows of drawn documents only

  const std::size_t nchunks = std::min(B, kMaxChunks);
  // Rounding up can leave trailing chunks empty: B = 20 gives 16 chunks of size 2, of which only
  // 10 hold slots. The step loop works that number out as `used`.
  const std::size_t chunk_size = (B + nchunks - 1) / nchunks;
  const double work = static_cast<double>(B) * static_cast<double>(KV);
  const int team = team_size(threads_for_work(options.num_threads, work, options.min_team_work), nchunks);
  std::vector<TbipChunkGrads> part(static_cast<std::size_t>(team));
  std::vector<TbipChunkScratch> scratch(static_cast<std::size_t>(team));
  // Weights the minibatch up to the whole corpus: 1000 documents with B = 100 give 10.
  const double scale = static_cast<double>(D) / static_cast<double>(B);
  // The part of the Gamma log density that does not depend on the sample, computed once. It needs
  // positive ag and bg.
  const double prior_const = ag * std::log(bg) - ln_gamma_lanczos(ag);

  const std::uint64_t iters = options.iters;
  for (std::uint64_t s = 0; s < iters; ++s) {
    const double m = tbip_rate_multiplier(s, iters);
    // Set from the base rate each time, so the multipliers replace one another and do not
    // compound.
    for (TbipAdamSlot* slot : slots) slot->learning_rate = lr * m;

    // Documents are drawn with replacement, so one document can fill several slots and B = D does
    // not mean a full pass. Arrays of size B * K are indexed by slot, the parameters by document.
    for (auto& d : slot_doc) d = uniform_below(rng, D);
    for (double& e : e_theta) e = sample_normal(rng);
    for (double& e : e_beta) e = sample_normal(rng);
    for (double& e : e_eta) e = sample_normal(rng);
    for (double& e : e_x) e = sample_normal(rng);

    for (std::size_t i = 0; i < KV; ++i) {
      sig_beta[i] = tbip_sigma(p.rho_beta[i]);
      const LogNormalDraw b = log_normal_draw(p.mu_beta[i], sig_beta[i], e_beta[i], -12.0, 6.0);
      beta[i] = b.value;
      in_beta[i] = b.inside;
      sig_eta[i] = tbip_sigma(p.rho_eta[i]);
      eta[i] = p.mu_eta[i] + sig_eta[i] * e_eta[i];
    }
    for (std::size_t u = 0; u < A; ++u) {
      sig_x[u] = tbip_sigma(p.rho_x[u]);
      x[u] = p.mu_x[u] + sig_x[u] * e_x[u];
    }
    for (std::size_t i = 0; i < B; ++i)
      for (std::size_t k = 0; k < K; ++k) {
        const std::size_t j = i * K + k, dk = slot_doc[i] * K + k;
        sig_theta[j] = tbip_sigma(p.rho_theta[dk]);
        const LogNormalDraw t = log_normal_draw(p.mu_theta[dk], sig_theta[j], e_theta[j], -10.0, 6.0);
        theta[j] = t.value;
        in_theta[j] = t.inside;
      }

    // Likelihood gradients: the chunks run in waves of `team`, each wave added in chunk order,
    // so the sums are those of all chunks in chunk order whatever the team.
    const TbipStepView view{slot_doc, doc_author, &docs, theta, beta, eta, x, K, V, A, B, chunk_size};
    double log_lik = 0.0;
    std::fill(g_beta.begin(), g_beta.end(), 0.0);
    std::fill(g_eta.begin(), g_eta.end(), 0.0);
    std::fill(g_x.begin(), g_x.end(), 0.0);
    const std::size_t used = std::min(nchunks, (B + chunk_size - 1) / chunk_size);  // non-empty chunks
    for (std::size_t wave = 0; wave < used; wave += static_cast<std::size_t>(team)) {
      const std::size_t n = std::min<std::size_t>(team, used - wave);
      // Each index of a wave has its own part and scratch, so the workers share no output. The
      // sums below are made after the wave ends and before its parts are overwritten by the next
      // one.
      parallel_for(
          n, [&](std::size_t j) { tbip_chunk_gradients(wave + j, view, part[j], scratch[j]); }, team);
      for (std::size_t j = 0; j < n; ++j) {
        const TbipChunkGrads& c = part[j];
        log_lik += c.log_lik;
        for (std::size_t i = 0; i < KV; ++i) g_beta[i] += c.grad_beta[i];
        for (std::size_t i = 0; i < KV; ++i) g_eta[i] += c.grad_eta[i];
        for (std::size_t u = 0; u < A; ++u) g_x[u] += c.grad_x[u];
        // Copied, not added, since chunks cover disjoint slots. The last chunk may be shorter, and
        // its own array length bounds the copy.
        std::copy(c.grad_theta.begin(), c.grad_theta.end(), g_theta.begin() + c.first_slot * K);
      }
    }
    double elbo = scale * log_lik;

    // Document terms, summed per document.
    for (std::size_t i = 0; i < B; ++i)
      for (std::size_t k = 0; k < K; ++k) {
        const std::size_t j = i * K + k, dk = slot_doc[i] * K + k;
        const GammaTerm t = gamma_term(g_theta[j], theta[j], in_theta[j], p.rho_theta[dk], sig_theta[j],
                                       e_theta[j], ag, bg, prior_const);
        // Added, not assigned, because a document drawn twice gathers the gradients of both slots
        // in one row. The whole term is scaled, prior included, since each slot stands for D / B
        // documents.
        acc_mu_theta[dk] += scale * t.grad_mu;
        acc_rho_theta[dk] += scale * t.grad_rho;
        elbo += scale * t.elbo;
      }
    // Neutral topics.
    for (std::size_t i = 0; i < KV; ++i) {
      // Only the likelihood gradient is scaled here: topics are shared by the corpus, so their
      // prior and entropy count once. The same holds for the normal factors below.
      const GammaTerm t = gamma_term(scale * g_beta[i], beta[i], in_beta[i], p.rho_beta[i], sig_beta[i], e_beta[i],
                                     ag, bg, prior_const);
      grad_mu_beta[i] = t.grad_mu;
      grad_rho_beta[i] = t.grad_rho;
      elbo += t.elbo;
    }
    // Ideological topics and ideal points.
    for (std::size_t i = 0; i < KV; ++i) {
      const GammaTerm t = normal_term(scale * g_eta[i], p.mu_eta[i], p.rho_eta[i], sig_eta[i], e_eta[i]);
      grad_mu_eta[i] = t.grad_mu;
      grad_rho_eta[i] = t.grad_rho;
      elbo += t.elbo;
    }
    for (std::size_t u = 0; u < A; ++u) {
      const GammaTerm t = normal_term(scale * g_x[u], p.mu_x[u], p.rho_x[u], sig_x[u], e_x[u]);
      grad_mu_x[u] = t.grad_mu;
      grad_rho_x[u] = t.grad_rho;
      elbo += t.elbo;
    }

    // No parameter changes before this point, so the gradients above all belong to the values that
    // produced the samples.
    s_mu_beta.step_dense(p.mu_beta, grad_mu_beta);
    s_rho_beta.step_dense(p.rho_beta, grad_rho_beta);
    s_mu_eta.step_dense(p.mu_eta, grad_mu_eta);
    s_rho_eta.step_dense(p.rho_eta, grad_rho_eta);
    s_mu_x.step_dense(p.mu_x, grad_mu_x);
    s_rho_x.step_dense(p.rho_x, grad_rho_x);
    s_mu_theta.step_rows(p.mu_theta, acc_mu_theta, slot_doc, K);
    s_rho_theta.step_rows(p.rho_theta, acc_rho_theta, slot_doc, K);
    // Clears just the rows this step touched, at a cost of B * K rather than D * K. A repeated
    // document is cleared twice without effect, and skipping this would leak old gradients into
    // its next draw.
    for (std::uint64_t d : slot_doc) {
      std::fill_n(acc_mu_theta.begin() + d * K, K, 0.0);
      std::fill_n(acc_rho_theta.begin() + d * K, K, 0.0);
    }

    // The estimate belongs to the parameters before this step's update. It leaves out the ln(y!)
    // terms of the Poisson likelihood, which are constant in the parameters.
    fit.elbo_trace.push_back(elbo);
    fit.iters_run = s + 1;
    progress.poll();
    progress.report(s + 1, iters, {{"ll", elbo}});
  }
  return fit;
}

}  // namespace merova
