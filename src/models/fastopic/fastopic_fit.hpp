// FASTopic training: from frozen document embeddings it learns K topic points and V word
// points in the same space, plus the logits of the topic and word marginals, and reads the
// document-topic proportions and the topic-word matrix off two entropic transport plans
// (documents to topics, topics to words). The loss is the bag-of-words reconstruction plus
// both plans' transport costs; gradients run exactly through every Sinkhorn iteration, and
// Adam updates the four tensors once per epoch.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"

namespace merova {

struct FastopicOptions {
  std::uint64_t num_topics = 0;
  std::uint64_t iters = 200;
  double lr = 0.002;
  double dt_alpha = 3.0;
  double tw_alpha = 2.0;
  double theta_temp = 1.0;
  double convergence_tol = 1e-6;  // relative loss change between epochs; 0 disables the stop
  std::uint64_t sinkhorn_iters = 5000;
  double sinkhorn_tol = 0.005;
  std::int64_t num_threads = 0;  // team of the inner loops; the bits do not depend on it
};

// K and V are topic_word's rows and columns.
struct FastopicFit {
  Matrix topic_word;            // K x V, rows sum to 1
  Matrix doc_topic;             // n x K, from fastopic_doc_topic on the training rows
  Matrix topic_embeddings;      // K x E
  Matrix word_embeddings;       // V x E
  Matrix train_doc_embeddings;  // n x E, a copy of the input
  std::vector<double> loss_history;
  bool converged = false;  // the convergence_tol stop ended the fit
  std::uint64_t epochs_run = 0;
  double theta_temp = 1.0;
  bool operator==(const FastopicFit&) const = default;
};

// K rows of `width` values: each value a standard normal (Box-Muller, cosine branch, two
// outputs per candidate) kept when |z| <= 2, else drawn again; each row then divided by
// max(its norm, 1e-12).
Matrix fastopic_init_embeddings(std::size_t rows, std::size_t width, ChaCha8& rng);

// Trains on `docs` (word ids < vocab_size) with one embedding row per document. The bindings
// guarantee K >= 2, V >= K, n >= 1 documents, the positive settings finite and > 0 and the
// tolerances finite and >= 0. Per epoch: progress.poll(), the plans and gradients, the Adam
// step, then progress.report(e, iters, {"ll": -loss}); the early stop reports (e, e) once more.
// A report or poll that throws stops the fit and nothing is returned.
FastopicFit fit_fastopic(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& doc_embeddings,
                         std::uint64_t vocab_size, const FastopicOptions& options, Progress& progress,
                         ChaCha8& rng);

// Topic proportions of query rows: softmax over k of -|t_k - y|^2 / tau - z_k, where z_k is the
// log-sum-exp over the training rows of -|t_k - x_j|^2 / tau. One row of K per query row.
// Polls `progress` from the calling thread as it goes (a stop throws out).
Matrix fastopic_doc_topic(const FastopicFit& fit, const Matrix& rows, Progress& progress, std::int64_t num_threads = 0);

}  // namespace merova
