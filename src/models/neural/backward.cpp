/*
 * Computes the gradients of a minibatch's loss for every weight of the network by walking the
 * forward pass in reverse from its cache. The word gradient passes the decoder, the topic draw
 * with its KL term, the two heads, the hidden layers and the input layer, and each stage leaves
 * its result in the workspace for the next. Work queued on one TeamStep happens at its run call,
 * so products queued together must not depend on each other's output. The free functions at the
 * end are the derivatives of the single pieces: contrastive loss, softmax, Gaussian,
 * stick-breaking and Weibull draws.
 */
#include "models/neural/backward.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/special.hpp"
#include "models/neural/content_products.hpp"
#include "models/neural/products.hpp"

namespace merova {
namespace {

// Matrix products want a row stride of at least 1 even when a matrix has no columns.
std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }

// The product op(A) op(B) (m x n) formed whole in `scratch`, for add_scratch.
GemmProduct product_into(Trans ta, Trans tb, std::size_t m, std::size_t n, std::size_t k, const double* a,
                         std::size_t lda, const double* b, std::size_t ldb, Matrix& scratch) {
  // The returned product keeps a pointer into scratch, so scratch must not be reshaped or used by
  // another product until the step has run. The factor 0.0 overwrites whatever an earlier use left
  // there.
  shape_buffer(scratch, m, n);
  return GemmProduct{ta, tb, m, n, k, 1.0, a, lda, b, ldb, 0.0, scratch.data.data(), ld(n)};
}

// The mean scale of BackwardExtras: nothing without one, else x *= scale over each finished range.
struct GradScale {
  // Scaling multiplies the whole entry and not just the newest addend, so each entry may be scaled
  // once only, after its last addition. That is why backward_batch zeroes the gradients first when
  // a scale is given; without one it adds to what they already hold.
  std::optional<double> scale;
  void operator()(double* x, std::size_t n) const {
    if (scale)
      for (std::size_t i = 0; i < n; ++i) x[i] *= *scale;
  }
  // The tile's rows and columns of a gradient matrix of row stride ld starting at `grad`.
  void operator()(double* grad, std::size_t ld, const TeamStep::Tile& t) const {
    for (std::size_t i = t.i0; i < t.i0 + t.rows; ++i) (*this)(grad + i * ld + t.j0, t.cols);
  }
};

// grad (contiguous, as wide as `scratch`) += a tile of the product product_into formed in
// `scratch`, once that tile is done, then the tile's share of the mean scale.
std::function<void(const TeamStep::Tile&)> add_scratch(const Matrix& scratch, std::vector<double>& grad,
                                                       const GradScale& scale) {
  // The three captures are references and the callback runs later, inside step.run, so scratch,
  // gradient and scale have to outlive that call.
  return [&scratch, &grad, &scale](const TeamStep::Tile& t) {
    const std::size_t n = scratch.cols;
    for (std::size_t i = t.i0; i < t.i0 + t.rows; ++i)
      for (std::size_t j = t.j0; j < t.j0 + t.cols; ++j) grad[i * n + j] += scratch.data[i * n + j];
    scale(grad.data(), n, t);
  };
}

// Chunks of every tensor of a gradient set, for a loop that sets them to zero.
struct ZeroChunks {
  static constexpr std::size_t kChunk = 8192;
  // Pointers into the caller's gradient set, whose tensors must keep their sizes while the chunks
  // are in use.
  std::array<std::vector<double>*, kNetworkTensors> tensors;
  std::array<std::size_t, kNetworkTensors + 1> first{};
  explicit ZeroChunks(WeightGrads& g) : tensors(merova::tensors(g)) {
    for (std::size_t i = 0; i < kNetworkTensors; ++i)
      first[i + 1] = first[i] + (tensors[i]->size() + kChunk - 1) / kChunk;
  }
  std::size_t count() const { return first.back(); }
  void operator()(std::size_t chunk) const {
    // Taking the last start not above the chunk passes over empty tensors, which share their start
    // with the next one.
    const auto i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), chunk) - first.begin() - 1);
    const std::size_t lo = (chunk - first[i]) * kChunk, hi = std::min(tensors[i]->size(), lo + kChunk);
    std::fill(tensors[i]->begin() + static_cast<std::ptrdiff_t>(lo), tensors[i]->begin() + static_cast<std::ptrdiff_t>(hi),
              0.0);
  }
};

// grad[k] += rows[b][k], document by document.
void add_rows(const Matrix& rows, std::vector<double>& grad) {
  for (std::size_t b = 0; b < rows.rows; ++b)
    for (std::size_t k = 0; k < rows.cols; ++k) grad[k] += rows(b, k);
}

