/*
 * Checks InfoCTM's settings and corpora, then trains two networks in lockstep, coupled only
 * through a loss on their decoders. For each pair of minibatches both networks first compute their
 * own gradients, the alignment loss in both directions is added to the decoder gradients, and only
 * then are the weights updated. One random generator serves initialisation, shuffling and the
 * training steps of both networks, so the order of these calls is part of what a seed reproduces.
 * At the end each network is moved into a TrainedNetwork that carries the joint history and its
 * own document proportions.
 */
#include "models/infoctm/infoctm_fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/epochs.hpp"
#include "models/neural/inference.hpp"
#include "models/neural/network.hpp"
#include "models/neural/prodlda_fit.hpp"

namespace merova {

void check_infoctm_settings(const InfoctmSettings& s) {
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  // The negated range also rejects NaN, which fails both comparisons.
  if (!(s.dropout >= 0.0 && s.dropout < 1.0)) throw_value_error("dropout must be in [0, 1)");
  if (!(std::isfinite(s.mi_temperature) && s.mi_temperature > 0.0)) throw_value_error("mi_temperature must be > 0");
  check_finite_positive("mi_weight", s.mi_weight);
  check_finite_positive("lr", s.lr);
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  if (s.hidden_size == 0) throw_value_error("hidden_size must be >= 1");
  // Any finite value is accepted: a threshold well above 1 exceeds every cosine and leaves just
  // the dictionary links, while one at or below 0 also lets zero vectors pass links on.
  check_finite("pos_threshold", s.pos_threshold);
}

// fit_info_ctm merely asserts these conditions, so this has to run first for a bad corpus to be
// reported as a ValueError.
void check_infoctm_corpora(const Corpus& a, const Corpus& b, std::uint64_t num_topics) {
  if (a.docs.empty() || b.docs.empty()) throw_value_error("both corpora must contain documents");
  if (a.vocabulary.size() < num_topics || b.vocabulary.size() < num_topics)
    throw_value_error("each vocabulary must have at least num_topics words");
}

namespace {

// One language's network during training, with its per-fit bags and working buffers.
struct InfoctmNetwork {
  // Borrowed, not owned: the corpus must outlive training, because language_model reads its
  // documents again for the final inference.
  const Corpus* corpus = nullptr;
  TrainingBags bags;
  TrainedNetwork model;  // weights, mean-head norm; the rest is filled at the end
  // Needed by the training steps only; language_model hands out a result without it.
  BatchNorm logvar_norm;
  AdamState adam;
  // Holds the gradients between train_step, which computes them, and adam_step, with the alignment
  // term added in between.
  NetworkStepBuffers step;
  std::vector<std::size_t> order;
};

// Also charges the network's weights, their gradients and Adam's two moments (four copies of
// its layers) to `plan`, so that a size the machine cannot hold fails before any is allocated.
void check_network_size(std::size_t v, std::size_t h, std::size_t k, std::size_t batch, MemoryPlan& plan) {
  checked_size("the network's input layer", {h, v});
  checked_size("the network's hidden layer", {h, h});
  checked_size("the network's decoder", {k, v});
  checked_size("a minibatch's word distributions", {batch, v});
  plan.add("hidden_size", {h, v}, 4 * sizeof(double));
  plan.add("hidden_size", {h, h}, 4 * sizeof(double));
  plan.add("num_topics", {k, v}, 4 * sizeof(double));
}

void build_network(InfoctmNetwork& n, const Corpus& corpus, const InfoctmSettings& s, ChaCha8& rng,
                   Progress& progress) {
  const std::size_t v = corpus.vocabulary.size(), k = s.num_topics, h = s.hidden_size;
  n.corpus = &corpus;
  n.bags = build_training_bags(corpus.docs, &progress);
  n.model.prior = PriorKind::Laplace;
  // Draws from the shared generator, so building network b before a would change both
  // initialisations.
  n.model.weights = build_weights(v, 0, h, k, EncoderKind::Bow, rng);
  n.model.mean_norm = init_batch_norm(k);
  n.logvar_norm = init_batch_norm(k);
  n.adam = init_adam_state(n.model.weights, s.lr, 0.9);
  n.step = network_step_buffers(n.model.weights);
  n.order.resize(corpus.docs.size());
}

// One network's minibatch step: draws, forward pass, running statistics and the mean
// gradient of the batch loss into n.step.grads; returns the mean batch loss. The decoder's
// running statistics are never read (inference uses the raw decoder), so the decoder layer
// keeps none.
double train_step(InfoctmNetwork& n, std::span<const std::size_t> ids, double keep, const LaplacePrior& prior,
                  std::span<const double> alpha, ChaCha8& rng, int threads) {
  const LossOptions loss;  // laplace, no contrastive term
  return network_minibatch_gradient(n.model.weights, n.model.mean_norm, n.logvar_norm, n.bags, ids, nullptr, prior,
                                    alpha, loss, keep, rng, n.step, threads);
}

// Adds w times the column-gradient accumulator (V x K) into the decoder gradient (K x V).
void add_alignment_gradient(std::vector<double>& decoder_grad, std::span<const double> acc, double w, std::size_t k,
                            std::size_t v) {
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t j = 0; j < v; ++j) decoder_grad[t * v + j] += w * acc[j * k + t];
}

// Empties `n` by moving its weights out, so it can run once per network and only after the last
// epoch. Both languages receive the same joint bound history, since no separate bound is recorded
// for either.
TrainedNetwork language_model(InfoctmNetwork& n, const InfoctmModel& m, int threads, Progress& progress) {
  TrainedNetwork out = std::move(n.model);
  out.bound_history = m.bound_history;
  // With zero epochs there is no last bound, and NaN marks that.
  out.bound = m.bound_history.empty() ? std::nan("") : m.bound_history.back();
  out.converged = m.converged;
  out.epochs_run = m.epochs;
  out.logvar_norm.reset();
  // Comes after the move because inference works on the final weights and mean-head statistics now
  // held by `out`.
  out.doc_topic = infer_doc_topic_bow(out, n.corpus->docs, progress, threads);
  return out;
}

}  // namespace

