/*
 * Takes a minibatch through the encoder, the draw of the topic proportions and the decoder, one
 * layer at a time over all documents, and ends with the loss. forward_batch is the entry: it
 * checks the sizes and then runs the stages in a fixed order, since each reads what earlier ones
 * left in the ForwardCache. The Weibull and Gaussian functions hold the formulas that draw_theta
 * and minibatch_loss apply per topic or per document, and contrastive_loss compares the noisy
 * proportions with their noise-free counterparts.
 */
#include "models/neural/forward.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/special.hpp"
#include "models/neural/content_products.hpp"
#include "models/neural/products.hpp"

namespace merova {
namespace {

// Documents per first-layer task.
constexpr std::size_t kDocsPerTask = 8;

// The layers read these buffers through raw pointers, so sizes are settled here first. Most
// buffers may be larger than needed, but an extra row must have exactly E values, and the extra
// rows are checked only for encoders that use them.
void check_batch(const Weights& w, const Minibatch& batch, std::span<const double> prior_mean,
                 std::span<const double> prior_var, std::span<const double> alpha, const ContentTerms* content) {
  const std::size_t b = batch.size(), k = w.num_topics, h = w.hidden_size;
  ensure(batch.bows.size() >= b && batch.doc_lengths.size() >= b && batch.noise.rows >= b &&
             batch.hidden_masks.rows >= b && batch.theta_masks.rows >= b,
         "minibatch fields shorter than its documents");
  ensure(batch.noise.cols >= k && batch.theta_masks.cols >= k && batch.hidden_masks.cols >= h,
         "minibatch draws narrower than the network");
  ensure(prior_mean.size() >= k && prior_var.size() >= k && alpha.size() >= k, "prior vectors shorter than K");
  ensure(!batch.prior_means || (batch.prior_means->rows >= b && batch.prior_means->cols >= k),
         "minibatch prior means smaller than B x K");
  if (w.encoder_kind != EncoderKind::Bow) {
    ensure(batch.embeddings.size() >= b, "minibatch without its extra rows");
    for (std::size_t d = 0; d < b; ++d) ensure(batch.embeddings[d].size() == w.extra_size, "extra row of another width");
  }
  if (content) {
    const std::size_t c = content->num_content, v = w.vocab_size;
    ensure(content->content_rows.rows >= b && content->content_rows.cols >= c, "content rows smaller than B x C");
    ensure(content->content_deviation.size() >= c * v, "content deviations smaller than C x V");
    ensure(!content->interaction_deviation || content->interaction_deviation->size() >= k * c * v,
           "interaction deviations smaller than K x C x V");
  }
}

// The first layer: fixed blocks of documents on the team, each document with the bits of
// encode_input_layer; kind 2's adapter and adapted-embedding columns as two products.
void first_layer(const Weights& w, const Minibatch& batch, ForwardCache& cache, int threads) {
  const std::size_t b = batch.size(), h = w.hidden_size, v = w.vocab_size, e = w.extra_size;
  shape_buffer(cache.input_pre, b, h);
  shape_buffer(cache.input_act, b, h);
  const bool adapted = w.encoder_kind == EncoderKind::BowAdaptedEmbedding;
  const auto& bags = adapted ? batch.bows : batch.encoder_bows;
  if (!adapted) {
    // Drops the B x V block of an earlier pass, so that the cache holds adapted values only for
    // the kind that computes them.
    cache.adapted = Matrix();
    std::vector<const double*> extras(b);
    for (std::size_t d = 0; d < b; ++d) extras[d] = w.encoder_kind == EncoderKind::Bow ? nullptr : batch.embeddings[d].data();
    std::size_t bag_entries = 0;
    if (w.encoder_kind != EncoderKind::EmbeddingOnly)
      for (std::size_t d = 0; d < b; ++d) bag_entries += bags[d]->ids.size();
    // The task count rounds up: 20 documents make (20 + 7) / 8 = 3 tasks of 8, 8 and 4. The blocks
    // depend on the batch alone, not on the thread count. The second argument estimates a task's
    // work from the mean bag size, and dividing by b there needs a non-empty batch.
    team_for(
        (b + kDocsPerTask - 1) / kDocsPerTask, h * (bag_entries / b + e) * kDocsPerTask,
        [&](std::size_t t) {
          const std::size_t d0 = t * kDocsPerTask, nd = std::min(kDocsPerTask, b - d0);
          encode_input_rows(w, nd, bags.data() + d0, extras.data() + d0, cache.input_pre.row(d0).data(),
                            cache.input_act.row(d0).data(), nullptr);
        },
        threads);
    return;
  }
  // Kind 2: bias plus the count terms per document, then adapted = E A^T + a (B x V) and
  // adapted W_in[:, V:]^T (B x H) over the whole minibatch.
  const std::size_t s = input_width(w);
  const double* wi = w.input_weight.data();
  // The bias is copied in first because add_bag_terms and the later product both add to input_pre;
  // copying it afterwards would erase their terms.
  for (std::size_t d = 0; d < b; ++d) std::copy_n(w.input_bias.data(), h, cache.input_pre.row(d).data());
  std::size_t bag_entries = 0;
  for (std::size_t d = 0; d < b; ++d) bag_entries += bags[d]->ids.size();
  shape_buffer(cache.embeddings, b, e);
  for (std::size_t d = 0; d < b; ++d) std::copy_n(batch.embeddings[d].data(), e, cache.embeddings.row(d).data());
  shape_buffer(cache.adapted, b, v);
  // The bag terms beside the adapter product, each tile of which then takes the adapter bias.
  TeamStep step;
  // This loop writes input_pre while the product below writes adapted, so the two share no output
  // and can go in one team step.
  step.loop((b + kDocsPerTask - 1) / kDocsPerTask, h * (bag_entries / b) * kDocsPerTask, [&](std::size_t t) {
    const std::size_t d0 = t * kDocsPerTask, nd = std::min(kDocsPerTask, b - d0);
    add_bag_terms(w, nd, bags.data() + d0, cache.input_pre.row(d0).data());
  });
  step.product({Trans::No, Trans::Yes, b, v, e, 1.0, cache.embeddings.data.data(), std::max<std::size_t>(e, 1),
                w.adapter_weight.data(), std::max<std::size_t>(e, 1), 0.0, cache.adapted.data.data(), v},
               [&](const TeamStep::Tile& t) {
                 // The product overwrites its destination (beta 0), so the bias can only be added
                 // once a tile is finished. Each tile touches just its own rows and columns, which
                 // gives every element the bias once.
                 for (std::size_t d = t.i0; d < t.i0 + t.rows; ++d) {
                   double* row = cache.adapted.row(d).data();
                   for (std::size_t i = t.j0; i < t.j0 + t.cols; ++i) row[i] = w.adapter_bias[i] + row[i];
                 }
               });
  step.run(threads);
  // input_act serves as the product's destination before it takes the activations.
  neural_gemm(Trans::No, Trans::Yes, b, h, v, cache.adapted.data.data(), v, wi + v, s, 0.0,
              cache.input_act.data.data(), h, threads);
  // The sum must come first: input_act still holds the product term of the same element until the
  // softplus value replaces it. input_pre keeps the full pre-activation.
  for (std::size_t i = 0; i < b * h; ++i) {
    cache.input_pre.data[i] += cache.input_act.data[i];
    cache.input_act.data[i] = softplus(cache.input_pre.data[i]);
  }
}

// A dense layer of the pass: out = x W^T + bias (W: one row of x.cols values per output unit).
struct DenseLayer {
  const std::vector<double>& weight;
  const std::vector<double>& bias;
  Matrix& out;
};

// Layers reading the same x, their products in one loop on the team.
void dense_layers(const Matrix& x, std::initializer_list<DenseLayer> layers, int threads) {
  // The number of output units comes from the bias length, so each weight must hold bias.size()
  // rows of x.cols values. An output must not be x itself, which the other products are still
  // reading.
  const std::size_t b = x.rows, in = x.cols;
  TeamStep step;
  for (const DenseLayer& l : layers) {
    const std::size_t rows = l.bias.size();
    shape_buffer(l.out, b, rows);
    step.product({Trans::No, Trans::Yes, b, rows, in, 1.0, x.data.data(), std::max<std::size_t>(in, 1),
                  l.weight.data(), std::max<std::size_t>(in, 1), 0.0, l.out.data.data(),
                  std::max<std::size_t>(rows, 1)});
  }
  step.run(threads);
  // Biases go in after the run, because the products overwrite their outputs with beta 0.
  for (const DenseLayer& l : layers)
    for (std::size_t d = 0; d < b; ++d)
      for (std::size_t j = 0; j < l.bias.size(); ++j) l.out(d, j) += l.bias[j];
}

// Normalises a copy, so the raw head stays available in the cache beside the normalised one.
// x_hat, inv_std and the batch statistics are kept as well, the statistics for the later update of
// the running averages.
void normalise_head(const Matrix& raw, BatchNormCache& bn, BatchNormStats& stats, Matrix& out, int threads) {
  bn.x_hat = raw;
  batch_norm_train_in_place(bn.x_hat, bn.inv_std, stats, threads);
  out = bn.x_hat;
}

// The topic proportions of every document from the normalised heads and the noise.
void draw_theta(const LossOptions& options, const Minibatch& batch, std::size_t k, ForwardCache& cache) {
  const std::size_t b = batch.size();
  shape_buffer(cache.theta, b, k);
  shape_buffer(cache.theta_dropped, b, k);
  // The optional blocks are created on first use and then reused by later passes. Resetting those
  // that the current options do not need keeps terms of an earlier pass from being taken for
  // current ones.
  if (options.prior == PriorKind::Dirichlet) {
    if (!cache.weibull) cache.weibull.emplace();
    WeibullTerms& wb = *cache.weibull;
    for (Matrix* m : {&wb.shape, &wb.scale, &wb.log_neg_log, &wb.draw}) shape_buffer(*m, b, k);
    wb.draw_sum.assign(b, 0.0);
  } else {
    cache.weibull.reset();
  }
  if (options.prior == PriorKind::StickBreaking) {
    if (!cache.stick_fractions) cache.stick_fractions.emplace();
    shape_buffer(*cache.stick_fractions, b, k);
  } else {
    cache.stick_fractions.reset();
  }
  if (options.contrastive) {
    if (!cache.contrastive) cache.contrastive.emplace();
    ContrastiveTerms& ct = *cache.contrastive;
    shape_buffer(ct.det_theta, b, k);
    shape_buffer(ct.det_unnormalised, b, k);
    // Only the Dirichlet branch below writes these values, so they are cleared here for the other
    // priors.
    std::fill(ct.det_unnormalised.data.begin(), ct.det_unnormalised.data.end(), 0.0);
    ct.det_sum.assign(b, 0.0);
  } else {
    cache.contrastive.reset();
  }
  std::vector<double> z(k);
  for (std::size_t d = 0; d < b; ++d) {
    const auto mean = cache.mean.row(d), logvar = cache.logvar.row(d), theta = cache.theta.row(d);
    const double* noise = batch.noise.row(d).data();
    switch (options.prior) {
      case PriorKind::Laplace:
      case PriorKind::StickBreaking:
        // exp(0.5 logvar) is the standard deviation: with mean 0.2, logvar ln 4 and noise 1, z is
        // 0.2 + 2 * 1 = 2.2. The noise comes from outside, so z is a smooth function of mean and
        // logvar that gradients can pass through.
        for (std::size_t t = 0; t < k; ++t) z[t] = mean[t] + std::exp(0.5 * logvar[t]) * noise[t];
        if (options.prior == PriorKind::Laplace) {
          softmax_into(z, theta);
        } else {
          const StickBreaking sb = stick_breaking(z);
          std::copy(sb.weights.begin(), sb.weights.end(), theta.begin());
          std::copy(sb.fractions.begin(), sb.fractions.end(), cache.stick_fractions->row(d).begin());
        }
        break;
      // Independent Weibull draws are divided by their sum to give proportions. The sum stays
      // above zero: the scale is at least 1e-4, the shape at least 1 and the clamped noise term
      // about ln(1e-6) or more, so a draw is at least about 1e-10.
      case PriorKind::Dirichlet: {
        WeibullTerms& wb = *cache.weibull;
        double sum = 0.0;
        for (std::size_t t = 0; t < k; ++t) {
          const double lnl = weibull_log_neg_log(noise[t]);
          const WeibullTopic topic = weibull_topic(mean[t], logvar[t], lnl);
          wb.shape(d, t) = topic.shape;
          wb.scale(d, t) = topic.scale;
          wb.log_neg_log(d, t) = lnl;
          wb.draw(d, t) = topic.draw;
          sum += topic.draw;
        }
        wb.draw_sum[d] = sum;
        for (std::size_t t = 0; t < k; ++t) theta[t] = wb.draw(d, t) / sum;
        break;
      }
    }
    const double* mask = batch.theta_masks.row(d).data();
    // The masked proportions feed the decoder and are not rescaled to sum to 1. The unmasked theta
    // is kept because the contrastive term compares that one.
    for (std::size_t t = 0; t < k; ++t) cache.theta_dropped(d, t) = theta[t] * mask[t];
    if (!options.contrastive) continue;
    ContrastiveTerms& ct = *cache.contrastive;
    const auto det = ct.det_theta.row(d);
    // The noise-free partner of each draw uses the same transform with the noise taken out: z
    // becomes the mean, and a Weibull draw becomes its median, scale * (ln 2)^(1 / shape).
    switch (options.prior) {
      case PriorKind::Laplace: softmax_into(mean, det); break;
      case PriorKind::StickBreaking: {
        const StickBreaking sb = stick_breaking(mean);
        std::copy(sb.weights.begin(), sb.weights.end(), det.begin());
        break;
      }
      case PriorKind::Dirichlet: {
        double sum = 0.0;
        for (std::size_t t = 0; t < k; ++t) {
          ct.det_unnormalised(d, t) = weibull_topic(mean[t], logvar[t], kLnLn2).draw;
          sum += ct.det_unnormalised(d, t);
        }
        ct.det_sum[d] = sum;
        for (std::size_t t = 0; t < k; ++t) det[t] = ct.det_unnormalised(d, t) / sum;
        break;
      }
    }
  }
}

// Sums over the documents without dividing by their number; averaging is left to the caller. It
// runs last in the pass because it reads the word distributions as well as the heads and the
// draws.
double minibatch_loss(const LossOptions& options, const Minibatch& batch, std::span<const double> prior_mean,
                      std::span<const double> prior_var, std::span<const double> alpha, const ForwardCache& cache,
                      std::size_t k) {
  const std::size_t b = batch.size();
  double loss = 0.0;
  for (std::size_t d = 0; d < b; ++d) {
    const SparseDoc& bow = *batch.bows[d];
    const double* p = cache.word_dist.row(d).data();
    // The 1e-10 bounds the cost of a word with probability zero at about 23.03 per count. A word
    // seen 3 times with probability 0.5 adds 3 * 0.693 = 2.08.
    for (std::size_t t = 0; t < bow.ids.size(); ++t) loss -= bow.counts[t] * std::log(p[bow.ids[t]] + 1e-10);
    if (options.prior == PriorKind::Dirichlet) {
      const WeibullTerms& wb = *cache.weibull;
      for (std::size_t t = 0; t < k; ++t) loss += weibull_gamma_kl(alpha[t], wb.shape(d, t), wb.scale(d, t));
    } else {
      // Per-document means replace only the prior mean; the variance stays shared by all
      // documents.
      const double* m = batch.prior_means ? batch.prior_means->row(d).data() : prior_mean.data();
      loss += gaussian_kl(cache.mean.row(d), cache.logvar.row(d), m, prior_var);
    }
  }
  // A lone anchor has no negatives, so the term needs two documents. contrastive_loss returns a
  // mean, so its weight applies once per minibatch while the terms above grow with the number of
  // documents.
  if (options.contrastive && b >= 2)
    loss += options.contrastive_weight *
            contrastive_loss(cache.theta, cache.contrastive->det_theta, options.contrastive_temp);
  return loss;
}

}  // namespace

// Without the clamp, u = 0 or u = 1 would give an infinite logarithm. The result therefore stays
// between about -13.82 and 2.63, and noise 0 gives about -0.3665, the value of kLnLn2.
double weibull_log_neg_log(double noise) {
  double u = 0.5 * (1.0 + erf_abramowitz_stegun(noise / 1.4142135623730951));
  u = std::min(0.999999, std::max(1e-6, u));
  return std::log(-std::log(1.0 - u));
}

// With mean and logvar both 0, softplus gives 0.6931, so the shape is 1.6931 and the scale 0.6932;
// the median draw is then 0.6932 * exp(-0.3665 / 1.6931), about 0.558.
WeibullTopic weibull_topic(double mean, double logvar, double log_neg_log) {
  const double shape = softplus(mean) + 1.0, scale = softplus(logvar) + 1e-4;
  return WeibullTopic{shape, scale, scale * std::exp(log_neg_log / shape)};
}

// scale * exp(lnGamma(1 + 1 / shape)) is the mean of the Weibull. With alpha, shape and scale all
// 1 both distributions are the unit exponential, and the terms cancel: Euler's constant + 1 -
// Euler's constant - 1 = 0.
double weibull_gamma_kl(double alpha, double shape, double scale) {
  return ln_gamma_lanczos_neural(alpha) + std::log(shape) + kEulerGamma * alpha / shape - alpha * std::log(scale) +
         scale * std::exp(ln_gamma_lanczos_neural(1.0 + 1.0 / shape)) - kEulerGamma - 1.0;
}

// prior_mean is a bare pointer and must reach at least mean.size() values, as must prior_var,
// whose entries must be positive. The sum is zero when mean and variance match the prior; with
// variance 1 on both sides and means one apart, a topic adds 0.5.
double gaussian_kl(std::span<const double> mean, std::span<const double> logvar, const double* prior_mean,
                   std::span<const double> prior_var) {
  double kl = 0.0;
  for (std::size_t t = 0; t < mean.size(); ++t) {
    const double v = prior_var[t], diff = prior_mean[t] - mean[t], lv = logvar[t];
    kl += std::log(v) + diff * diff / v + std::exp(lv) / v - 1.0 - lv;
  }
  return 0.5 * kl;
}

LossOptions parse_neural_options(std::string_view prior, bool contrastive, double contrastive_weight,
                                 double contrastive_temp) {
  LossOptions o;
  if (prior == "laplace") {
    o.prior = PriorKind::Laplace;
  } else if (prior == "dirichlet") {
    o.prior = PriorKind::Dirichlet;
  } else if (prior == "stick_breaking") {
    o.prior = PriorKind::StickBreaking;
  } else {
    throw_value_error(
        fmt("prior must be \"laplace\", \"dirichlet\", or \"stick_breaking\", got {}", quote_escaped(prior)));
  }
  if (contrastive) {
    if (!(std::isfinite(contrastive_weight) && contrastive_weight >= 0.0))
      throw_value_error("contrastive_weight must be >= 0 and finite");
    if (!(std::isfinite(contrastive_temp) && contrastive_temp > 0.0))
      throw_value_error("contrastive_temp must be > 0 and finite");
  }
  // Weight and temperature are stored even when the term is off, and then unchecked. The loss
  // ignores them in that case, but comparing two LossOptions still sees them.
  o.contrastive_weight = contrastive_weight;
  o.contrastive_temp = contrastive_temp;
  o.contrastive = contrastive;
  return o;
}

void forward_batch(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                   std::span<const double> alpha, const LossOptions& options, const Minibatch& batch,
                   const ContentTerms* content, ForwardCache& cache, int num_threads) {
  const std::size_t b = batch.size(), h = w.hidden_size, k = w.num_topics, v = w.vocab_size;
  // Both checks come before any buffer is reshaped or read.
  check_batch_norm_rows(b);
  check_batch(w, batch, prior_mean, prior_var, alpha, content);
  const int threads = resolve_num_threads(num_threads);

  first_layer(w, batch, cache, threads);
  dense_layers(cache.input_act, {{w.hidden_weight, w.hidden_bias, cache.hidden_pre}}, threads);
  shape_buffer(cache.hidden_act, b, h);
  // The mask applies after softplus, so a dropped unit sends exactly 0 to both heads, while
  // hidden_pre keeps its unmasked value.
  for (std::size_t d = 0; d < b; ++d)
    for (std::size_t j = 0; j < h; ++j)
      cache.hidden_act(d, j) = softplus(cache.hidden_pre(d, j)) * batch.hidden_masks(d, j);
  dense_layers(cache.hidden_act,
               {{w.mean_weight, w.mean_bias, cache.mean_raw}, {w.logvar_weight, w.logvar_bias, cache.logvar_raw}},
               threads);
  normalise_head(cache.mean_raw, cache.mean_bn_cache, cache.mean_stats, cache.mean, threads);
  normalise_head(cache.logvar_raw, cache.logvar_bn_cache, cache.logvar_stats, cache.logvar, threads);

  draw_theta(options, batch, k, cache);

  // Decoder logits, built in the decoder's batch-norm cache and normalised there in place:
  // without content terms (added to the whole product), band by band of whole columns as the
  // product's tiles finish them.
  Matrix& logits = cache.decoder_bn_cache.x_hat;
  shape_buffer(logits, b, v);
  std::vector<double>& inv_std = cache.decoder_bn_cache.inv_std;
  // The statistics and inv_std need their full width before the product starts, because finished
  // column bands write into them.
  batch_norm_train_shape(logits, inv_std, cache.decoder_stats);
  TeamStep step;
  std::function<void(const TeamStep::Tile&)> normalise;
  // A column's mean and variance need all B rows, hence the WholeColumns setting below. With
  // content terms the callback stays empty, since statistics taken at this point would miss what
  // those terms add.
  if (!content)
    normalise = [&](const TeamStep::Tile& t) {
      batch_norm_train_columns(logits, inv_std, cache.decoder_stats, t.j0, t.j0 + t.cols);
    };
  step.product({Trans::No, Trans::No, b, v, k, 1.0, cache.theta_dropped.data.data(), std::max<std::size_t>(k, 1),
                w.topic_word_weight.data(), std::max<std::size_t>(v, 1), 0.0, logits.data.data(),
                std::max<std::size_t>(v, 1)},
               normalise, TeamStep::After::WholeColumns);
  step.run(threads);
  if (content) {
    add_content_terms(*content, cache.theta_dropped, logits, cache.content_scratch, threads);
    batch_norm_train_in_place(logits, inv_std, cache.decoder_stats, threads);
  }
  shape_buffer(cache.word_dist, b, v);
  team_for(b, 16 * v, [&](std::size_t d) { softmax_into(logits.row(d), cache.word_dist.row(d)); }, threads);

  cache.loss = minibatch_loss(options, batch, prior_mean, prior_var, alpha, cache, k);
}

double contrastive_loss(const Matrix& anchors, const Matrix& positives, double temperature) {
  const std::size_t b = anchors.rows, n = anchors.cols;
  ensure(positives.rows >= b && positives.cols >= n, "contrastive positives smaller than the anchors");
  auto norm = [n](const double* x) {
    double s = 0.0;
    for (std::size_t l = 0; l < n; ++l) s += x[l] * x[l];
    return std::sqrt(s);
  };
  auto cosine = [n](const double* x, double nx, const double* y, double ny) {
    double dot = 0.0;
    for (std::size_t l = 0; l < n; ++l) dot += x[l] * y[l];
    // The small constant makes the cosine with an all-zero row 0 instead of a division by zero.
    return dot / (nx * ny + 1e-12);
  };
  std::vector<double> na(b), np(b), s(b);
  for (std::size_t i = 0; i < b; ++i) {
    na[i] = norm(anchors.row(i).data());
    np[i] = norm(positives.row(i).data());
  }
  double total = 0.0;
  for (std::size_t i = 0; i < b; ++i) {
    const double* a = anchors.row(i).data();
    const double sii = cosine(a, na[i], positives.row(i).data(), np[i]) / temperature;
    double top = sii;
    // Negatives are the other noisy anchors, never the other documents' positives. s[i] is not set
    // here, and the summation below skips it too.
    for (std::size_t j = 0; j < b; ++j) {
      if (j == i) continue;
      s[j] = cosine(a, na[i], anchors.row(j).data(), na[j]) / temperature;
      if (s[j] > top) top = s[j];
    }
    // Subtracting the largest similarity makes the biggest exponential 1, so a small temperature
    // cannot overflow it, and the ratio is unchanged. For two anchors with cosines 1 (positive)
    // and 0 (negative) at temperature 0.5, sii = 2 and s = 0: the sum is 1 + exp(-2) = 1.135 and
    // the loss is ln 1.135, about 0.127.
    double sum = std::exp(sii - top);
    for (std::size_t j = 0; j < b; ++j)
      if (j != i) sum += std::exp(s[j] - top);
    total += -(sii - top - std::log(sum));
  }
  return total / static_cast<double>(b);
}

}  // namespace merova