// The later stages write through raw pointers with strides taken from the network, so a tensor of
// the wrong size has to be caught here.
void check_grads(const Weights& w, const WeightGrads& g) {
  const auto wt = tensors(w);
  const auto gt = tensors(g);
  for (std::size_t i = 0; i < kNetworkTensors; ++i)
    ensure(gt[i]->size() == wt[i]->size(), "gradient set shaped unlike its network");
}

// The gradients at the normalised heads of one document (dmean, dlogvar start at zero).
void draw_backward(const LossOptions& options, const Minibatch& batch, std::span<const double> prior_mean,
                   std::span<const double> prior_var, std::span<const double> alpha, const ForwardCache& cache,
                   const BackwardExtras& extras, bool contrastive, BackwardWorkspace& ws, std::size_t d,
                   std::vector<double>& g, std::vector<double>& e) {
  // Each document reads and writes only its own rows of the workspace, which lets bands of
  // documents run on different threads. g and e are the caller's scratch and are refilled for
  // every document.
  const std::size_t k = cache.theta.cols;
  const auto mean = cache.mean.row(d), logvar = cache.logvar.row(d), theta = cache.theta.row(d);
  const auto dmean = ws.dmean.row(d), dlogvar = ws.dlogvar.row(d);
  for (std::size_t t = 0; t < k; ++t) {
    // The decoder saw theta after dropout, so its gradient takes the mask on the way back. The
    // contrastive and extra gradients are taken at the undropped theta and are therefore added
    // after the mask.
    g[t] = ws.dtheta_dropped(d, t) * batch.theta_masks(d, t);
    if (contrastive) g[t] += ws.anchor_grads(d, t);
    if (extras.extra_theta_grads) g[t] += (*extras.extra_theta_grads)(d, t);
  }
  if (options.prior == PriorKind::Dirichlet) {
    // Under this prior the mean and logvar heads carry the inputs of the Weibull shape and scale,
    // and the KL term is taken against alpha in place of a prior mean and variance.
    const WeibullTerms& wb = *cache.weibull;
    weibull_draw_backward(g, wb.draw.row(d), wb.draw_sum[d], wb.shape.row(d), wb.scale.row(d), wb.log_neg_log.row(d),
                          mean, logvar, dmean, dlogvar);
    weibull_gamma_kl_backward(alpha, mean, logvar, wb.shape.row(d), wb.scale.row(d), dmean, dlogvar);
  } else {
    if (options.prior == PriorKind::Laplace) {
      // Both branches turn the gradient at theta into one at the Gaussian draw, so that a single
      // call below can handle the draw and its KL term.
      softmax_backward(g, theta, e);
    } else {
      e = stick_breaking_backward(g, cache.stick_fractions->row(d), theta);
    }
    // A prior mean per document takes precedence over the shared one; both must hold K values,
    // which the raw pointer does not check.
    const double* m = batch.prior_means ? batch.prior_means->row(d).data() : prior_mean.data();
    gaussian_draw_backward(e, batch.noise.row(d).data(), mean, logvar, m, prior_var, dmean, dlogvar,
                           extras.prior_mean_grads ? extras.prior_mean_grads->row(d).data() : nullptr);
  }
  if (!contrastive) return;
  const ContrastiveTerms& ct = *cache.contrastive;
  // The positive is a second, noise-free encoding from the same heads, so its gradient joins the
  // sums already in dmean and dlogvar.
  noise_free_theta_backward(options.prior, ws.positive_grads.row(d), ct.det_theta.row(d), ct.det_unnormalised.row(d),
                            ct.det_sum[d], mean, logvar, dmean, dlogvar);
}

}  // namespace

