// One sweep batch of LDA's sparse sampler: serial on the model, or the parallel document
// blocks of the sparse runner (models/gibbs/sparse_blocks.hpp) with LDA's kernel in each.
#pragma once

#include <cstdint>
#include <span>

#include "core/random/pcg.hpp"
#include "models/gibbs/sparse_blocks.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// One batch of the LDA sparse sampler: increments the batch counter; with fewer than two
// threads one serial sweep on the model with the fit's generator, else a parallel batch of
// max(sweeps, 1) sweeps per block.
void sweep_batch_lda(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng,
                     std::uint64_t sweeps);

}  // namespace merova
