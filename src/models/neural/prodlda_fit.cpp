/*
 * Runs the ProdLDA-family fit, from checked settings to a trained network with the topic
 * proportions of its documents. fit_prodlda_network first bounds the tensor sizes and picks a
 * team, then builds the weights and hands run_minibatch_epochs a step that gathers documents, runs
 * the forward and backward passes and applies Adam. One random generator serves the initial
 * weights, the epoch runner and the per-batch noise, so the order of these calls is part of the
 * result. The step buffers and both batch norms live across all steps. Settings must come from
 * checked_prodlda_settings, since the fit reads the loss options parsed there.
 */
#include "models/neural/prodlda_fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <vector>

#include "core/base/checks.hpp"
#include "core/base/parallel.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/validate.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/inference.hpp"
#include "models/neural/network.hpp"

namespace merova {

// The order argument changes only which error is raised when several settings are bad: with a
// negative tolerance and alpha 0, First reports the tolerance and AfterAlpha reports alpha.
void check_network_settings(const NetworkSettings& s, double convergence_tol, ToleranceCheck order) {
  if (order == ToleranceCheck::First) check_finite_nonnegative("convergence_tol", convergence_tol);
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  if (!(std::isfinite(s.alpha) && s.alpha > 0.0)) throw_value_error("alpha must be > 0");
  if (order == ToleranceCheck::AfterAlpha) check_finite_nonnegative("convergence_tol", convergence_tol);
  // The range is written as a negated test so that NaN, which fails both comparisons, is refused
  // too.
  if (!(s.dropout >= 0.0 && s.dropout < 1.0)) throw_value_error("dropout must be in [0, 1)");
}

ProdldaSettings checked_prodlda_settings(ProdldaSettings s, ToleranceCheck order) {
  check_network_settings(s, s.convergence_tol, order);
  check_finite_positive("lr", s.lr);
  if (s.hidden_size == 0) throw_value_error("hidden_size must be >= 1");
  if (s.batch_size == 0) throw_value_error("batch_size must be >= 1");
  // The parse is stored in this by-value copy, so only the returned settings carry it; the
  // caller's own object stays unparsed.
  s.parse_loss();
  return s;
}

ProdldaSettings loaded_prodlda_settings(const ProdldaSettings& s, ToleranceCheck order) {
  return stored_settings_check([&] { return checked_prodlda_settings(s, order); }, kBareSettingsFault);
}

// A non-empty corpus keeps the fit's batch size above zero. A vocabulary of exactly num_topics
// words passes. The fit does not repeat these checks, so they belong before it.
void check_prodlda_corpus(const Corpus& corpus, std::uint64_t num_topics) {
  if (corpus.docs.empty()) throw_value_error("corpus contains no documents");
  if (corpus.vocabulary.size() < num_topics) throw_value_error("vocabulary must have at least num_topics words");
}

Matrix check_doc_embeddings(MatrixRead&& read, std::size_t n, std::size_t v, Progress* progress) {
  const std::size_t rows = read.matrix.rows;
  // The row count is compared before the entries are scanned, so a wrong matrix fails early. With
  // 300 documents and 5000 words, 5000 rows bring the hint about word embeddings, while 299 rows
  // give the plain message.
  if (rows != n)
    throw_value_error(fmt("doc_embeddings has {} rows but corpus has {} documents{}", rows, n,
                          rows == v ? " (this equals the vocabulary size -- did you pass WORD embeddings? "
                                      "CombinedTM and ZeroShotTM take document/sentence embeddings, one row "
                                      "per document, not the word embeddings ETM/EmbeddingLDA use)"
                                    : ""));
  check_finite_read("doc_embeddings", read, progress);
  if (read.ragged) throw_value_error("doc_embeddings rows must all have the same length");
  // The parameter has a name and is therefore an lvalue here; without the move the whole matrix
  // would be copied.
  return std::move(read.matrix);
}

void check_network_size(std::size_t v, std::size_t e, std::size_t h, std::size_t k, std::size_t batch,
                        EncoderKind kind) {
  // The adapted layout takes two vocabulary-wide inputs, the others are counted as words plus
  // embedding columns. For v = 5000 and e = 384 that is 10000 against 5384.
  const std::size_t width = kind == EncoderKind::BowAdaptedEmbedding ? checked_size("the network's input", {v, 2})
                                                                      : checked_size("the network's input", {v + e});
  checked_size("the network's input layer", {h, width});
  checked_size("the network's hidden layer", {h, h});
  checked_size("the network's heads", {k, h, 2});
  checked_size("the network's decoder", {k, v});
  checked_size("the network's adapter", {v, e});
  checked_size("a minibatch's word distributions", {batch, v});
  // Weights alone beyond physical memory cannot be trained: a MemoryError naming the argument
  // before anything is allocated, rather than an allocation the system kills once touched.
  MemoryPlan plan;
  plan.add("hidden_size", {h, width}, sizeof(double))
      .add("hidden_size", {h, h}, sizeof(double))
      .add("num_topics", {k, h, 2}, sizeof(double))
      .add("num_topics", {k, v}, sizeof(double))
      .add("batch_size", {batch, v}, sizeof(double));
  // The v by e adapter counts towards memory only for the layout that has one, although its size
  // is checked above for each kind.
  if (kind == EncoderKind::BowAdaptedEmbedding) plan.add("doc_embeddings", {v, e}, sizeof(double));
  plan.check();
}

// Estimates the work of one minibatch and lets thread_request weigh it against kMinStepTeamWork.
// With v = 2000, e = 0, h = 100, k = 20 and 50 tokens per document, one document costs 100 * 150 +
// 4000 + 120000 = 139000, and a batch of 200 costs 27.8 million.
int neural_fit_threads(int requested, std::span<const std::vector<std::uint32_t>> docs, std::size_t v, std::size_t e,
                       std::size_t h, std::size_t k, std::size_t batch, EncoderKind kind) {
  if (requested != 0) return requested;
  double tokens = 0.0;
  for (const auto& doc : docs) tokens += static_cast<double>(doc.size());
  const double vv = static_cast<double>(v);
  // A document cannot hold more distinct words than the vocabulary, hence the cap at v; the
  // divisor of at least 1 covers an empty list.
  const double per_doc_bag = std::min(vv, tokens / std::max<double>(1.0, static_cast<double>(docs.size())));
  const double dense_inputs = kind == EncoderKind::BowAdaptedEmbedding ? vv * (1.0 + static_cast<double>(e))
                                                                       : static_cast<double>(e);
  const double hh = static_cast<double>(h), kk = static_cast<double>(k);
  const double per_doc = hh * (per_doc_bag + dense_inputs + hh) + 2.0 * kk * hh + 3.0 * kk * vv;
  return thread_request(0, per_doc * static_cast<double>(batch), kMinStepTeamWork);
}

NetworkStepBuffers network_step_buffers(const Weights& w) {
  NetworkStepBuffers b;
  b.grads = zero_grads_like(w);
  return b;
}

// The order matters: the draws fill the batch that the forward pass reads, and the backward pass
// reads the cache that the forward pass filled with the same weights. The ids must not be empty,
// as the loss and the gradient are divided by their count. The weights are left unchanged.
double network_minibatch_gradient(const Weights& w, BatchNorm& mean_norm, BatchNorm& logvar_norm,
                                  const TrainingBags& bags, std::span<const std::size_t> ids, const Matrix* extra,
                                  const LaplacePrior& prior, std::span<const double> alpha, const LossOptions& loss,
                                  double keep, ChaCha8& rng, NetworkStepBuffers& b, int threads) {
  const double n = static_cast<double>(ids.size());
  gather_minibatch(bags, ids, extra, w.num_topics, w.hidden_size, b.batch);
  draw_noise_and_masks(rng, keep, b.batch);
  forward_batch(w, prior.means, prior.variances, alpha, loss, b.batch, nullptr, b.cache, threads);
  update_running(mean_norm, b.cache.mean_stats);
  update_running(logvar_norm, b.cache.logvar_stats);
  BackwardExtras mean;
  // The cached loss is a sum over the batch, so the gradient is scaled to match the returned mean:
  // 0.005 for 200 documents.
  mean.mean_scale = 1.0 / n;  // the pass zeroes the gradient first
  backward_batch(w, prior.means, prior.variances, alpha, loss, b.batch, b.cache, b.grads, mean, b.ws, threads);
  return b.cache.loss / n;
}

TrainedNetwork fit_prodlda_network(const Corpus& corpus, const Matrix& extra, EncoderKind kind,
                                 const ProdldaSettings& s, const NeuralFitOptions& o, Progress& progress) {
  const LossOptions& loss = s.loss;
  const std::size_t d = corpus.docs.size(), v = corpus.vocabulary.size();
  const std::size_t k = s.num_topics, h = s.hidden_size, e = extra.cols;
  // Batches pick bags and extra rows by the same document ids, so both must have one entry per
  // document.
  ensure(extra.rows == d, "one extra row per training document");
  ensure(kind != EncoderKind::Bow || e == 0, "a bag-of-words network reads no extra input");
  // The largest batch that can occur, used for sizing and the team: batch_size 1 counts as 2, and
  // 200 over a corpus of 50 documents counts as 50.
  const std::size_t batch_docs = std::min<std::uint64_t>(std::max<std::uint64_t>(s.batch_size, 2), d);
  check_network_size(v, e, h, k, batch_docs, kind);
  const int threads = neural_fit_threads(o.num_threads, corpus.docs, v, e, h, k, batch_docs, kind);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);

