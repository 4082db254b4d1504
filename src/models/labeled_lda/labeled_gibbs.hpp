// The label-restricted collapsed-Gibbs sampler of LabeledLDA: every token may take only a
// topic of its document's labels (an unlabeled document may take any topic). The random
// start, the sweep kernel (a linear draw over the allowed topics) and the block-parallel
// batch, which runs the kernel on the shared block runner of the LDA engines.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/random/pcg.hpp"
#include "models/gibbs/gibbs_sparse.hpp"
#include "models/gibbs/sparse_blocks.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// One topic list per document: ascending, no repeats, every id below K; an empty list allows
// all K topics.
using LabelLists = std::vector<std::vector<std::uint64_t>>;

// Working storage of the kernel, sized for K topics and reused for every document and token:
// the document's topic counts, the allowed topics' weights, the word's counts scattered by
// topic (all zero between tokens) and the list 0 .. K-1 of an unlabeled document.
struct LabeledScratch {
  std::vector<std::uint32_t> doc_counts;
  std::vector<double> weights;
  std::vector<std::uint32_t> word_counts;
  std::vector<std::uint64_t> all_topics;

  explicit LabeledScratch(std::size_t k = 0);
};

// The random start: the steps of init_topic_model_random (packing check first), with every
// token's topic drawn uniformly from its document's list (unbiased index below the list's
// length), or uniformly below K for an empty list. Advances the generator.
void init_topic_model_labeled(TopicModel& m, std::span<const DocIds> docs, const LabelLists& labels,
                              MultiplicativePcg128& rng);

// One label-restricted sweep over a run of documents (assignments[i], docs[i] and labels[i]
// belong together). Each token is taken out, every allowed topic k weighed
//   ((c_wk + beta) (n_dk + alpha_k)) / (n_k + beta_sum)
// in list order, and the new topic found by walking the weights against total x u (the
// last allowed topic when the walk runs out). A document with one label keeps it: its tokens
// only advance the generator, one output each.
void sample_docs_labeled(std::vector<std::vector<std::uint32_t>>& rows, std::vector<std::uint32_t>& totals,
                         std::span<DocIds> assignments, std::span<const DocIds> docs,
                         std::span<const std::vector<std::uint64_t>> labels, const SparsePriors& p,
                         MultiplicativePcg128& rng, LabeledScratch& s);

// One parallel batch of one label-restricted sweep: split_even_ranges(D, ctx.num_threads)
// blocks on private copies, block i seeded from block_seed(batch, i), merged in block order.
// Needs ctx.num_threads >= 2.
void sweep_batch_labeled(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, const LabelLists& labels,
                         std::uint64_t batch);

}  // namespace merova
