// One collapsed-Gibbs sweep of the keyword-assisted topic model. Every token's (topic, switch)
// pair is drawn over 2K buckets: bucket 2k is (topic k, switch 0), bucket 2k + 1 is (topic k,
// switch 1), the latter admissible only when topic k lists the token's word. With all counts
// excluding the token itself:
//   bucket 2k     = ((n_dk + a_dk) ((n_wk + beta) / (n_k + V beta))) B_k,
//                   B_k = (gamma2 + n_k) / (((gamma1 + gamma2) + n_k) + m_k) for a keyword
//                   topic, 1 for a regular one;
//   bucket 2k + 1 = ((m_k + gamma1) / (m_k + (n_k + (gamma1 + gamma2))))
//                   ((n_dk + a_dk) ((m_kj + beta_kw) / (m_k + L_k beta_kw))),
// summed in bucket order and walked with one uniform; a total that is 0 or not finite draws
// uniformly among the admissible buckets.
//
// A sweep is serial on the fit's generator when num_threads < 2; otherwise the documents are
// split into min(max(D, 1), num_threads) blocks that sweep private copies of the counts, each
// with its own generator seeded from one draw of the fit's generator, and are merged in block
// order (the dense block runner of models/gibbs/dense_blocks.hpp): word-topic cells of the words
// a block holds as snapshot + the blocks' changes in order, totals and keyword counts as the
// blocks' values summed in order minus (blocks - 1) snapshots; negatives and NaN totals to 0.
//
//   KeyAtmSweeper sweeper = make_key_atm_sweeper(sampler, docs.size(), num_threads);
//   for (...) sweep_key_atm(sweeper, sampler, docs, assignments, slots, alpha_rows, rng);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/numeric/dirichlet.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/dense_blocks.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace merova {

// Per document, a pointer to its K document-topic prior values (rows may be shared).
using KeyAtmPriorRows = std::span<const double* const>;

// D pointers to the same row.
std::vector<const double*> key_atm_shared_rows(std::size_t num_docs, const double* row);
// One pointer per row of a matrix.
std::vector<const double*> key_atm_matrix_rows(const Matrix& m);

// The count tables a kernel works on: the sampler's own, or a block's private copies.
struct KeyAtmCountView {
  std::span<double> word_topic;      // V x K
  std::span<double> topic_totals;    // K
  std::span<double> keyword_counts;  // the keyword rows back to back
  std::span<double> keyword_totals;  // K
};

KeyAtmCountView key_atm_counts(KeyAtmSampler& s);

// The kernel's working rows, kept between sweeps: bucket weights, and per topic the cached
// n_k + V beta, n_dk + a_dk, B_k (1 for a regular topic) and L_k beta_keyword, kept in step
// with the counts.
struct KeyAtmKernelScratch {
  std::vector<double> even, odd, denom, docf, switch0, keyword_prior;
};

// Resamples tokens against one set of count tables; the caches follow every change it makes.
class KeyAtmTokenKernel {
 public:
  KeyAtmTokenKernel(const KeyAtmSampler& s, const KeyAtmKeywordSlots& slots, KeyAtmCountView counts,
                    KeyAtmKernelScratch& scratch);
  // The document whose tokens come next: its count row and its K prior values.
  void start_document(std::span<double> doc_counts, const double* alpha_row);
  // Removes the token of word w in `bucket`, draws its new bucket and adds it there.
  std::uint32_t resample(std::uint32_t w, std::uint32_t bucket, MultiplicativePcg128& rng);
  // Starts loading the counts of word w (the next token's) while the current one is drawn.
  void prefetch(std::uint32_t w) const {
    const char* row = reinterpret_cast<const char*>(counts_.word_topic.data() + static_cast<std::size_t>(w) * num_topics_);
    for (std::size_t b = 0; b < num_topics_ * sizeof(double); b += 64) __builtin_prefetch(row + b);
  }
  void remove(std::uint32_t w, std::uint32_t bucket);
  void add(std::uint32_t w, std::uint32_t bucket);
  // The 2K bucket weights of a token of word w under the current counts (its own removed).
  void bucket_weights(std::uint32_t w, std::span<double> out);

 private:
  std::size_t slot_cell(std::uint32_t w, std::uint32_t topic, const char* what) const;
  void refresh_topic(std::uint32_t k);
  // The odd buckets of w's slots into odd[] (answers their count), then the even buckets into
  // even[] with the total of all in bucket order.
  std::size_t odd_weights(std::uint32_t w);
  template <bool WithSlots>
  double even_weights(std::uint32_t w, std::size_t n);

  const KeyAtmKeywordSlots& slots_;
  KeyAtmCountView counts_;
  KeyAtmKernelScratch& scratch_;
  const double* weights_;
  std::size_t num_topics_;
  std::size_t num_keyword_topics_;
  double beta_, beta_keyword_, gamma1_, gamma2_, gamma_sum_, v_beta_;
  double* doc_counts_ = nullptr;
  const double* alpha_row_ = nullptr;
};

// State of the sweeps of one fit (block buffers are kept between sweeps).
struct KeyAtmSweeper {
  DenseBatch<double, KeyAtmKernelScratch> batch;
};

// Checks every size a parallel sweep allocates (ValueError naming "num_topics").
KeyAtmSweeper make_key_atm_sweeper(const KeyAtmSampler& s, std::size_t num_docs, std::uint64_t num_threads);

// One sweep over every token of every document, documents and tokens in order; updates the
// sampler's counts and the assignments in place. `alpha_rows` has one row per document.
void sweep_key_atm(KeyAtmSweeper& sweeper, KeyAtmSampler& s, std::span<const DocIds> docs,
                   KeyAtmAssignments& assignments, const KeyAtmKeywordSlots& slots, KeyAtmPriorRows alpha_rows,
                   MultiplicativePcg128& rng);

}  // namespace merova