// The gradients must be shaped like the network, and the cache must come from the same minibatch,
// weights and options. The numbered steps follow the data backwards; step 6 is defined early
// because step 3 may call it while its product is still running.
void backward_batch(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                    std::span<const double> alpha, const LossOptions& options, const Minibatch& batch,
                    const ForwardCache& cache, WeightGrads& grads, const BackwardExtras& extras,
                    BackwardWorkspace& ws, int num_threads) {
  const std::size_t b = batch.size(), h = w.hidden_size, k = w.num_topics, v = w.vocab_size, e = w.extra_size;
  const std::size_t s = input_width(w);
  const int threads = resolve_num_threads(num_threads);
  check_grads(w, grads);
  ensure(cache.word_dist.rows == b && cache.word_dist.cols == v && cache.theta.cols == k &&
             cache.input_act.cols == h,
         "forward cache of another minibatch or network");
  ensure(options.prior != PriorKind::Dirichlet || cache.weibull, "forward cache without its Weibull terms");
  ensure(options.prior != PriorKind::StickBreaking || cache.stick_fractions,
         "forward cache without its stick fractions");
  ensure(!extras.prior_mean_grads || (extras.prior_mean_grads->rows >= b && extras.prior_mean_grads->cols >= k),
         "prior-mean gradient rows smaller than B x K");
  ensure(!extras.extra_theta_grads || (extras.extra_theta_grads->rows >= b && extras.extra_theta_grads->cols >= k),
         "extra theta gradient rows smaller than B x K");

  // 1-2. The word-softmax gradient r, then dz through the decoder's batch norm (in place), one
  // block of columns at a time: r's columns of the block for every document (each document's
  // words ascend), then the block's batch-norm backward.
  shape_buffer(ws.r, b, v);
  // Batch norm couples all documents within a column but no two columns, which is why this stage
  // is split by columns and not by documents.
  const BatchNormCache& decoder_bn = cache.decoder_bn_cache;
  ensure(decoder_bn.inv_std.size() == v && decoder_bn.x_hat.rows >= b && decoder_bn.x_hat.cols == v,
         "batch-norm backward shapes differ");
  const ColumnBlocks word_blocks = column_blocks(v);
  const GradScale scale{extras.mean_scale};
  const ZeroChunks zero(grads);
  TeamStep step;
  // Zeroing can share a run with the word gradient because that loop writes only ws.r. It has to
  // be finished before the next run, which starts adding to the gradients.
  if (extras.mean_scale) step.loop(zero.count(), ZeroChunks::kChunk, zero);
  step.loop(
      word_blocks.count, 5 * b * word_blocks.width,
      [&](std::size_t blk) {
        const std::size_t v0 = word_blocks.begin(blk), v1 = std::min(v, word_blocks.begin(blk + 1));
        for (std::size_t d = 0; d < b; ++d) {
          double* r = ws.r.row(d).data();
          const double* p = cache.word_dist.row(d).data();
          // This is the cross-entropy gradient at the logits, length times probability minus
          // count. With length 4 and probability 0.25, an absent word gets 1 and a word counted
          // three times gets 1 - 3 = -2.
          const double len = batch.doc_lengths[d];
          for (std::size_t i = v0; i < v1; ++i) r[i] = len * p[i];
          const SparseDoc& bow = *batch.bows[d];
          // The binary search needs ascending ids and finds the block's share of the bag: for ids
          // 2, 7, 9 and columns 5 to 8, only word 7 is subtracted here.
          for (std::size_t t = std::lower_bound(bow.ids.begin(), bow.ids.end(), v0) - bow.ids.begin();
               t < bow.ids.size() && bow.ids[t] < v1; ++t)
            r[bow.ids[t]] -= bow.counts[t];
        }
        // Input and output are the same columns of r, so every document's part must be subtracted
        // before this call.
        batch_norm_backward_columns(ws.r, decoder_bn, ws.r, v0, v1);
      });
  step.run(threads);
  // From here r holds the gradient at the decoder's input to batch norm. It must stay intact
  // through the content terms, and step 11 then reuses the buffer.
  const Matrix& dz = ws.r;

  // The contrastive term on both encodings (step 6 reads it).
  const bool contrastive = options.contrastive && b >= 2;
  // With one document the positive would be the only candidate, its probability 1 and the gradient
  // zero, so the term is skipped. Otherwise the cache has to carry its contrastive terms, which
  // are read without a check.
  if (contrastive) {
    auto [ga, gp] = contrastive_loss_backward(cache.theta, cache.contrastive->det_theta, options.contrastive_temp);
    // The weight goes in here once, so the draw step can add these rows as they are.
    for (double& x : ga.data) x *= options.contrastive_weight;
    for (double& x : gp.data) x *= options.contrastive_weight;
    ws.anchor_grads = std::move(ga);
    ws.positive_grads = std::move(gp);
  }
  // Everything in step 6 adds to these two, so values left from the previous minibatch must go
  // first.
  for (Matrix* m : {&ws.dmean, &ws.dlogvar}) {
    shape_buffer(*m, b, k);
    std::fill(m->data.begin(), m->data.end(), 0.0);
  }
  // 6. Through the draw and the KL term, document by document.
  auto draw_rows = [&](std::size_t d0, std::size_t d1) {
    // Scratch is allocated per band, so no two threads share it.
    std::vector<double> g(k), ev(k);
    for (std::size_t d = d0; d < d1; ++d)
      draw_backward(options, batch, prior_mean, prior_var, alpha, cache, extras, contrastive, ws, d, g, ev);
  };

  // 3. The decoder product: dtheta and the topic-word gradient, in one loop. Without content
  // terms (4), which add to dtheta, dtheta goes on through the draw (6) band by band of whole
  // rows as the product's tiles finish them.
  const bool content = extras.content && extras.content_grads;
  shape_buffer(ws.dtheta_dropped, b, k);
  std::function<void(const TeamStep::Tile&)> draw;
  // With content terms draw stays empty, because dtheta is not complete until content_backward has
  // added its part.
  if (!content) draw = [&](const TeamStep::Tile& t) { draw_rows(t.i0, t.i0 + t.rows); };
  // dtheta is dz times the transposed topic-word weights. A document's draw mixes all K of its
  // topics, through the softmax for instance, so the callback must wait for whole rows and not for
  // single tiles.
  step.product({Trans::No, Trans::Yes, b, k, v, 1.0, dz.data.data(), ld(v), w.topic_word_weight.data(), ld(v), 0.0,
                ws.dtheta_dropped.data.data(), ld(k)},
               draw, TeamStep::After::WholeRows);
  // The topic-word gradient is the transposed dropped theta times dz. It only reads dz and theta,
  // so it can share the run with the product above.
  step.product(product_into(Trans::Yes, Trans::No, k, v, b, cache.theta_dropped.data.data(), ld(k), dz.data.data(),
                            ld(v), ws.product),
               add_scratch(ws.product, grads.topic_word_weight, scale));
  step.run(threads);

  // 4. Content terms.
  if (content) {
    content_backward(*extras.content, *extras.content_grads, cache.theta_dropped, dz, ws.dtheta_dropped,
                     ws.content_scratch, threads);
    // Each row of dtheta now holds both the decoder's and the content's share, and the draws can
    // follow document by document.
    team_for(b, 64 * k, [&](std::size_t d) { draw_rows(d, d + 1); }, threads);
  }

  // 7-8. The heads' batch norms and the two heads: their weights' gradients and their shares of
  // the hidden layer's gradient, in one loop.
  batch_norm_backward(ws.dmean, cache.mean_bn_cache, ws.dmean_raw, threads);
  // Both heads' batch norms need the complete column over all documents, so they come after the
  // draws of the whole minibatch.
  batch_norm_backward(ws.dlogvar, cache.logvar_bn_cache, ws.dlogvar_raw, threads);
  const double* a2 = cache.hidden_act.data.data();
  shape_buffer(ws.dh2, b, h);
  shape_buffer(ws.product2, b, h);
  step.product(product_into(Trans::Yes, Trans::No, k, h, b, ws.dmean_raw.data.data(), ld(k), a2, ld(h), ws.product),
               add_scratch(ws.product, grads.mean_weight, scale));
  // This product needs a scratch of its own, since the mean head's product is queued for the same
  // run and still occupies ws.product.
  step.product(
      product_into(Trans::Yes, Trans::No, k, h, b, ws.dlogvar_raw.data.data(), ld(k), a2, ld(h), ws.head_product),
      add_scratch(ws.head_product, grads.logvar_weight, scale));
  step.product({Trans::No, Trans::No, b, h, k, 1.0, ws.dmean_raw.data.data(), ld(k), w.mean_weight.data(), ld(h), 0.0,
                ws.dh2.data.data(), ld(h)});
  // Both heads read the same hidden layer, so its gradient is the sum of two products. They are
  // formed in separate buffers and added after the run, as neither may overwrite the other.
  step.product({Trans::No, Trans::No, b, h, k, 1.0, ws.dlogvar_raw.data.data(), ld(k), w.logvar_weight.data(), ld(h),
                0.0, ws.product2.data.data(), ld(h)});
  step.run(threads);
  // A bias has derivative 1, so its gradient is the column sum over the documents. The scale
  // follows only when that sum is complete.
  add_rows(ws.dmean_raw, grads.mean_bias);
  add_rows(ws.dlogvar_raw, grads.logvar_bias);
  scale(grads.mean_bias.data(), k);
  scale(grads.logvar_bias.data(), k);
  for (std::size_t i = 0; i < b * h; ++i) ws.dh2.data[i] += ws.product2.data[i];

  // 9. Second hidden layer: dropout, then softplus.
  shape_buffer(ws.d2, b, h);
  // The logistic function is the derivative of softplus. With dh2 0.5, mask 2 and a pre-activation
  // of 0, the result is 0.5 * 2 * 0.5 = 0.5.
  for (std::size_t d = 0; d < b; ++d)
    for (std::size_t j = 0; j < h; ++j)
      ws.d2(d, j) = ws.dh2(d, j) * batch.hidden_masks(d, j) * logistic(cache.hidden_pre(d, j));
  // Its weights' gradient and the gradient at the first hidden layer, in one loop.
  shape_buffer(ws.dh1, b, h);
  step.product(product_into(Trans::Yes, Trans::No, h, h, b, ws.d2.data.data(), ld(h), cache.input_act.data.data(),
                            ld(h), ws.product),
               add_scratch(ws.product, grads.hidden_weight, scale));
  // Takes d2 back through the hidden weights. It reads the weights while its neighbour writes the
  // gradient, so the two products do not meet.
  step.product({Trans::No, Trans::No, b, h, h, 1.0, ws.d2.data.data(), ld(h), w.hidden_weight.data(), ld(h), 0.0,
                ws.dh1.data.data(), ld(h)});
  step.run(threads);
  add_rows(ws.d2, grads.hidden_bias);
  scale(grads.hidden_bias.data(), h);

  // 10. First hidden layer's softplus.
  shape_buffer(ws.d1, b, h);
  // The same logistic factor as in step 9, but without a dropout mask.
  for (std::size_t i = 0; i < b * h; ++i) ws.d1.data[i] = ws.dh1.data[i] * logistic(cache.input_pre.data[i]);

  // 11. Input layer: each hidden unit's row of the gradient on one thread, documents in order;
  // kind 2 over the whole minibatch beside it: the adapted-embedding columns (V to 2V of each
  // row), and da = d1 W_in[:, V:] (kept in r, whose dz is no longer needed) for the adapter.
  const EncoderKind kind = w.encoder_kind;
  const bool adapted = kind == EncoderKind::BowAdaptedEmbedding;
  // The adapted kind reads the bags of the reconstruction target; the others read the encoder's
  // own. Even the embedding-only kind needs b valid bags, because their sizes are summed below.
  const auto& bags = adapted ? batch.bows : batch.encoder_bows;
  std::size_t bag_entries = 0;
  for (std::size_t d = 0; d < b; ++d) bag_entries += bags[d]->ids.size();
  const double* wi = w.input_weight.data();
  Matrix& da = ws.r;
  if (adapted) {
    // The factor 1.0 adds straight into the gradient, from column V with the full row width s as
    // stride. The loop below leaves those columns alone in this kind, so both can share a run.
    step.product({Trans::Yes, Trans::No, h, v, b, 1.0, ws.d1.data.data(), ld(h), cache.adapted.data.data(), ld(v), 1.0,
                  grads.input_weight.data() + v, s},
                 [&](const TeamStep::Tile& t) { scale(grads.input_weight.data() + v, s, t); });
    // dz is no longer read, and r already has the B x V shape that da needs.
    step.product({Trans::No, Trans::No, b, v, h, 1.0, ws.d1.data.data(), ld(h), wi + v, s, 0.0, da.data.data(), ld(v)});
  }
  // The split is by hidden unit because each unit owns one row of the weight gradient and one
  // bias. Splitting by document would have several threads adding to the same entries.
  step.loop(
      h, bag_entries + b * e,
      [&](std::size_t j) {
        double* row = grads.input_weight.data() + j * s;
        for (std::size_t d = 0; d < b; ++d) {
          const double g = ws.d1(d, j);
          grads.input_bias[j] += g;
          if (kind != EncoderKind::EmbeddingOnly) {
            const SparseDoc& bow = *bags[d];
            for (std::size_t t = 0; t < bow.ids.size(); ++t) row[bow.ids[t]] += g * bow.counts[t];
          }
          // Embeddings sit behind the V word columns in both kinds; the embedding-only kind leaves
          // the word columns without any addition.
          if (kind == EncoderKind::BowFeatures || kind == EncoderKind::EmbeddingOnly) {
            const double* x = batch.embeddings[d].data();
            for (std::size_t c = 0; c < e; ++c) row[v + c] += g * x[c];
          }
        }
        // The row is finished but for kind 2's adapted-embedding columns (their product's).
        scale(row, adapted ? v : s);
        scale(&grads.input_bias[j], 1);
      });
  step.run(threads);
  // The remaining gradients belong to the adapter, which only this encoder kind uses.
  if (!adapted) return;
  // The adapter's bias and weights from da, in one loop.
  step.loop(word_blocks.count, b * word_blocks.width, [&](std::size_t blk) {
    // Each block owns its bias entries and can scale them as soon as the last document is added.
    const std::size_t v0 = word_blocks.begin(blk), v1 = std::min(v, word_blocks.begin(blk + 1));
    for (std::size_t d = 0; d < b; ++d)
      for (std::size_t i = v0; i < v1; ++i) grads.adapter_bias[i] += da(d, i);
    scale(grads.adapter_bias.data() + v0, v1 - v0);
  });
  // The adapter has no activation to pass, so da times the embeddings is already its weight
  // gradient, V x E.
  step.product({Trans::Yes, Trans::No, v, e, b, 1.0, da.data.data(), ld(v), cache.embeddings.data.data(), ld(e), 1.0,
                grads.adapter_weight.data(), ld(e)},
               [&](const TeamStep::Tile& t) { scale(grads.adapter_weight.data(), ld(e), t); });
  step.run(threads);
}