  const TrainingBags bags = build_training_bags(corpus.docs, &progress);
  const std::vector<double> alpha(k, s.alpha);
  const LaplacePrior prior = laplace_prior(alpha);

  TrainedNetwork m;
  m.prior = loss.prior;
  m.weights = build_weights(v, e, h, k, kind, rng);
  m.mean_norm = init_batch_norm(k);
  // The training step dereferences this optional, so it must be set before the first batch.
  m.logvar_norm = init_batch_norm(k);
  // The decoder's running statistics are never read (inference uses the raw decoder
  // weights), so the decoder layer keeps none.
  AdamState adam = init_adam_state(m.weights, s.lr, 0.99);
  // Batch normalisation needs a spread across documents, which a single one cannot give, so the
  // batch is at least 2. Unlike batch_docs, this value is not capped at the corpus size.
  const std::size_t b = std::max<std::uint64_t>(s.batch_size, 2);
  const double keep = keep_probability(s.dropout);

  NetworkStepBuffers step = network_step_buffers(m.weights);
  const Matrix* extra_rows = e > 0 ? &extra : nullptr;

  run_minibatch_epochs(d, network_epochs(o.epochs, o.convergence_tol, b, network_pass_work(v, e, h, k)), rng, progress,
                       network_epoch_trace(m), [&](std::span<const std::size_t> ids) {
    const double batch_loss = network_minibatch_gradient(m.weights, m.mean_norm, *m.logvar_norm, bags, ids, extra_rows,
                                                         prior, alpha, loss, keep, rng, step, threads);
    // The returned loss was measured before this update, so it belongs to the weights the batch
    // started with.
    adam_step(adam, m.weights, step.grads, threads);
    return batch_loss;
  });
  // Runs after the last update, so the proportions come from the final weights and running
  // statistics. It takes the caller's own thread setting, as `threads` was chosen from the work of
  // one minibatch.
  m.doc_topic = infer_doc_topic(m, corpus.docs, extra_rows ? extra : Matrix(d, 0), progress, o.num_threads);
  return m;
}

}  // namespace merova
