// The per-document E-step of the logistic-normal engines: the mode lambda of a document's
// posterior over eta by L-BFGS from a warm start, then the Laplace step there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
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
// at least one word, in document order, independent of the number of threads.
std::vector<DocEtaPosterior> estep_docs_ctm(std::span<const SparseDoc> chunk, std::size_t chunk_start,
                                            const EstepInputs& in);

}  // namespace merova
