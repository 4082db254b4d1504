/*
 * Trains a neural topic model whose prior mean depends on document covariates, with an optional
 * label classifier and optional word deviations per content column. fit_scholar checks sizes,
 * builds the encoder features and runs minibatches; for each one it gathers rows, draws noise,
 * calls scholar_batch_gradients and then steps the parameter blocks with Adam. The gradient, cache
 * and workspace buffers are shared by all batches, so scholar_batch_gradients clears what it
 * accumulates into. Document proportions are inferred once training has ended.
 */
#include "models/scholar/scholar_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/content_products.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/inference.hpp"
#include "models/neural/network.hpp"
#include "models/neural/prodlda_fit.hpp"
#include "models/neural/products.hpp"

namespace merova {

void check_scholar_settings(const ScholarSettings& s) {
  check_network_settings(s, s.convergence_tol, ToleranceCheck::AfterAlpha);
  // A penalty of 0 is accepted and switches that term off; NaN fails the comparison and is
  // refused.
  if (!(std::isfinite(s.l2_prior_reg) && s.l2_prior_reg >= 0.0))
    throw_value_error("l2_prior_reg must be >= 0 and finite");
  if (!(std::isfinite(s.l1_content_reg) && s.l1_content_reg >= 0.0))
    throw_value_error("l1_content_reg must be >= 0 and finite");
}

// Has to run before fit_scholar allocates the blocks, since products such as k*c*v can grow past
// what can be sized. The interaction product is tested only when that block will exist.
void check_scholar_sizes(std::size_t v, std::size_t k, std::size_t p, std::size_t c, std::size_t classes,
                         bool interactions) {
  checked_size("the covariate weights", {k, p, 2});
  checked_size("the classifier weights", {classes, k, 2});
  checked_size("the content deviations", {c, v, 4});
  if (interactions) checked_size("the interaction deviations", {k, c, v, 4});
}

// Each buffer takes the size of its block, and the interaction gradient exists exactly when the
// interaction deviations do. One set serves the whole fit.
ScholarGrads zero_scholar_grads(const Weights& w, const ScholarBlocks& b) {
  ScholarGrads g;
  g.network = zero_grads_like(w);
  g.content.content_grad.assign(b.content_deviations.size(), 0.0);
  if (b.interaction_deviations) g.content.interaction_grad.emplace(b.interaction_deviations->size(), 0.0);
  g.covariate_weights.assign(b.covariate_weights.size(), 0.0);
  g.classifier_weights.assign(b.classifier_weights.size(), 0.0);
  g.classifier_bias.assign(b.classifier_bias.size(), 0.0);
  return g;
}

namespace {

void zero(std::vector<double>& v) { std::fill(v.begin(), v.end(), 0.0); }

// g <- g / B + 2 lambda w: the mean gradient plus that of the squared penalty lambda w^2.
void penalise(std::vector<double>& g, const std::vector<double>& w, double inv_b, double lambda) {
  ensure(g.size() == w.size(), "block gradient of another size");
  // Only the data gradient is divided by B, so the strength of the penalty does not depend on the
  // batch size. A summed gradient of 8 with B = 4, lambda = 0.1 and w = 0.5 gives 2 + 0.1 = 2.1.
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = g[i] * inv_b + 2.0 * lambda * w[i];
}

}  // namespace

// The batch must already hold its noise and masks. The losses come back undivided and without the
// penalties, while the gradients left in g are batch means with the penalties added. No parameter
// is changed here; the caller takes the steps.
ScholarBatchLoss scholar_batch_gradients(const Weights& w, const ScholarBlocks& blocks, std::span<const double> m0,
                                         std::span<const double> s0, std::span<const double> alpha,
                                         Minibatch& batch, const Matrix& covariates,
                                         std::span<const std::uint32_t> labels, const ContentTerms* content,
                                         double l1_content_reg, double l2_prior_reg, ForwardCache& cache,
                                         BackwardWorkspace& ws, ScholarGrads& g, int num_threads) {
  const std::size_t b = batch.size(), k = w.num_topics, p = covariates.cols;
  const std::size_t classes = blocks.classifier_bias.size();
  // Covariates and labels may have more rows than the batch, and only the first b are read. Empty
  // labels mean that there is no classifier term.
  ensure(covariates.rows >= b && blocks.covariate_weights.size() == k * p, "covariate rows or weights of another size");
  ensure(labels.empty() || (labels.size() >= b && blocks.classifier_weights.size() == classes * k),
         "labels or classifier of another size");

  // Each document's prior mean m_d[k] = sum_p W[k,p] x_d[p].
  Matrix& means = batch.prior_means.emplace(b, k, 0.0);
  // Weights are row-major by topic. With weights (0.5, -1) for a topic and covariates (1, 2), the
  // mean is 0.5 - 2 = -1.5. The means must be in the batch before forward_batch is given it.
  for (std::size_t d = 0; d < b; ++d)
    for (std::size_t t = 0; t < k; ++t) {
      double m = 0.0;
      for (std::size_t q = 0; q < p; ++q) m += blocks.covariate_weights[t * p + q] * covariates(d, q);
      means(d, t) = m;
    }

  LossOptions options;  // laplace, no contrastive term
  forward_batch(w, m0, s0, alpha, options, batch, content, cache, num_threads);
  ScholarBatchLoss loss{cache.loss, 0.0};

  // The classifier on the sampled proportions (before the topic dropout).
  zero(g.classifier_weights);
  zero(g.classifier_bias);
  // These start at zero because the classifier loop adds one contribution per class to each
  // document's row.
  shape_buffer(g.theta_grads, b, k);
  zero(g.theta_grads.data);
  if (!labels.empty()) {
    std::vector<double> z(classes);
    for (std::size_t d = 0; d < b; ++d) {
      const std::span<const double> theta = cache.theta.row(d);
      for (std::size_t c = 0; c < classes; ++c) {
        double s = blocks.classifier_bias[c];
        for (std::size_t t = 0; t < k; ++t) s += blocks.classifier_weights[c * k + t] * theta[t];
        z[c] = s;
      }
      const std::vector<double> prob = softmax(z);
      const std::uint32_t y = labels[d];
      // Must precede the use of y as an index into prob.
      ensure(y < classes, "label index out of range");
      // The added 1e-10 keeps the logarithm finite when the true class gets probability 0; the
      // loss then stops at about 23.03.
      loss.classifier += -std::log(prob[y] + 1e-10);
      double* tg = g.theta_grads.row(d).data();
      for (std::size_t c = 0; c < classes; ++c) {
        // Derivative of the cross-entropy by the class score, leaving aside the 1e-10.
        // Probabilities (0.7, 0.2, 0.1) with y = 1 give residuals (0.7, -0.8, 0.1), which sum to
        // 0.
        const double r = prob[c] - (c == y ? 1.0 : 0.0);
        g.classifier_bias[c] += r;
        for (std::size_t t = 0; t < k; ++t) {
          g.classifier_weights[c * k + t] += r * theta[t];
          // Carries the label error back to the proportions, so that labels also shape the
          // encoder. It stays undivided here because the network gradient it feeds is divided by B
          // as a whole later.
          tg[t] += r * blocks.classifier_weights[c * k + t];
        }
      }
    }
  }

  zero_grads(g.network);
  zero(g.content.content_grad);
  if (g.content.interaction_grad) zero(*g.content.interaction_grad);
  shape_buffer(g.prior_mean_grads, b, k);
  BackwardExtras extras;
  extras.prior_mean_grads = &g.prior_mean_grads;
  // Without labels the buffer holds only zeros, so it is not passed on.
  if (!labels.empty()) extras.extra_theta_grads = &g.theta_grads;
  if (content) {
    extras.content = content;
    extras.content_grads = &g.content;
  }
  backward_batch(w, m0, s0, alpha, options, batch, cache, g.network, extras, ws, num_threads);

  const double inv_b = 1.0 / static_cast<double>(b);
  // Must follow backward_batch, so that the label contribution passed in through extra_theta_grads
  // is averaged together with the rest.
  scale_grads(g.network, inv_b);
  if (content) {
    penalise(g.content.content_grad, blocks.content_deviations, inv_b, l1_content_reg);
    if (blocks.interaction_deviations && g.content.interaction_grad)
      penalise(*g.content.interaction_grad, *blocks.interaction_deviations, inv_b, l1_content_reg);
  }
  // The classifier gets the mean gradient only; neither penalty applies to it.
  for (double& x : g.classifier_weights) x *= inv_b;
  for (double& x : g.classifier_bias) x *= inv_b;
  // g[k,p] = sum_d (dL_f/dm_d)[k] x_d[p].
  zero(g.covariate_weights);
  for (std::size_t d = 0; d < b; ++d)
    for (std::size_t t = 0; t < k; ++t) {
      const double pm = g.prior_mean_grads(d, t);
      // Chain rule through the linear prior mean: a gradient of 0.4 on topic t and a covariate of
      // 2 add 0.8 to that weight. The sum over documents is divided by B in the penalise call that
      // follows.
      for (std::size_t q = 0; q < p; ++q) g.covariate_weights[t * p + q] += pm * covariates(d, q);
    }
  penalise(g.covariate_weights, blocks.covariate_weights, inv_b, l2_prior_reg);
  return loss;
}

ScholarFit fit_scholar(std::span<const std::vector<std::uint32_t>> docs, std::size_t v, const Matrix& covariates,
                       const std::optional<std::vector<std::uint32_t>>& labels, std::uint64_t num_classes,
                       const Matrix& content, const ScholarSettings& o, const NeuralFitOptions& fo,
                       Progress& progress) {
  const std::size_t d = docs.size(), k = o.num_topics, h = o.hidden_size;
  const std::size_t p = covariates.cols, c = content.cols;
  // Interactions need content columns, so the setting has no effect when there are none.
  const bool interactions = o.interactions && c > 0;
  ensure(covariates.rows >= d && content.rows >= d, "one covariate and one content row per document");
  ensure(labels.has_value() == (num_classes > 0), "labels exactly when there are classes");
  ensure(!labels || labels->size() >= d, "one label per document");
  if (labels)
    for (std::uint32_t y : *labels) ensure(y < num_classes, "label index out of range");
  const std::size_t e = p + c;
  // Batch sizes below 2 are raised to 2, since a single row has no spread for batch normalisation
  // to measure. The size checks use min(b, d), as a small corpus cannot fill a larger batch.
  const std::size_t b = std::max<std::uint64_t>(o.batch_size, 2);
  check_network_size(v, e, h, k, std::min(b, d), EncoderKind::BowFeatures);
  check_scholar_sizes(v, k, p, c, num_classes, interactions);
  const int threads = neural_fit_threads(fo.num_threads, docs, v, e, h, k, std::min(b, d), EncoderKind::BowFeatures);

  // Feature rows: covariates, then content.
  Matrix features(d, e);
  // The column order is part of the trained model: the encoder weights learn it, and
  // infer_doc_topic below gets the same matrix.
  for (std::size_t i = 0; i < d; ++i) {
    std::copy_n(covariates.row(i).data(), p, features.row(i).data());
    std::copy_n(content.row(i).data(), c, features.row(i).data() + p);
  }
  const TrainingBags bags = build_training_bags(docs, &progress);
  const std::vector<double> alpha(k, o.alpha);
  const LaplacePrior prior = laplace_prior(alpha);

  // This one generator makes the initial weights, then serves the epoch runner and the noise
  // draws. Adding or reordering draws changes the result for a given seed.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(o.seed);
  ScholarFit fit;
  TrainedNetwork& m = fit.model;
  m.prior = PriorKind::Laplace;
  m.weights = build_weights(v, e, h, k, EncoderKind::BowFeatures, rng);
  m.mean_norm = init_batch_norm(k);
  BatchNorm logvar_norm = init_batch_norm(k), decoder_norm = init_batch_norm(v);
  AdamState adam = init_adam_state(m.weights, o.lr, 0.99);

  ScholarBlocks& blocks = fit.blocks;
  // With zero weights the first batch has prior means of 0 and equal class probabilities, so four
  // classes cost ln 4, about 1.386, per document. The zero classifier weights also send no label
  // gradient to the encoder until the first step has moved them.
  blocks.covariate_weights.assign(k * p, 0.0);
  blocks.classifier_weights.assign(num_classes * k, 0.0);
  blocks.classifier_bias.assign(num_classes, 0.0);
  blocks.content_deviations.assign(c * v, 0.0);
  if (interactions) blocks.interaction_deviations.emplace(k * c * v, 0.0);
  // One Adam state per block, in update order.
  AdamSlot content_adam = init_adam_slot(blocks.content_deviations.size(), o.lr, 0.0, 0.99);
  AdamSlot interaction_adam = init_adam_slot(interactions ? k * c * v : 0, o.lr, 0.0, 0.99);
  AdamSlot classifier_adam = init_adam_slot(blocks.classifier_weights.size(), o.lr, 0.0, 0.99);
  AdamSlot bias_adam = init_adam_slot(blocks.classifier_bias.size(), o.lr, 0.0, 0.99);
  AdamSlot covariate_adam = init_adam_slot(blocks.covariate_weights.size(), o.lr, 0.0, 0.99);
  ScholarGrads grads = zero_scholar_grads(m.weights, blocks);

  const double keep = keep_probability(o.dropout);
  Minibatch batch;
  ForwardCache cache;
  BackwardWorkspace ws;
  Matrix batch_covariates;
  std::vector<std::uint32_t> batch_labels;
  std::optional<ContentTerms> terms;
  if (c > 0) {
    reserve_content_scratch(cache.content_scratch, std::min(b, d), v, k);
    reserve_content_scratch(ws.content_scratch, std::min(b, d), v, k);
    terms.emplace();
    terms->num_content = c;
    terms->content_deviation = blocks.content_deviations;
    // A span over the block's own storage, made once for the whole fit. Adam may change the values
    // in place, but resizing the vector after this point would leave the span dangling.
    if (blocks.interaction_deviations) terms->interaction_deviation = std::span<const double>(*blocks.interaction_deviations);
  }

  run_minibatch_epochs(d, network_epochs(fo.epochs, fo.convergence_tol, b, network_pass_work(v, e, h, k)), rng,
                       progress, network_epoch_trace(m), [&](std::span<const std::size_t> ids) {
    const std::size_t n = ids.size();
    // Row i of the batch is document ids[i]. The covariates, labels and content rows gathered
    // below must follow the same order, or a document would be trained against another one's data.
    gather_minibatch(bags, ids, &features, k, h, batch);
    draw_noise_and_masks(rng, keep, batch);
    shape_buffer(batch_covariates, n, p);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(covariates.row(ids[i]).data(), p, batch_covariates.row(i).data());
    // Left empty when the fit has no labels, which is how scholar_batch_gradients knows to skip
    // the classifier.
    batch_labels.clear();
    if (labels)
      for (std::size_t id : ids) batch_labels.push_back((*labels)[id]);
    if (terms) {
      shape_buffer(terms->content_rows, n, c);
      for (std::size_t i = 0; i < n; ++i) std::copy_n(content.row(ids[i]).data(), c, terms->content_rows.row(i).data());
    }
    const ScholarBatchLoss loss =
        scholar_batch_gradients(m.weights, blocks, prior.means, prior.variances, alpha, batch, batch_covariates,
                                batch_labels, terms ? &*terms : nullptr, o.l1_content_reg, o.l2_prior_reg, cache, ws,
                                grads, threads);
    update_running(m.mean_norm, cache.mean_stats);
    update_running(logvar_norm, cache.logvar_stats);
    update_running(decoder_norm, cache.decoder_stats);
    // All gradients were computed before the first step, so every block moves from the same point
    // and none sees another's update within the batch.
    adam_step(adam, m.weights, grads.network, threads);
    if (c > 0) adam_slot_step(content_adam, blocks.content_deviations, grads.content.content_grad);
    if (interactions) adam_slot_step(interaction_adam, *blocks.interaction_deviations, *grads.content.interaction_grad);
    if (num_classes > 0) {
      adam_slot_step(classifier_adam, blocks.classifier_weights, grads.classifier_weights);
      adam_slot_step(bias_adam, blocks.classifier_bias, grads.classifier_bias);
    }
    // Runs without a condition; with no covariates the block and its gradient are simply empty.
    adam_slot_step(covariate_adam, blocks.covariate_weights, grads.covariate_weights);
    // The reported loss is the mean per document. The penalties steer the gradients but are not
    // added to it.
    return (loss.forward + loss.classifier) / static_cast<double>(n);
  });
  m.doc_topic = infer_doc_topic(m, docs, features, progress, fo.num_threads);
  // The blocks are flat vectors without dimensions of their own, so these counts are needed to
  // index them, as in classifier weight c * k + t.
  fit.num_covariates = p;
  fit.num_classes = num_classes;
  fit.num_content = c;
  fit.l2_prior_reg = o.l2_prior_reg;
  fit.interactions = interactions;
  return fit;
}

}  // namespace merova
