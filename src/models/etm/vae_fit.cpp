/*
 * Trains the encoder and the topic embeddings together, then derives the fit's matrices from the
 * final parameters. Setup checks sizes and memory, builds the bags, draws the starting weights and
 * makes the Adam slots; a callback then handles one minibatch at a time. The callback captures
 * parameters, gradients and buffers by reference, so each batch starts from the weights the last
 * one left. Gradient buffers accumulate and must be zeroed before a batch adds to them. All draws
 * come from one generator, so their order is part of the result for a given seed.
 */
#include "models/etm/vae_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/parallel.hpp"
#include "core/base/error.hpp"
#include "core/random/samplers.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/etm/vae_gradients.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/epochs.hpp"
#include "models/neural/network.hpp"
#include "models/neural/products.hpp"

namespace merova {

// Comparing the bits of `bound` lets two fits that still hold the default NaN compare equal, which
// == on doubles would refuse; it also tells +0.0 from -0.0.
bool EtmVaeFit::operator==(const EtmVaeFit& o) const {
  return topic_word == o.topic_word && topic_embeddings == o.topic_embeddings && doc_topic == o.doc_topic &&
         fit_history == o.fit_history && encoder == o.encoder && std::bit_cast<std::uint64_t>(bound) == std::bit_cast<std::uint64_t>(o.bound) &&
         epochs_run == o.epochs_run && converged == o.converged && prior == o.prior;
}

namespace {

// An explicit thread count wins. Otherwise the team is sized by the estimated work of one
// minibatch; the K V E term does not depend on the batch size, e.g. K = 50, V = 10000, E = 300
// gives 4.5e8.
int fit_threads(const EtmVaeOptions& o, const TrainingBags& bags, std::size_t v, std::size_t e, std::size_t batch) {
  if (o.num_threads != 0) return o.num_threads;
  const double per_batch = two_layer_encoder_work(bags.bows, o.hidden_size, o.num_topics, 0, batch) +
                           3.0 * static_cast<double>(o.num_topics) * static_cast<double>(v) * static_cast<double>(e);
  return thread_request(0, per_batch, kMinStepTeamWork);
}

// Runs before the large buffers are allocated, so an oversized request fails early. The factor 4
// counts copies of a tensor: H = 800 and V = 10000 need 800 x 10000 x 32 bytes, or 256 MB, for the
// first layer alone.
void check_memory(std::size_t d, std::size_t v, std::size_t e, std::size_t h, std::size_t k, std::size_t batch) {
  MemoryPlan plan;
  plan.add("hidden_size", {h, v}, 4 * sizeof(double));  // w1, its gradient and its two moments
  plan.add("hidden_size", {h, h}, 4 * sizeof(double));
  plan.add("hidden_size", {batch, h}, 6 * sizeof(double));  // the batch's layer values and gradients
  plan.add("num_topics", {k, v}, 4 * sizeof(double));       // beta, its gradient, r, the logits
  plan.add("num_topics", {k, e}, 4 * sizeof(double));
  plan.add("num_topics", {d, k}, sizeof(double));
  plan.check();
}

}  // namespace

EtmVaeFit fit_etm_vae(std::span<const std::vector<std::uint32_t>> documents, const Matrix& rho,
                      const EtmVaeOptions& o, ChaCha8& rng, Progress& progress) {
  const std::size_t n = documents.size(), v = rho.rows, e = rho.cols, k = o.num_topics, h = o.hidden_size;
  ensure(k >= 2 && v >= k && h >= 1, "ETM's amortised fit needs 2 <= K <= V and H >= 1");
  const std::size_t batch_docs = std::max<std::uint64_t>(o.batch_size, 1);
  // A batch cannot hold more than n documents, so 40 documents with a batch size of 1000 are
  // planned as 40 rows; the inner max keeps one row for an empty corpus.
  check_memory(n, v, e, h, k, std::min(batch_docs, std::max<std::size_t>(n, 1)));
  // Word ids later index the columns of beta directly, so they are checked before any bag is
  // built.
  for (const auto& doc : documents)
    for (std::uint32_t id : doc) ensure(id < v, "ETM: word id beyond the vocabulary");

  const TrainingBags bags = build_training_bags(documents, &progress);
  const int threads = fit_threads(o, bags, v, e, std::min(batch_docs, std::max<std::size_t>(n, 1)));

  EtmVaeFit fit;
  fit.prior = o.loss.prior;
  // The encoder draws from rng before alpha does; swapping the two changes every starting weight
  // for a given seed.
  fit.encoder = init_etm_encoder(v, h, k, rng);
  Matrix& alpha = fit.topic_embeddings;
  alpha = Matrix(k, e);
  for (std::size_t t = 0; t < k; ++t) {
    const std::vector<double> row = init_uniform(e, e, rng);  // scale 1/sqrt(E)
    std::copy(row.begin(), row.end(), alpha.row(t).begin());
  }

  // These are pointers into fit.encoder, so its tensors must not be reassigned while training
  // runs. Slots, parameters and gradients share the tensors() order, and the update loop pairs
  // them by index.
  const auto params = tensors(fit.encoder);
  std::vector<AdamSlot> slots;
  for (const auto* t : params) slots.push_back(init_adam_slot(t->size(), o.lr, o.wdecay));
  AdamSlot alpha_slot = init_adam_slot(alpha.size(), o.lr, o.wdecay);

  EtmVaeGrads grads = zero_grads_like(fit.encoder);
  const auto grad_tensors = tensors(grads);
  Matrix beta, beta_grad, alpha_grad(k, e), r;
  EtmVaeBatch batch;
  EtmVaeWorkspace ws;
  const LossOptions& loss = o.loss;

  const MinibatchEpochs epochs{o.iters, o.convergence_tol, batch_docs, 1, EpochPolls::EveryMinibatch, 0};
  run_minibatch_epochs(n, epochs, rng, progress, {fit.fit_history, fit.epochs_run, fit.converged, &fit.bound},
                       [&](std::span<const std::size_t> ids) {
    const std::size_t b = ids.size();
    // The previous batch ended by moving alpha, so beta is stale here. It then stays fixed for the
    // whole batch, because the gradients are taken at this value.
    beta = topic_word_from_embeddings(rho, alpha, threads);
    shape_buffer(beta_grad, k, v);
    std::fill(beta_grad.data.begin(), beta_grad.data.end(), 0.0);
    std::fill(alpha_grad.data.begin(), alpha_grad.data.end(), 0.0);
    zero_grads(grads);

    // Forward: the encoder over the batch, then per document its noise and its views.
    batch.count_bags.resize(b);
    batch.normalised_bags.resize(b);
    for (std::size_t i = 0; i < b; ++i) {
      // The bags are borrowed, not copied: i is the row in the batch and ids[i] the document in
      // the corpus.
      batch.count_bags[i] = &bags.bows[ids[i]];
      batch.normalised_bags[i] = &bags.encoder_bows[ids[i]];
    }
    etm_vae_encode_rows(fit.encoder, batch.normalised_bags, false, batch.rows, threads);
    shape_buffer(batch.noise, b, k);
    batch.samples.resize(b);
    batch.noise_free.resize(loss.contrastive ? b : 0);
    for (std::size_t i = 0; i < b; ++i) {
      // The noise-free view takes no generator, so switching the contrastive term on leaves this
      // stream of normals unchanged.
      for (double& z : batch.noise.row(i)) z = sample_normal(rng);
      batch.samples[i] =
          etm_vae_reparameterise(batch.rows.mu.row(i), batch.rows.logvar.row(i), batch.noise.row(i), loss.prior, false);
      if (loss.contrastive)
        batch.noise_free[i] =
            etm_vae_reparameterise(batch.rows.mu.row(i), batch.rows.logvar.row(i), {}, loss.prior, true);
    }

    // The contrastive term of the batch: sampled views as anchors, noise-free ones as positives.
    double batch_loss = 0.0;
    // Cleared for each batch, since a batch of one document skips the block below and would
    // otherwise reuse the gradients of the batch before it.
    batch.sampled_grads.reset();
    batch.noise_free_grads.reset();
    if (loss.contrastive && b >= 2) {
      Matrix anchors(b, k), positives(b, k);
      for (std::size_t i = 0; i < b; ++i) {
        std::copy(batch.samples[i].theta.begin(), batch.samples[i].theta.end(), anchors.row(i).begin());
        std::copy(batch.noise_free[i].theta.begin(), batch.noise_free[i].theta.end(), positives.row(i).begin());
      }
      // Everything is divided by b at the end, so the factor b cancels: with b = 200 and weight
      // 0.5 the scale is 100, and 100 / 200 restores 0.5.
      const double scale = static_cast<double>(b) * loss.contrastive_weight;
      batch_loss = scale * contrastive_loss(anchors, positives, loss.contrastive_temp);
      auto [g1, g2] = contrastive_loss_backward(anchors, positives, loss.contrastive_temp);
      for (double& x : g1.data) x *= scale;
      for (double& x : g2.data) x *= scale;
      batch.sampled_grads = std::move(g1);
      batch.noise_free_grads = std::move(g2);
    }

    // This completes beta_grad, which the next call turns into alpha's gradient, so the two cannot
    // be swapped.
    batch_loss += etm_vae_batch_gradients(fit.encoder, beta, loss.prior, batch, grads, beta_grad, ws, threads);
    etm_alpha_gradient(beta_grad, beta, rho, alpha_grad, r, threads);

    // The gradients are sums over documents; dividing by b makes them match the mean loss returned
    // below.
    const double inv_b = 1.0 / static_cast<double>(b);
    for (std::size_t t = 0; t < kEtmEncoderTensors; ++t) {
      for (double& g : *grad_tensors[t]) g *= inv_b;
      adam_slot_step(slots[t], *params[t], *grad_tensors[t]);
    }
    for (double& g : alpha_grad.data) g *= inv_b;
    adam_slot_step(alpha_slot, alpha.data, alpha_grad.data);
    return inv_b * batch_loss;
  });
  // The loop's beta predates the last Adam step, so it is recomputed to agree with the returned
  // topic_embeddings.
  fit.topic_word = topic_word_from_embeddings(rho, alpha, threads);
  fit.doc_topic = etm_vae_doc_topics(fit.encoder, fit.prior, documents, progress, threads == 1 ? 1 : o.num_threads);
  return fit;
}

}  // namespace merova
