// The fit driver of the sparse collapsed-Gibbs sampler: batches of sweeps with thinned theta
// draws, Dirichlet prior re-estimation, a log-likelihood trace with early stopping and progress
// reports, then a sampling phase whose snapshots are averaged into the estimates.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

struct SparseFitParams {
  Corpus corpus;
  TopicModel model;                          // initialised (init_topic_model_random / _spectral)
  MultiplicativePcg128 generator{1};         // as the initialisation left it
  std::uint64_t num_threads = 1;             // document blocks; < 2 runs serially
  std::uint64_t turbo_merge_every = 1;       // sweeps per parallel batch (>= 1)
  std::uint64_t seed = 13;                   // seeds the block generators
  std::uint64_t iters = 1000;
  std::uint64_t theta_interval = 0;          // 0 = no theta draws (theta_interval_for)
  std::uint64_t num_theta_draws = 0;         // draws retained
  std::uint64_t optimize_interval = 0;       // 0 = never re-estimate the priors
  std::uint64_t burn_in = 200;
  bool use_symmetric_alpha = false;
  double convergence_tol = 0.0;              // 0 = trace only, no early stop
  std::uint64_t check_every = 10;            // 0 = no trace
  std::uint64_t progress_interval = 0;       // 0 = no progress reports (pass 0 without a reporter)
  double token_total = 1.0;                  // max(1, tokens), divides the reported "ll"
  std::uint64_t num_samples = 1;
  std::uint64_t sample_interval = 0;
};

struct SparseFitResult {
  Matrix topic_word;  // K x V, averaged (n_wk + beta) / (n_k + beta_sum)
  Matrix doc_topic;   // D x K, averaged (n_dk + alpha_k) / (N_d + alpha_sum)
  std::vector<ThetaDraw> theta_draws;  // oldest first
  std::vector<TracePoint> trace;
  bool converged = false;
  TopicModel model;  // terminal state
  Corpus corpus;
};

// The checks every sparse Gibbs driver starts with: the model was initialised for the
// documents (K >= 1), and the estimates and the retained draws can be allocated.
void check_sparse_fit_start(const TopicModel& m, std::size_t num_docs, std::uint64_t iters,
                            std::uint64_t theta_interval, std::uint64_t num_theta_draws);

// The sampling phase every sparse Gibbs driver ends with: num_samples times `sweeps()` (its
// sample_interval sweeps), then one snapshot that adds the topic-word estimate to
// `topic_word` (K x V) and calls doc_rows(add) with add(d, k, x) adding to `doc_topic`
// (D x K); both sums are then divided by max(num_samples, 1). The estimates are allocated
// after the first sample's sweeps, and `release()` runs once no sweep is left (before the last
// snapshot), so memory that only the sweeps need is handed back before the estimates are
// built: a fit whose sampling phase is a single snapshot never holds both.
template <class Sweeps, class Release, class DocRows>
void average_samples(const TopicModel& m, std::size_t num_docs, std::uint64_t num_samples, Sweeps&& sweeps,
                     Release&& release, DocRows&& doc_rows, Matrix& topic_word, Matrix& doc_topic) {
  const auto allocate = [&] {
    topic_word = Matrix(m.num_topics, m.num_words);
    doc_topic = Matrix(num_docs, m.num_topics);
  };
  for (std::uint64_t s = 0; s < num_samples; ++s) {
    sweeps();
    if (s + 1 == num_samples) release();
    if (s == 0) allocate();
    accumulate_phi_sample(m, topic_word, PhiLayout::TopicMajor);
    doc_rows([&](std::size_t d, std::size_t t, double x) { doc_topic(d, t) += x; });
  }
  if (num_samples == 0) {
    release();
    allocate();
  }
  const double scale = static_cast<double>(num_samples > 0 ? num_samples : 1);
  for (double& x : topic_word.data) x /= scale;
  for (double& x : doc_topic.data) x /= scale;
}

// Runs the fit. `progress.poll()` before every batch of sweeps (both phases) and
// `progress.report(sweeps, iters, {{"ll", LL / token_total}})` may throw to stop: the exception
// propagates and nothing of the params survives (the caller keeps its own state).
SparseFitResult fit_lda_sparse(SparseFitParams params, Progress& progress);
// The same fit over documents held elsewhere: `params.corpus` is not read (the result hands it
// back as it was given, usually empty), so a caller that keeps its corpus need not copy it.
SparseFitResult fit_lda_sparse(std::span<const DocIds> docs, SparseFitParams params, Progress& progress);

// The document-topic proportions (n_dk + alpha_k) / (N_d + alpha_sum) of a model as a draw,
// formed on up to `num_threads` threads.
ThetaDraw theta_draw_from_model(const TopicModel& m, std::span<const DocIds> docs, std::int64_t num_threads = 1);

}  // namespace merova