InfoctmModel fit_info_ctm(const Corpus& a, const Corpus& b, const WordPairs& dictionary, const Rows* embeddings_a,
                          const Rows* embeddings_b, const InfoctmSettings& s, const InfoctmFitOptions& o,
                          Progress& progress) {
  const std::size_t k = s.num_topics;
  ensure(k >= 2 && a.vocabulary.size() >= k && b.vocabulary.size() >= k && !a.docs.empty() && !b.docs.empty(),
         "InfoCTM corpora checked by the caller");
  const std::size_t batch = o.batch_size >= 3 ? o.batch_size : 2;
  // Both networks are charged to one plan before the check, so their memory is judged together and
  // not one at a time.
  MemoryPlan plan;
  check_network_size(a.vocabulary.size(), s.hidden_size, k, std::min(batch, a.docs.size()), plan);
  check_network_size(b.vocabulary.size(), s.hidden_size, k, std::min(batch, b.docs.size()), plan);
  plan.check();
  const int threads = o.num_threads;

  const std::vector<double> alpha(k, 1.0);
  const LaplacePrior prior = laplace_prior(alpha);
  const LinkRows mask = build_link_mask(a.vocabulary, b.vocabulary, dictionary);
  const WordLinks ab = link_words_by_embedding(mask, embeddings_a, s.pos_threshold, threads);
  // This is not simply the transpose of `ab`: there links spread between similar words of a, here
  // between similar words of b, and the two expansions can differ.
  const WordLinks ba = link_words_by_embedding(transpose_links(mask), embeddings_b, s.pos_threshold, threads);
  // Dividing by the number of positives keeps the alignment strength independent of dictionary
  // size: a weight of 30 with 200 + 100 positives gives 0.1. The floor of 1 avoids dividing by
  // zero when no words are linked, where both alignment losses are 0 anyway.
  const double w = s.mi_weight / std::max(ab.num_positives + ba.num_positives, 1.0);

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(s.seed);
  InfoctmNetwork na, nb;
  build_network(na, a, s, rng, progress);
  build_network(nb, b, s, rng, progress);
  const double keep = keep_probability(s.dropout);
  const std::size_t va = a.vocabulary.size(), vb = b.vocabulary.size();
  std::vector<double> acc_a(va * k), acc_b(vb * k);

  InfoctmModel m;
  m.num_topics = k;
  // A run pairs two minibatches, one per language, and the alignment term over both vocabularies.
  const std::uint64_t run_work = saturating_mul(batch, network_pass_work(va, 0, s.hidden_size, k) +
                                                           network_pass_work(vb, 0, s.hidden_size, k)) +
                                 saturating_mul(k * k, va + vb);
  run_epochs(o.epochs, s.convergence_tol, EpochPolls::EpochAndBudget, progress,
             {m.bound_history, m.epochs, m.converged}, [&](PollBudget& polls) {
    for (InfoctmNetwork* n : {&na, &nb}) {
      // Restarting from the identity makes an epoch's order depend on the generator alone and not
      // on the previous epoch's permutation.
      std::iota(n->order.begin(), n->order.end(), std::size_t{0});
      shuffle_in_place(n->order, rng);
    }
    const std::size_t da = a.docs.size(), db = b.docs.size();
    // The smaller corpus sets the epoch length. With 1000 and 300 documents and batches of 128
    // there are min(8, 3) = 3 runs, so a uses 384 of its documents; the next shuffle brings in
    // others. In the third run b has just 300 - 256 = 44 left.
    const std::size_t runs = std::min((da + batch - 1) / batch, (db + batch - 1) / batch);
    double epoch_sum = 0.0;
    std::uint64_t pairs = 0;
    for (std::size_t t = 0; t < runs; ++t) {
      const std::size_t start = t * batch;
      const std::size_t ra = std::min(batch, da - start), rb = std::min(batch, db - start);
      // Skipped pairs are not counted in `pairs`, so they do not dilute the epoch mean.
      if (ra < 2 || rb < 2) continue;  // batch normalisation needs two documents
      polls.spend(run_work);
      const double la = train_step(na, std::span(na.order).subspan(start, ra), keep, prior, alpha, rng, threads);
      const double lb = train_step(nb, std::span(nb.order).subspan(start, rb), keep, prior, alpha, rng, threads);
      // Normalised once after both steps and before any update, so the two alignment directions
      // see the same decoders.
      const NormalisedColumns ca = normalise_columns(na.model.weights.topic_word_weight, k, va);
      const NormalisedColumns cb = normalise_columns(nb.model.weights.topic_word_weight, k, vb);
      // The loss adds into these buffers, so leftovers from the previous run would leak into this
      // gradient.
      std::fill(acc_a.begin(), acc_a.end(), 0.0);
      std::fill(acc_b.begin(), acc_b.end(), 0.0);
      const double lab = topic_alignment_mi_loss(ca, cb, ab, s.mi_temperature, acc_a, acc_b, threads);
      // Roles and accumulators are swapped together, so each buffer collects its language's
      // gradient both as the anchoring side and as the side being scored.
      const double lba = topic_alignment_mi_loss(cb, ca, ba, s.mi_temperature, acc_b, acc_a, threads);
      add_alignment_gradient(na.step.grads.topic_word_weight, acc_a, w, k, va);
      add_alignment_gradient(nb.step.grads.topic_word_weight, acc_b, w, k, vb);
      adam_step(na.adam, na.model.weights, na.step.grads, threads);
      adam_step(nb.adam, nb.model.weights, nb.step.grads, threads);
      epoch_sum += 0.5 * (la + lb) + w * (lab + lba);
      ++pairs;
    }
    // Negated so that a higher bound is better. If each pair was skipped, the divisor of 1 gives a
    // zero bound instead of 0 / 0.
    return -epoch_sum / static_cast<double>(std::max<std::uint64_t>(pairs, 1));
  });
  m.net_a = language_model(na, m, threads, progress);
  m.net_b = language_model(nb, m, threads, progress);
  return m;
}

}  // namespace merova
