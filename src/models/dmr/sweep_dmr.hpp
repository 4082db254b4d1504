// The sparse collapsed-Gibbs sweep of DMR: LDA's three-bucket kernel with one prior row per
// document instead of one shared alpha, serially or in block-parallel batches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/gibbs_sparse.hpp"
#include "models/gibbs/sparse_blocks.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// One sweep over a run of documents: docs[i] with assignments[i] and prior row
// priors.row(first_doc + i). The coefficient cache and smoothing mass are rebuilt from each
// document's own row before its tokens are resampled; `p.alpha` is ignored.
void sample_docs_sparse_dmr(std::vector<std::vector<std::uint32_t>>& rows, std::vector<std::uint32_t>& totals,
                            std::span<DocIds> assignments, std::span<const DocIds> docs, const Matrix& priors,
                            std::size_t first_doc, SparsePriors p, MultiplicativePcg128& rng, SparseScratch& s);

// One block-parallel sweep of the model (ctx.num_threads >= 2 blocks, run_block_batch): block b
// draws from the generator seeded from block_seed(batch_seed, b) and sweeps its documents with
// their prior rows (D x K) against private copies of the counts; the blocks are merged in order.
void sweep_batch_dmr(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, const Matrix& priors,
                     std::uint64_t batch_seed);

}  // namespace merova