// Every anchor is scored against its own positive and all other anchors by cosine over
// temperature, and the loss is the mean of minus the log probability of the positive. The result
// holds the gradients at the anchors and at the positives, before any loss weight.
std::pair<Matrix, Matrix> contrastive_loss_backward(const Matrix& anchors, const Matrix& positives,
                                                    double temperature) {
  const std::size_t b = anchors.rows, n = anchors.cols;
  Matrix ga(b, n, 0.0), gp(b, n, 0.0);
  if (b == 0) return {ga, gp};
  ensure(positives.rows >= b && positives.cols >= n, "contrastive positives smaller than the anchors");
  // Keeps the divisions below finite when a row is all zeros.
  constexpr double eps = 1e-12;
  auto norm = [n](const double* x) {
    double s = 0.0;
    for (std::size_t l = 0; l < n; ++l) s += x[l] * x[l];
    return std::sqrt(s);
  };
  auto dot = [n](const double* x, const double* y) {
    double s = 0.0;
    for (std::size_t l = 0; l < n; ++l) s += x[l] * y[l];
    return s;
  };
  std::vector<double> na(b), np(b);
  for (std::size_t i = 0; i < b; ++i) {
    na[i] = norm(anchors.row(i).data());
    np[i] = norm(positives.row(i).data());
  }
  // gx += c * d cos(x, y) / dx and gy += c * d cos(x, y) / dy.
  auto add_cos_grads = [&](const double* x, double nx, const double* y, double ny, double c, double* gx, double* gy) {
    const double xy = dot(x, y);
    const double den = nx * ny + eps;
    // The norm's own derivative brings in x / nx, hence the second division. For x = (1, 0) and y
    // = (0.6, 0.8) the gradient at x is (0.6 - 0.6, 0.8) = (0, 0.8): it only turns x, since cosine
    // ignores length.
    const double cx = xy * ny / std::max(nx, eps) / (den * den);
    const double cy = xy * nx / std::max(ny, eps) / (den * den);
    for (std::size_t l = 0; l < n; ++l) {
      const double dx = y[l] / den - x[l] * cx;
      const double dy = x[l] / den - y[l] * cy;
      gx[l] += c * dx;
      gy[l] += c * dy;
    }
  };
  const double inv_b = 1.0 / static_cast<double>(b);
  std::vector<double> logits(b), p(b);
  for (std::size_t i = 0; i < b; ++i) {
    const double* a = anchors.row(i).data();
    logits[0] = dot(a, positives.row(i).data()) / (na[i] * np[i] + eps) / temperature;
    // Slot 0 is the positive and the other anchors follow in order without a gap: for b = 3 and i
    // = 1, slot 1 is anchor 0 and slot 2 is anchor 2.
    for (std::size_t j = 0, slot = 1; j < b; ++j)
      if (j != i) logits[slot++] = dot(a, anchors.row(j).data()) / (na[i] * na[j] + eps) / temperature;
    softmax_into(logits, p);
    // The factor is the loss gradient at the logit, p - 1 for the positive and p for each
    // negative, divided by b and the temperature. It is never positive here, so descent pulls the
    // anchor and its positive together.
    add_cos_grads(a, na[i], positives.row(i).data(), np[i], inv_b * (p[0] - 1.0) / temperature, ga.row(i).data(),
                  gp.row(i).data());
    // This must walk the slots exactly as the logits were filled. Each pair also adds to row j,
    // because an anchor serves as a negative for the others; rows of ga are therefore not finished
    // until the outer loop ends.
    for (std::size_t j = 0, slot = 1; j < b; ++j) {
      if (j == i) continue;
      add_cos_grads(a, na[i], anchors.row(j).data(), na[j], inv_b * p[slot++] / temperature, ga.row(i).data(),
                    ga.row(j).data());
    }
  }
  return {ga, gp};
}

