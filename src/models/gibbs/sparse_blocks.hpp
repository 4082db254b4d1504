// Parallel sweep batches of the collapsed-Gibbs family: the documents are split into
// contiguous blocks, every block sweeps its documents against a private copy of the word rows
// and totals with a generator of its own, and the blocks' changes are merged back into the one
// shared TopicModel. Results depend on seed and block count only, never on scheduling.
//
// The batch runner is generic over the per-block sweep (a template), so every model that
// sweeps sparse word rows the same way (LDA, DMR, LabeledLDA) reuses it with its own kernel;
// models over dense count tables use the runner of dense_blocks.hpp.
//
// The block machinery (split, seeds, workers) is that of blocks.hpp; the count state is the
// TopicModel of topic_model.hpp, which the families on this runner share.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/gibbs_sparse.hpp"
#include "models/gibbs/topic_model.hpp"

namespace merova {

// One word's merged row: the blocks' counts summed, minus `multiplier` times the shared count,
// packed for every topic with a positive total and sorted descending, padded with zero slots
// up to the shared row's length. `block_rows` holds the blocks' rows of this word (blocks whose
// row is the shared one may be left out, with the multiplier one less for each: the sums are
// exact). `scratch` holds at least K signed counters, all zero, and is left all zero (so a
// word costs its cells, not K); `out` must not be the shared row.
void merge_word_row(std::span<const std::vector<std::uint32_t>* const> block_rows,
                    const std::vector<std::uint32_t>& shared, std::uint32_t topic_mask, std::uint32_t topic_bits,
                    std::int64_t multiplier, std::uint64_t num_topics, std::span<std::int64_t> scratch,
                    std::vector<std::uint32_t>& out);

// A worker's private state: copies of the word rows and totals, the range of the block it is
// running (or last ran) and the kernel's scratch, all kept from batch to batch (on cache lines
// of its own).
struct alignas(64) SweepBlock {
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::uint32_t> totals;
  IndexRange docs;
  SparseScratch scratch;
  std::vector<std::uint32_t> word_stamp;  // per word: the stamp of the last block that listed it
  std::uint32_t stamp = 0;
};

// What one block hands to the merge (a cache line of its own: neighbouring blocks run on
// different workers).
struct alignas(64) BlockResult {
  std::vector<std::uint32_t> words;              // distinct words whose row the block changed
  std::vector<std::vector<std::uint32_t>> rows;  // rows[j]: the block's row of words[j], once extracted
  std::vector<std::uint32_t> totals;             // the block's totals after its sweeps
  bool extracted = false;                        // else its rows are still in its worker's copy
};

// State of the batches of one fit.
struct BatchContext {
  std::uint64_t num_threads = 1;  // document blocks (the result depends on it)
  std::uint64_t batch_counter = 0;
  std::uint64_t seed = 0;
  std::size_t max_workers = 0;    // team cap below the machine's threads (0: none); never changes results
  // The calling thread's poll budget, spent on within the sweeps (none: polled between them
  // only), and the flag that ends the other workers' blocks once a poll has thrown.
  PollBudget* polls = nullptr;
  std::atomic<bool> stop{false};
  std::vector<SweepBlock> workers;
  std::vector<BlockWorkerSlot> slots;
  std::vector<BlockResult> results;
  std::uint64_t runs = 0;
  SparseScratch serial_scratch;
  // Distinct words of every block's documents: the split and the documents stay fixed for a
  // fit, so they are listed at its first batch (keyed by the documents and the block count).
  std::vector<std::vector<std::uint32_t>> block_words;
  const DocIds* block_words_docs = nullptr;
  std::size_t block_words_count = 0;
  // The words whose rows the last merge rewrote, and the batch (run) it ended: a worker that ran
  // blocks in that batch already holds the model's rows of every other word.
  std::vector<std::uint32_t> merged_words;
  std::uint64_t merged_run = 0;
  const std::vector<std::uint32_t>* merged_rows_of = nullptr;
  std::vector<std::size_t> merge_offsets;                      // per word, into merge_rows
  std::vector<const std::vector<std::uint32_t>*> merge_rows;  // the blocks' rows, grouped by word

  // num_threads as the thread request of the fit's loops whose results do not depend on the
  // team (the merge, log-likelihood, proportions).
  std::int64_t team_request() const {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(num_threads, 1), INT32_MAX));
  }
};

