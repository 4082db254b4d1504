/*
 * Resamples topic assignments document by document, pointing the shared sparse LDA kernel at a
 * different prior row each time. The serial routine does the work; the batch routine runs it once
 * per block, on that block's own rows, totals and scratch, and links the blocks through a common
 * stop flag.
 */
#include "models/dmr/sweep_dmr.hpp"

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

void sample_docs_sparse_dmr(std::vector<std::vector<std::uint32_t>>& rows, std::vector<std::uint32_t>& totals,
                            std::span<DocIds> assignments, std::span<const DocIds> docs, const Matrix& priors,
                            std::size_t first_doc, SparsePriors p, MultiplicativePcg128& rng, SparseScratch& s) {
  ensure(assignments.size() == docs.size(), "one assignment sequence per document");
  ensure(totals.size() == p.num_topics, "totals hold K topics");
  ensure(priors.cols == p.num_topics && first_doc + docs.size() <= priors.rows, "one prior row of K per document");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Rows lie end to end: with K = 3, first_doc = 4 and i = 2 the row starts at element 18.
    p.alpha = priors.data.data() + (first_doc + i) * priors.cols;
    // Must follow the alpha change and precede the sampling, or the document would be drawn with
    // its predecessor's cached prior terms.
    prepare_sparse_sweep(s, totals, p);
    sample_doc_sparse(rows, totals.data(), assignments[i], docs[i], p, rng, s);
  }
}

void sweep_batch_dmr(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, const Matrix& priors,
                     std::uint64_t batch_seed) {
  ensure(ctx.num_threads >= 2, "a parallel batch has at least two blocks");
  // Shared by the blocks but passed by value below, so each block moves its own alpha pointer.
  const SparsePriors p = sparse_priors(m);
  // Worker 0 of a team started here is the calling thread, where interrupts arrive: it spends
  // its block's work on the poll budget; when a poll throws, the other workers end their blocks.
  const bool caller_polls = !parallel_detail::inside_team();
  run_block_batch(ctx, m, docs, batch_seed,
                  [&](SweepBlock& b, MultiplicativePcg128& rng, std::span<DocIds> z, std::span<const DocIds> words) {
                    b.scratch.polls = caller_polls && &b == ctx.workers.data() ? ctx.polls : nullptr;
                    b.scratch.stop = &ctx.stop;
                    try {
                      sample_docs_sparse_dmr(b.rows, b.totals, z, words, priors, b.docs.begin, p, rng, b.scratch);
                    } catch (...) {
                      // Raised before rethrowing so that the other blocks can see it while this
                      // exception unwinds.
                      ctx.stop.store(true, std::memory_order_relaxed);
                      throw;
                    }
                  });
}

}  // namespace merova
