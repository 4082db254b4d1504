// Variational EM of the structural topic and sentiment-discourse model. Each iteration runs
// the per-document Laplace E-step in parallel (one record per non-empty document, merged in
// document order on the calling thread; a document without words takes its prior mean and
// Sigma as its posterior), reports (i, iters, {"ll": bound}), tests the relative change of
// the bound (the iteration it stops at reports (i, i, {"ll": bound}) alone), then the M-steps: the prior mean (regression on the design, or a common mean),
// the full prior covariance Sigma, and the word deviations kappa (every M-step, whatever the
// number of seed levels; with cran damping each estimate is averaged with the previous one,
// zeros before the first). Results depend only on the inputs, the generator and nothing of the
// team size. A stop (the reporter's or Ctrl-C through Progress::poll) throws out of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/sts/sts_doc.hpp"
#include "models/sts/sts_kappa.hpp"

namespace merova {

struct StsFitOptions {
  std::size_t num_topics = 0;  // K >= 2
  std::size_t num_words = 0;   // V; every word id is below it
  std::uint64_t iters = 30;
  double tolerance = 1e-5;     // relative-bound tolerance; <= 0 disables early stopping
  std::optional<Matrix> design;  // D x F, intercept column first
  std::vector<double> seeds;     // D finite sentiment seeds
  KappaEstimator kappa;
  bool init_spectral = true;
  bool keep_eta_cov = true;
  bool cran_damping = false;
  std::size_t spectral_projection_threshold = 10000;
  int num_threads = 0;  // team size of the parallel loops (0: the default)
};

// The STS model's state record holds it as its fit, so the arrays a model file keeps as they
// are held are in its stored forms already.
struct StsFitResult {
  Matrix eta_mean;                  // D x L
  Matrix eta_cov;                   // D x L*L with keep_eta_cov, else empty
  std::vector<double> sigma;        // L x L after the last M-step
  std::vector<double> sigma_estep;  // the Sigma the last E-step used
  Matrix kappa_topic, kappa_sentiment;              // K x V after the last M-step
  Matrix kappa_topic_estep, kappa_sentiment_estep;  // those the last E-step used
  std::vector<double> background;   // V: ln((1 + n_w) / (V + N))
  std::vector<double> bound_history;
  double last_bound = std::numeric_limits<double>::quiet_NaN();  // the last of bound_history
  std::optional<std::string> initialization;  // "spectral", "random-fallback" or "random" (absent
                                              // only in a model file older than the field)
  std::optional<Matrix> gamma;  // F x L with a design
  std::size_t num_topics = 0, num_words = 0;
  std::uint64_t iterations = 0;     // E-steps run
  bool converged = false;
};

StsFitResult fit_sts(std::span<const std::vector<std::uint32_t>> documents, const StsFitOptions& options,
                     ChaCha8& rng, Progress& progress);

// theta of every row: exp_with_reference of its first K-1 components, normalised (D x K).
Matrix sts_doc_topic_rows(const Matrix& eta_mean, std::size_t num_topics);
// The last K components of every row (D x K).
Matrix sts_sentiment_rows(const Matrix& eta_mean, std::size_t num_topics);

}  // namespace merova

namespace merova {

// Topic proportions of new documents (n x K) under the final globals: Sigma^-1 from
// spd_inverse_logdet, zero prior mean, each document from eta = 0; documents without words
// keep 1/K. Documents run in parallel, each row written at its index; the calling thread
// polls `progress` between them (a stop throws out).
Matrix sts_transform_docs(std::span<const SparseDoc> docs, const StsContent& content, std::span<const double> sigma,
                          Progress& progress, int num_threads = 0);
// The Laplace covariance (L x L) of every document at its stored mean (D x L*L), in parallel,
// polling as sts_transform_docs.
Matrix sts_recompute_eta_cov(std::span<const SparseDoc> docs, const Matrix& eta_mean, const StsContent& content,
                             std::span<const double> sigma, Progress& progress, int num_threads = 0);

}  // namespace merova