// Replaces the model's rows by the merge of the blocks' results against the model's own
// (unchanged) rows, and its totals by snapshot + sum of the blocks' changes (clamped at 0). The
// blocks' assignments were written into the model's own sequences (blocks cover disjoint
// documents). Only the words some block changed are merged.
void merge_block_counts(TopicModel& m, BatchContext& ctx, std::size_t num_blocks,
                        std::span<const std::uint32_t> snapshot_totals);

// Lists the distinct words of docs[range] into `words`, using the worker's stamps.
void collect_block_words(SweepBlock& worker, std::span<const DocIds> docs, IndexRange range,
                         std::size_t num_words, std::vector<std::uint32_t>& words);

// Lists in result.words, in the order of `words`, the block's words whose row the sweep changed
// from the model's (the others add nothing to the merge, so neither extraction nor merge needs
// to see them).
void list_changed_words(const SweepBlock& worker, std::span<const std::uint32_t> words, BlockResult& result,
                        const TopicModel& m);

// Moves a block's word rows and totals out of the worker's copy into its result and restores
// those rows and the totals from the model.
void extract_block_rows(SweepBlock& worker, BlockResult& result, const TopicModel& m);

// One parallel batch: split_even_ranges(D, num_threads) blocks, each seeding its generator from
// its block seed and running
//   sweep(block, rng, assignments of its documents, its documents)
// on a private copy of the model's rows and totals (block.docs is its document range); the
// blocks run in parallel on reused worker copies and are merged in block order. The sweep may
// change the copy's totals and the rows of the words its documents hold, nothing else; it writes
// only its own documents' assignments. The model's rows, totals and priors stay untouched until
// the merge. Needs ctx.num_threads >= 2 (the serial path is the caller's).
template <class BlockSweep>
void run_block_batch(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, std::uint64_t batch,
                     BlockSweep&& sweep) {
  ensure(m.assignments.size() == docs.size(), "one assignment sequence per document");
  const std::vector<IndexRange> ranges = split_even_ranges(docs.size(), ctx.num_threads);
  const std::size_t nb = ranges.size();
  if (ctx.results.size() < nb) ctx.results.resize(nb);
  const std::vector<std::uint32_t> snapshot_totals = m.topic_totals;
  std::span<DocIds> all(m.assignments);
  const std::size_t v = m.word_topics.size();
  ++ctx.runs;
  const std::size_t team = block_team_size(nb, ctx.max_workers);
  if (ctx.workers.size() < team) ctx.workers.resize(team);
  const bool list_words = ctx.block_words_docs != docs.data() || ctx.block_words_count != docs.size() ||
                          ctx.block_words.size() != nb;
  if (list_words) {
    ctx.block_words.assign(nb, {});
    ctx.block_words_docs = docs.data();
    ctx.block_words_count = docs.size();
  }
  run_blocks_on_workers(
      nb, ctx.max_workers, ctx.runs, ctx.slots,
      [&](std::size_t w) {
        SweepBlock& b = ctx.workers[w];
        // Between the batches of a context the model's rows change only in its merges.
        if (ctx.slots[w].run + 1 == ctx.runs && ctx.merged_run + 1 == ctx.runs &&
            ctx.merged_rows_of == m.word_topics.data() && b.rows.size() == v) {
          for (std::uint32_t word : ctx.merged_words) b.rows[word] = m.word_topics[word];
        } else {
          b.rows = m.word_topics;  // copy-assignment keeps each row's memory between batches
        }
        b.totals = snapshot_totals;
      },
      [&](std::size_t w, std::size_t p) { extract_block_rows(ctx.workers[w], ctx.results[p], m); },
      [&](std::size_t w, std::size_t i) {
        SweepBlock& b = ctx.workers[w];
        BlockResult& r = ctx.results[i];
        b.docs = ranges[i];
        if (list_words) collect_block_words(b, docs, ranges[i], v, ctx.block_words[i]);
        r.extracted = false;
        MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(block_seed(batch, i));
        const std::size_t len = ranges[i].end - ranges[i].begin;
        sweep(b, rng, all.subspan(ranges[i].begin, len), docs.subspan(ranges[i].begin, len));
        list_changed_words(b, ctx.block_words[i], r, m);
        r.totals.assign(b.totals.begin(), b.totals.end());
      });
  merge_block_counts(m, ctx, nb, snapshot_totals);
}

// Frees the workers' copies of the counts and the blocks' results (the heap's free pages go back
// to the system), once a fit runs no more batches; a later batch would copy them anew.
void release_block_copies(BatchContext& ctx);

}  // namespace merova