// Multiplies by the softmax Jacobian without forming it: theta (0.5, 0.5) and gradient (1, 0) give
// s = 0.5 and out (0.25, -0.25). It overwrites out, unlike the draw functions, which add.
void softmax_backward(std::span<const double> grad_theta, std::span<const double> theta, std::span<double> out) {
  const std::size_t k = grad_theta.size();
  ensure(theta.size() >= k && out.size() >= k, "softmax gradient inputs shorter than K");
  double s = 0.0;
  for (std::size_t t = 0; t < k; ++t) s += grad_theta[t] * theta[t];
  for (std::size_t t = 0; t < k; ++t) out[t] = (grad_theta[t] - s) * theta[t];
}

void gaussian_draw_backward(std::span<const double> grad_z, const double* noise, std::span<const double> mean,
                            std::span<const double> logvar, const double* prior_mean,
                            std::span<const double> prior_var, std::span<double> dmean, std::span<double> dlogvar,
                            double* prior_mean_grad) {
  const std::size_t k = grad_z.size();
  ensure(mean.size() >= k && logvar.size() >= k && prior_var.size() >= k && dmean.size() >= k && dlogvar.size() >= k,
         "Gaussian draw gradient inputs shorter than K");
  for (std::size_t t = 0; t < k; ++t) {
    // The draw is mean + sd * noise, so the mean takes the gradient unchanged and logvar takes
    // noise * sd / 2 of it.
    const double sd = std::exp(logvar[t] * 0.5);
    dmean[t] += grad_z[t];
    dlogvar[t] += sd * (grad_z[t] * noise[t] * 0.5);
    const double v = prior_var[t];
    // From here on it is the KL term between two Gaussians. Mean 1, logvar 0, prior mean 0 and
    // variance 2 give 0.5 for the mean and (0.5 - 1) / 2 = -0.25 for logvar.
    const double tk = (mean[t] - prior_mean[t]) / v;
    dmean[t] += tk;
    dlogvar[t] += (std::exp(logvar[t]) / v - 1.0) * 0.5;
    // Assigned and not added, so the row needs no clearing. Only the KL term depends on the prior
    // mean, which is why the draw has no part in it.
    if (prior_mean_grad) prior_mean_grad[t] = -tk;
  }
}

