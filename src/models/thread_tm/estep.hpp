// The E-step of the reply-thread EM: for every document with tokens, the mean eta under its
// reply-tree prior (L-BFGS from the previous mean), then the Laplace step there (the full
// covariance nu, the expected word-topic counts and the bound contribution).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/logistic_normal.hpp"

namespace merova {

// One token-bearing document's E-step result: `index` is the document, `lambda` its eta,
// `phi` its expected word-topic counts (K rows over its distinct words), `nu`, `bound`.
using ThreadDocPosterior = DocEtaPosterior;

// How a reply's prior mean is formed: kappa mu_g + (1 - kappa) eta_p, or with `blend`
// w_parent eta_p + w_root eta_r + (1 - w_parent - w_root) mu_g.
struct ReplyCoupling {
  bool blend = false;
  double kappa = 0.3;
  double w_parent = 0.5, w_root = 0.25;
  std::span<const std::uint64_t> thread_roots;  // with `blend`
};

// Document d's prior mean from the eta table and anchors given, into `out` (K-1): the anchor
// for a root (negative parent), the coupled mean for a reply.
void thread_prior_mean(std::size_t d, std::span<const std::int64_t> parents, std::span<const std::uint64_t> groups,
                       const Matrix& group_anchor, const Matrix& eta, const ReplyCoupling& coupling,
                       std::span<double> out);

// Read-only inputs of one E-step.
struct ThreadEstepInputs {
  std::span<const SparseDoc> docs;
  std::span<const std::int64_t> parents;
  std::span<const std::uint64_t> groups;
  const Matrix* group_anchor = nullptr;  // G' x (K-1)
  const Matrix* doc_eta = nullptr;       // D x (K-1): the previous E-step's means (warm starts)
  std::span<const double> root_precision, edge_precision;
  double root_logdet = 0.0, edge_logdet = 0.0;  // half ln det of Sigma_root, Sigma_edge
  ReplyCoupling coupling;
  // The document's level rows of `topic_word_by_group` when given, else `topic_word`.
  TopicRows topic_word;
  const Array3* topic_word_by_group = nullptr;
  std::span<const std::uint64_t> content_levels;
  int num_threads = 0;
};

// The documents [begin, end) in parallel: one record per document with tokens, in ascending
// document order, identical for every team size. With `polls`, the calling thread spends each
// document's work on it (the E-step of a large corpus takes seconds).
std::vector<ThreadDocPosterior> estep_docs_thread_tm(const ThreadEstepInputs& in, std::size_t begin, std::size_t end,
                                                     PollBudget* polls = nullptr);

}  // namespace merova
