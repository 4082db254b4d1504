#include "models/lda/lda_batch.hpp"

#include <algorithm>

#include "core/base/parallel.hpp"
#include "models/gibbs/gibbs_sparse.hpp"

namespace merova {

void sweep_batch_lda(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng,
                     std::uint64_t sweeps) {
  ++ctx.batch_counter;
  const SparsePriors priors = sparse_priors(m);
  if (ctx.num_threads < 2) {
    ctx.serial_scratch.polls = ctx.polls;
    sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, docs, priors, rng, ctx.serial_scratch);
    return;
  }
  const std::uint64_t passes = std::max<std::uint64_t>(sweeps, 1);
  // Worker 0 of a team started here is the calling thread, where interrupts arrive: it spends
  // its blocks' work on the poll budget; when a poll throws, the other workers end their blocks.
  const bool caller_polls = !parallel_detail::inside_team();
  run_block_batch(ctx, m, docs, batch_seed(ctx.seed, ctx.batch_counter),
                  [&](SweepBlock& b, MultiplicativePcg128& block_rng, std::span<DocIds> z, std::span<const DocIds> words) {
                    b.scratch.polls = caller_polls && &b == ctx.workers.data() ? ctx.polls : nullptr;
                    b.scratch.stop = &ctx.stop;
                    try {
                      for (std::uint64_t s = 0; s < passes; ++s)
                        sample_docs_sparse(b.rows, b.totals, z, words, priors, block_rng, b.scratch);
                    } catch (...) {
                      ctx.stop.store(true, std::memory_order_relaxed);
                      throw;
                    }
                  });
}

}  // namespace merova