void weibull_gamma_kl_backward(std::span<const double> alpha, std::span<const double> shape_pre,
                               std::span<const double> scale_pre, std::span<const double> shapes,
                               std::span<const double> scales, std::span<double> shape_pre_grad,
                               std::span<double> scale_pre_grad) {
  const std::size_t k = shapes.size();
  ensure(alpha.size() >= k && shape_pre.size() >= k && scale_pre.size() >= k && scales.size() >= k &&
             shape_pre_grad.size() >= k && scale_pre_grad.size() >= k,
         "Weibull KL gradient inputs shorter than K");
  for (std::size_t t = 0; t < k; ++t) {
    const double kappa = shapes[t], lambda = scales[t], a = alpha[t];
    // The Weibull mean is lambda times gamma(1 + 1 / kappa), and both derivatives of the KL term
    // need that gamma value. At kappa, lambda and alpha all 1 the two distributions coincide, and
    // both brackets below vanish: 1 - 0.5772 - 0.4228 = 0 for the shape and 1 - 1 for the scale.
    const double inv = 1.0 + 1.0 / kappa;
    const double gamma_inv = std::exp(ln_gamma_lanczos_neural(inv));
    const double k2 = kappa * kappa;
    shape_pre_grad[t] += logistic(shape_pre[t]) * ((1.0 / kappa + (a * (-kEulerGamma)) / k2) -
                                                   (1.0 / k2) * digamma_neural(inv) * gamma_inv * lambda);
    scale_pre_grad[t] += logistic(scale_pre[t]) * (gamma_inv - a / lambda);
  }
}

