/*
 * Builds the encoder network, runs documents through it and maps the resulting heads to topic
 * proportions. Single-document and block passes share one row routine, and sampled and noise-free
 * proportions share one reparameterisation. Inference over a corpus chains these: word ids become
 * normalised bags, a block of bags becomes rows of mu and logvar, and each row becomes one row of
 * proportions.
 */
#include "models/etm/vae_encoder.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/softmax.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/network.hpp"
#include "models/neural/products.hpp"

namespace merova {

EtmVaeEncoder init_etm_encoder(std::size_t v, std::size_t h, std::size_t k, ChaCha8& rng) {
  EtmVaeEncoder e;
  e.vocab_size = v;
  e.hidden = h;
  e.num_topics = k;
  // All tensors draw from the same generator in turn, so reordering these calls would give a
  // different network for the same seed.
  e.w1 = init_uniform(checked_size("the encoder's first layer", {h, v}), v, rng);
  e.b1 = init_uniform(h, v, rng);
  e.w2 = init_uniform(checked_size("the encoder's second layer", {h, h}), h, rng);
  e.b2 = init_uniform(h, h, rng);
  e.mean_weight = init_uniform(checked_size("the encoder's heads", {k, h}), h, rng);
  e.mean_bias = init_uniform(k, h, rng);
  // The product k * h already went through checked_size for mean_weight, which has the same shape.
  e.logvar_weight = init_uniform(k * h, h, rng);
  e.logvar_bias = init_uniform(k, h, rng);
  return e;
}

void etm_vae_encode_rows(const EtmVaeEncoder& e, std::span<const SparseDoc* const> bags, bool exact,
                         EtmEncoderRows& rows, int num_threads) {
  encode_two_layer(e, bags, Matrix(), exact, rows, num_threads);
}

EtmVaeEncoderPass etm_vae_encode(const EtmVaeEncoder& encoder, const SparseDoc& normalised_bag) {
  EtmEncoderRows rows;
  const SparseDoc* bag = &normalised_bag;
  // A block of one document, so each matrix in rows has a single row and its data is that
  // document's whole vector. The exact mode gives the same bits as a pass inside a larger block.
  etm_vae_encode_rows(encoder, std::span<const SparseDoc* const>(&bag, 1), true, rows);
  auto take = [](const Matrix& m) { return m.data; };
  return EtmVaeEncoderPass{take(rows.z1), take(rows.h1), take(rows.z2), take(rows.h2), take(rows.mu),
                           take(rows.logvar)};
}

EtmVaeSample etm_vae_reparameterise(std::span<const double> mu, std::span<const double> logvar,
                                    std::span<const double> noise, PriorKind prior, bool deterministic) {
  const std::size_t k = mu.size();
  // Noise may be empty when deterministic, which etm_vae_doc_topics relies on.
  ensure(logvar.size() >= k && (deterministic || noise.size() >= k), "posterior draw inputs shorter than K");
  EtmVaeSample s;
  s.theta.resize(k);
  if (prior == PriorKind::Dirichlet) {
    for (auto* v : {&s.shape, &s.scale, &s.log_neg_log, &s.weights}) v->resize(k);
    for (std::size_t t = 0; t < k; ++t) {
      // Without noise the draw is the median: u = 1/2 gives -ln(1 - u) = ln 2, whose logarithm is
      // ln ln 2, about -0.367.
      const double lnl = deterministic ? kLnLn2 : weibull_log_neg_log(noise[t]);
      const WeibullTopic w = weibull_topic(mu[t], logvar[t], lnl);
      s.shape[t] = w.shape;
      s.scale[t] = w.scale;
      s.log_neg_log[t] = lnl;
      s.weights[t] = w.draw;
      s.weight_sum += w.draw;
    }
    // Needs the complete sum, hence a second loop: weights 1 and 3 sum to 4 and give 0.25 and
    // 0.75.
    for (std::size_t t = 0; t < k; ++t) s.theta[t] = s.weights[t] / s.weight_sum;
    return s;
  }
  std::vector<double> z(mu.begin(), mu.end());
  // exp(0.5 * logvar) is the standard deviation: a logvar of ln 4 gives 2, so noise 0.5 moves z by
  // 1 from mu.
  if (!deterministic)
    for (std::size_t t = 0; t < k; ++t) z[t] = mu[t] + std::exp(0.5 * logvar[t]) * noise[t];
  if (prior == PriorKind::Laplace) {
    softmax_into(z, s.theta);
  } else {
    StickBreaking sb = stick_breaking(z);
    s.theta = std::move(sb.weights);
    s.fractions = std::move(sb.fractions);
  }
  return s;
}

Matrix etm_vae_doc_topics(const EtmVaeEncoder& encoder, PriorKind prior,
                          std::span<const std::vector<std::uint32_t>> docs, Progress& progress, int num_threads) {
  constexpr std::size_t kDocsPerTask = 8;
  const std::size_t n = docs.size(), k = encoder.num_topics, h = encoder.hidden;
  ensure(encoder.mean_bias.size() == k, "ETM encoder heads of another width than K");
  Matrix out(n, k, 0.0);
  PollBudget polls(progress);
  // The task count rounds up: 20 documents make 3 tasks, the last holding 4, and no documents make
  // none.
  team_for_polled(
      (n + kDocsPerTask - 1) / kDocsPerTask, kDocsPerTask * (h * (h + 2 * k + 32) + 16 * k), polls,
      [&](std::size_t task) {
        const std::size_t d0 = task * kDocsPerTask, nd = std::min(kDocsPerTask, n - d0);
        std::vector<SparseDoc> bags(nd);
        std::vector<const SparseDoc*> ptrs(nd);
        for (std::size_t d = 0; d < nd; ++d) {
          bags[d] = bow_frequencies(docs[d0 + d]);
          // bags got its final size before the loop, so these addresses stay valid until the block
          // is encoded.
          ptrs[d] = &bags[d];
        }
        EtmEncoderRows rows;
        // Exact mode keeps each document's result independent of which others share its block.
        etm_vae_encode_rows(encoder, ptrs, true, rows);
        for (std::size_t d = 0; d < nd; ++d) {
          const EtmVaeSample s = etm_vae_reparameterise(rows.mu.row(d), rows.logvar.row(d), {}, prior, true);
          // Blocks cover disjoint ranges of rows, so tasks write to out without locking.
          std::copy(s.theta.begin(), s.theta.end(), out.row(d0 + d).begin());
        }
      },
      num_threads);
  return out;
}

}  // namespace merova
