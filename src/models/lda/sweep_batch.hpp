// Parallel sweep batches of the collapsed-Gibbs family: the documents are split into
// contiguous blocks, every block sweeps its documents against a private copy of the word rows
// and totals with a generator of its own, and the blocks' changes are merged back into the one
// shared TopicModel. Results depend on seed and block count only, never on scheduling.
//
// The batch runner is generic over the per-block sweep (a template), so every model that
// sweeps documents the same way (LDA, DMR, LabeledLDA, SeededLDA) reuses it with its own kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "models/lda/gibbs_sparse.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// Half-open index range.
struct IndexRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const IndexRange&) const = default;
};

// min(max(n, 1), max(parts, 1)) contiguous ranges covering [0, n), the earlier ones one item
// longer when n does not divide evenly; n = 0 gives the single empty range.
std::vector<IndexRange> split_even_ranges(std::size_t n, std::size_t parts);

// Seeds of a batch (b = the batch counter after its increment) and of block i within it.
inline std::uint64_t batch_seed(std::uint64_t seed, std::uint64_t b) { return seed + b * kGoldenGamma; }
inline std::uint64_t block_seed(std::uint64_t batch, std::uint64_t i) { return (i * kGoldenGamma) ^ batch; }

// One word's merged row: the blocks' counts summed, minus `multiplier` (B - 1) times the shared
// count, packed for every topic with a positive total and sorted descending, padded with zero
// slots up to the shared row's length. `scratch` holds at least K signed counters; `out` may be
// the shared row itself (it is read completely before `out` is written).
void merge_word_row(std::span<const std::vector<std::vector<std::uint32_t>>* const> blocks,
                    const std::vector<std::uint32_t>& shared, std::size_t word, std::uint32_t topic_mask,
                    std::uint32_t topic_bits, std::int64_t multiplier, std::uint64_t num_topics,
                    std::span<std::int64_t> scratch, std::vector<std::uint32_t>& out);

// A block of documents' private state, kept by the batch context between batches so the copies
// reuse their memory.
struct SweepBlock {
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::uint32_t> totals;
  IndexRange docs;
  SparseScratch scratch;
};

// State of the batches of one fit.
struct BatchContext {
  std::uint64_t num_threads = 1;
  std::uint64_t batch_counter = 0;
  std::uint64_t seed = 0;
  std::vector<SweepBlock> blocks;
  SparseScratch serial_scratch;
};

// Replaces the model's rows by the merge of the blocks' rows against the model's own (unchanged)
// rows, and its totals by snapshot + sum of the blocks' changes (clamped at 0). The blocks'
// assignments were written into the model's own sequences (blocks cover disjoint documents).
void merge_block_counts(TopicModel& m, std::span<const SweepBlock> blocks,
                        std::span<const std::uint32_t> snapshot_totals, std::uint64_t num_threads);

// One parallel batch: split_even_ranges(D, num_threads) blocks, each copying the model's rows
// and totals, seeding its generator from its block seed, then running
//   sweep(block, rng, assignments of its documents, its documents)
// on its copies; the blocks run in parallel and are merged in block order. The model's rows,
// totals and priors stay untouched until the merge; the blocks write only their own documents'
// assignments. Needs ctx.num_threads >= 2 (the serial path is the caller's).
template <class BlockSweep>
void run_block_batch(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, std::uint64_t batch,
                     BlockSweep&& sweep) {
  ensure(m.assignments.size() == docs.size(), "one assignment sequence per document");
  const std::vector<IndexRange> ranges = split_even_ranges(docs.size(), ctx.num_threads);
  const std::size_t nb = ranges.size();
  if (ctx.blocks.size() != nb) ctx.blocks.resize(nb);
  const std::vector<std::uint32_t> snapshot_totals = m.topic_totals;
  std::span<DocIds> all(m.assignments);
  parallel_for(
      nb,
      [&](std::size_t i) {
        SweepBlock& b = ctx.blocks[i];
        b.rows = m.word_topics;  // copy-assignment keeps each row's memory between batches
        b.totals = snapshot_totals;
        b.docs = ranges[i];
        MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(block_seed(batch, i));
        const std::size_t len = ranges[i].end - ranges[i].begin;
        sweep(b, rng, all.subspan(ranges[i].begin, len), docs.subspan(ranges[i].begin, len));
      },
      static_cast<int>(nb));
  merge_block_counts(m, ctx.blocks, snapshot_totals, ctx.num_threads);
}

// One batch of the LDA sparse sampler: increments the batch counter; with fewer than two
// threads one serial sweep on the model with the fit's generator, else a parallel batch of
// max(sweeps, 1) sweeps per block.
void sweep_batch_lda(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng,
                     std::uint64_t sweeps);

// One retained document-topic draw: D rows of K 32-bit floats, row-major.
struct ThetaDraw {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;
  bool operator==(const ThetaDraw&) const = default;
};

// Appends the draw; when more than `keep` are held afterwards, drops the oldest one.
void push_theta_draw(std::vector<ThetaDraw>& draws, ThetaDraw&& draw, std::uint64_t keep);

// Draws packed into (draws, docs, topics), oldest first, zero where a draw has no value; absent
// for no draws. A draw's row j lands at placement[j] when a placement is given.
struct PackedThetaDraws {
  std::size_t draws = 0, docs = 0, topics = 0;
  std::vector<float> values;
};
std::optional<PackedThetaDraws> pack_theta_draws(std::span<const ThetaDraw> draws, std::size_t docs,
                                                 std::size_t topics,
                                                 std::optional<std::span<const std::size_t>> placement = {});

// The retained draws as the (draws, D, K) array a fitted state keeps; absent for no draws.
std::optional<SavedArray3F32> saved_theta_draws(std::span<const ThetaDraw> draws, std::size_t docs, std::size_t topics);

// Sweeps between theta draws: max(1, iters / (2 kept)) when kept > 0, else 0; the doubling
// never overflows (a kept count of 2^63 or more gives 1).
std::uint64_t theta_interval_for(std::uint64_t iters, std::uint64_t kept);

// A trace point: sweeps completed and the log-likelihood then.
struct TracePoint {
  std::uint64_t sweeps = 0;
  double log_likelihood = 0.0;
  bool operator==(const TracePoint&) const = default;
};

// A trace as the (sweeps, log-likelihood) pairs of a fitted state's fit_history.
std::vector<std::pair<std::uint64_t, double>> trace_history(std::span<const TracePoint> trace);

// Whether a multiple of `interval` (> 0) lies in (before, after].
inline bool crossed(std::uint64_t before, std::uint64_t after, std::uint64_t interval) {
  return interval > 0 && after / interval > before / interval;
}

}  // namespace merova
