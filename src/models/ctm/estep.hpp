// The per-document E-step of the logistic-normal engines: the mode lambda of a document's
// posterior over eta by L-BFGS from a warm start, then the Laplace step there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/ctm/logistic_normal.hpp"

namespace merova {

// One document's E-step result.
struct DocEtaPosterior {
  std::uint64_t index = 0;     // position within the slice handed to estep_docs_ctm
  std::vector<double> lambda;  // K-1: the posterior mode
  std::vector<double> nu;      // (K-1)^2 row-major
  Matrix phi;                  // K x n expected counts, columns in SparseDoc order
  double bound = 0.0;
};

// Read-only engine state of one E-step.
struct EstepInputs {
  std::size_t num_topics = 0;
  // Prior mean: X_d gamma when both are given, else `mu` for every document.
  const Matrix* design = nullptr;  // D x P
  const Matrix* gamma = nullptr;   // P x (K-1)
  std::span<const double> mu;
  // Topic-word rows: those of the document's group when groups are given, else `topic_word`.
  TopicRows topic_word;
  const Array3* topic_word_by_group = nullptr;  // G x K x V
  std::span<const std::uint64_t> group_of_doc;
  const Matrix* eta_mean = nullptr;  // D x (K-1), the warm starts
  std::span<const double> sigma_inv;
  double half_log_det = 0.0;
  bool diagonal = false;
  int num_threads = 0;  // team size of the parallel loop (0: the default)

  std::vector<double> prior_mean(std::size_t d) const;
  TopicRows rows_of(std::size_t d) const;
};

// One document from `start`: lambda by L-BFGS (40 iterations, tolerances 1e-5), then the
// Laplace step. `ws` is the caller's scratch (one per thread).
DocEtaPosterior estep_doc_ctm(EtaWorkspace& ws, const SparseDoc& doc, TopicRows rows, std::span<const double> mu_d,
                              std::span<const double> sigma_inv, double half_log_det, bool diagonal,
                              std::vector<double> start);

// The documents [chunk_start, chunk_start + |chunk|) in parallel; one record per document with
// at least one word, in document order, independent of the number of threads. The documents
// poll `progress`, when given, as they go.
std::vector<DocEtaPosterior> estep_docs_ctm(std::span<const SparseDoc> chunk, std::size_t chunk_start,
                                            const EstepInputs& in, Progress* progress = nullptr);

// Merging a chunk of E-step results into the M-step's statistics. Every sum runs over the
// documents in order on one thread; the team splits the outputs only (rows of nu_sum, topic
// rows of the counts), so results do not depend on its size.

// nu_sum ((K-1)^2) += each nu of `nu` in order; in diagonal form only the diagonal.
void add_covariances(std::span<const std::span<const double>> nu, std::size_t k1, bool diagonal,
                     std::span<double> nu_sum, int num_threads);

// For every record that is not null, its expected counts phi (K x n, columns the distinct
// words of docs[i]) added to the statistics rows t * num_groups + groups[i] (one row of V per
// topic and group), records in order.
void add_expected_counts(Matrix& stats, std::span<const DocEtaPosterior* const> records,
                         std::span<const SparseDoc> docs, std::span<const std::size_t> groups,
                         std::size_t num_groups, std::size_t num_topics, int num_threads);

// sigma[i][j] = (sum over the rows r of `residual` of r_i r_j + nu_sum[i][j]) / count, the
// residual rows summed in order; then, when shrink > 0, every off-diagonal entry times
// (1 - shrink).
void covariance_from_residuals(const Matrix& residual, std::span<const double> nu_sum, double count, double shrink,
                               std::span<double> sigma, int num_threads);

// Refuses, as MemoryError naming num_topics, a CTM or STM fit whose buffers that live through
// every iteration (prior covariances, topic-word rows and statistics over G groups, eta means,
// kept eta covariances) exceed physical memory, before any of them is allocated.
void check_ctm_fit_memory(std::size_t num_topics, std::size_t num_groups, std::size_t num_words,
                          std::size_t num_docs, bool keep_eta_cov);

}  // namespace merova