// Repeats the backward pass of the draw with the randomness taken out. For the two Gaussian priors
// theta then depends on the mean alone, so dlogvar stays untouched; the Weibull case feeds both
// heads.
void noise_free_theta_backward(PriorKind prior, std::span<const double> grad_theta, std::span<const double> theta,
                               std::span<const double> unnormalised, double unnormalised_sum,
                               std::span<const double> mean, std::span<const double> logvar, std::span<double> dmean,
                               std::span<double> dlogvar) {
  const std::size_t k = grad_theta.size();
  switch (prior) {
    case PriorKind::Laplace: {
      std::vector<double> e(k);
      softmax_backward(grad_theta, theta, e);
      for (std::size_t t = 0; t < k; ++t) dmean[t] += e[t];
      break;
    }
    case PriorKind::StickBreaking: {
      // The fractions are rebuilt from the mean, since the cached ones stem from the noisy draw.
      const StickBreaking sb = stick_breaking(mean.first(k));
      const std::vector<double> gl = stick_breaking_backward(grad_theta, sb.fractions, theta);
      for (std::size_t t = 0; t < k; ++t) dmean[t] += gl[t];
      break;
    }
    case PriorKind::Dirichlet: {
      // Every topic gets the constant kLnLn2 where the random draw has its own log_neg_log value,
      // and the usual Weibull backward then applies.
      std::vector<double> shape(k), scale(k), lnl(k, kLnLn2);
      for (std::size_t t = 0; t < k; ++t) {
        const WeibullTopic topic = weibull_topic(mean[t], logvar[t], kLnLn2);
        shape[t] = topic.shape;
        scale[t] = topic.scale;
      }
      weibull_draw_backward(grad_theta, unnormalised, unnormalised_sum, shape, scale, lnl, mean, logvar, dmean,
                            dlogvar);
      break;
    }
  }
}

