// The sparse collapsed-Gibbs kernel: resamples every token of a document in time proportional
// to the topics present in its word row and document. The full conditional
//   (n_wk + beta) (n_dk + alpha_k) / (n_k + beta_sum)
// is split into a smoothing bucket (sum of alpha_k beta / (n_k + beta_sum)), a document bucket
// (n_dk beta / (n_k + beta_sum) over the document's topics) and a topic-word bucket
// (n_wk (alpha_k + n_dk) / (n_k + beta_sum) over the word row's entries, heaviest first).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// Working storage of one sweep, reused for every document (and across sweeps by its owner).
// Between documents: coef[k] = alpha_k / (n_k + beta_sum), smooth_term[k] = beta alpha_k /
// (n_k + beta_sum), doc_term and doc_counts all 0, `smoothing` the smoothing mass of the
// current counts. Inside a document coef[k] = (alpha_k + n_dk) / (n_k + beta_sum) and
// doc_term[k] = n_dk beta / (n_k + beta_sum), each recomputed when its counts change.
struct SparseScratch {
  std::vector<double> coef;
  std::vector<double> smooth_term;
  std::vector<double> doc_term;
  std::vector<std::uint32_t> doc_counts;
  std::vector<std::uint32_t> doc_topics;  // the set-up's topics with n_dk > 0, ascending
  std::vector<double> cell_weight;        // the weights of the word row's cells, in row order
  // Up to kBitmapTopics topics: the document's topics as a bit set (empty above; all zero
  // between documents).
  static constexpr std::size_t kBitmapTopics = 1024;
  std::vector<std::uint64_t> topic_set;
  double smoothing = 0.0;
  // Where a long sweep stays stoppable: the work of the sweep (cells walked, walks over all K
  // topics) is spent on `polls` when set (the calling thread's budget; a poll may throw), and a
  // run of documents ends early, between tokens, once `stop` is set (another worker's poll
  // threw, so the batch is given up). Neither changes a draw.
  PollBudget* polls = nullptr;
  const std::atomic<bool>* stop = nullptr;

  void resize(std::size_t k);
};

// What the kernel reads besides the counts.
struct SparsePriors {
  const double* alpha = nullptr;  // K values
  double beta = 0.0;
  double beta_sum = 0.0;
  std::uint32_t topic_mask = 0;
  std::uint32_t topic_bits = 0;
  std::uint64_t num_topics = 0;
};

inline SparsePriors sparse_priors(const TopicModel& m) {
  return {m.alpha.data(), m.beta, m.beta_sum, m.topic_mask, m.topic_bits, m.num_topics};
}

// Sizes the scratch for K topics and computes the coefficient cache and the smoothing mass for
// the given totals and alpha (the start of every sweep; a per-document prior recomputes it).
void prepare_sparse_sweep(SparseScratch& s, std::span<const std::uint32_t> totals, const SparsePriors& p);

// Resamples every token of one document in order; on return the scratch is in its
// between-documents state. The caller prepared the scratch with the same alpha as `p.alpha`.
void sample_doc_sparse(std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t* totals, DocIds& assignment,
                       const DocIds& words, const SparsePriors& p, MultiplicativePcg128& rng, SparseScratch& s);

// One sweep over a run of documents (assignments[i] belongs to docs[i]).
void sample_docs_sparse(std::vector<std::vector<std::uint32_t>>& rows, std::vector<std::uint32_t>& totals,
                        std::span<DocIds> assignments, std::span<const DocIds> docs, const SparsePriors& p,
                        MultiplicativePcg128& rng, SparseScratch& s);

}  // namespace merova