// Each fraction takes its share of the stick that the earlier ones left, and the last topic gets
// the rest. A larger fraction i thus raises topic i and shrinks all later ones, which gives the
// two terms in the loop.
std::vector<double> stick_breaking_backward(std::span<const double> grad_theta, std::span<const double> fractions,
                                            std::span<const double> theta) {
  const std::size_t k = grad_theta.size();
  std::vector<double> out(k, 0.0);
  if (k == 0) return out;
  ensure(fractions.size() + 1 >= k && theta.size() >= k, "stick-breaking gradient inputs shorter than K");
  std::vector<double> suffix(k + 1, 0.0);
  // suffix[i + 1] sums gradient times theta over the topics after i, so each topic's effect on all
  // later ones costs a single lookup.
  for (std::size_t i = k; i-- > 0;) suffix[i] = grad_theta[i] * theta[i] + suffix[i + 1];
  double c = 1.0;
  for (std::size_t i = 0; i + 1 < k; ++i) {
    const double f = fractions[i];
    // For f = 0.25 and theta (0.25, 0.75), the gradient (1, 0) gives 0.25 * 0.75 = 0.1875 and (0,
    // 1) gives -0.1875. Equal gradients cancel, because the topics keep their sum.
    out[i] = f * (1.0 - f) * grad_theta[i] * c - suffix[i + 1] * f;
    c = c * (1.0 - f);
  }
  // The last topic has no fraction of its own, so K - 1 fractions suffice and its input gets no
  // gradient.
  out[k - 1] = 0.0;
  return out;
}

void weibull_draw_backward(std::span<const double> grad_theta, std::span<const double> draws, double draw_sum,
                           std::span<const double> shapes, std::span<const double> scales,
                           std::span<const double> log_neg_logs, std::span<const double> shape_pre,
                           std::span<const double> scale_pre, std::span<double> shape_pre_grad,
                           std::span<double> scale_pre_grad) {
  const std::size_t k = grad_theta.size();
  ensure(draws.size() >= k && shapes.size() >= k && scales.size() >= k && log_neg_logs.size() >= k &&
             shape_pre.size() >= k && scale_pre.size() >= k && shape_pre_grad.size() >= k &&
             scale_pre_grad.size() >= k,
         "Weibull gradient inputs shorter than K");
  // Theta is the draws over their sum, so the theta-weighted mean gradient must be taken off
  // first. Draws (1, 3) and gradient (1, 0) give a mean of 0.25 and h = (0.1875, -0.0625).
  double mean_grad = 0.0;
  for (std::size_t i = 0; i < k; ++i) mean_grad += (draws[i] / draw_sum) * grad_theta[i];
  for (std::size_t i = 0; i < k; ++i) {
    const double h = (grad_theta[i] - mean_grad) / draw_sum;
    const double kappa = shapes[i];
    // The log of a draw is log scale + log_neg_log / kappa, whose derivative in kappa is
    // -log_neg_log / kappa^2. The logistic factor carries it through the softplus to the head's
    // output.
    shape_pre_grad[i] += logistic(shape_pre[i]) * (draws[i] * (-log_neg_logs[i] / (kappa * kappa)) * h);
    // A draw is proportional to its scale, so the ratio is its derivative; a scale of zero takes 0
    // to avoid dividing by it.
    const double ratio = scales[i] == 0.0 ? 0.0 : draws[i] / scales[i];
    scale_pre_grad[i] += logistic(scale_pre[i]) * (h * ratio);
  }
}

}  // namespace merova
