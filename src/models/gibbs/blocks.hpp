// The block machinery every parallel Gibbs sweep shares: items (documents, biterms) split into
// contiguous blocks, a generator seed per batch and per block, and a team of workers that runs
// the blocks on reused private copies of the shared counts. The sparse runner over TopicModel's
// word rows (sparse_blocks.hpp) and the dense runner over count tables (dense_blocks.hpp) build
// on it; results depend on the seed and the block count only, never on scheduling.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/parallel.hpp"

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

// The thread count of a sampler's settings and of its fits: 0 runs on one thread; a fit given
// none (num_threads=None) runs on the count its constructor stored.
inline std::uint64_t sampler_threads(std::uint64_t requested) { return std::max<std::uint64_t>(requested, 1); }
inline std::uint64_t sampler_threads(const std::optional<std::uint64_t>& given, std::uint64_t constructed) {
  return sampler_threads(given ? *given : constructed);
}

// Seeds of a batch (b = the batch counter after its increment) and of block i within it.
inline std::uint64_t batch_seed(std::uint64_t seed, std::uint64_t b) { return seed + b * kGoldenGamma; }
inline std::uint64_t block_seed(std::uint64_t batch, std::uint64_t i) { return (i * kGoldenGamma) ^ batch; }

// ---- Blocks on reused worker copies ----------------------------------------------------------
// A parallel batch has P blocks (P follows the model's num_threads, so results do) but runs
// them on a team of at most the machine's threads. Each worker keeps ONE private copy of the
// shared counts for every block it runs: the copy is synced once per batch, and before the
// worker starts its next block the previous block's results (the parts of the copy it changed)
// are copied out and those parts restored from the shared counts, which stay untouched until
// the merge. A worker's last block stays in its copy, so with P up to the team size nothing is
// moved at all. Every block therefore starts from the same snapshot, whatever worker runs it.

// Bookkeeping of one worker: the batch its copy was synced for and the block it holds (a cache
// line of its own: workers write it at every block).
struct alignas(64) BlockWorkerSlot {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::uint64_t run = 0;
  std::size_t current = kNone;
};

// Workers of a loop over `nb` blocks: min(nb, max_workers when > 0, the machine's threads).
inline std::size_t block_team_size(std::size_t nb, std::size_t max_workers) {
  const std::size_t want = max_workers > 0 ? std::min(nb, max_workers) : nb;
  return static_cast<std::size_t>(team_size(static_cast<std::int64_t>(std::min<std::size_t>(want, INT32_MAX)), nb));
}

// Runs `nb` blocks on block_team_size(nb, max_workers) workers (size per-worker copies with it).
// For block i on worker w: sync(w) when the worker's copy is not yet synced for `run`, else
// extract(w, p) for the block p it still holds; then run_block(w, i). Afterwards a block's
// results are in worker w's copy when slots[w].current is that block, else they were extracted.
// Worker 0, the calling thread, always runs blocks (it is the one that can poll); once a block
// throws, no worker starts another.
template <class Sync, class Extract, class RunBlock>
void run_blocks_on_workers(std::size_t nb, std::size_t max_workers, std::uint64_t run,
                           std::vector<BlockWorkerSlot>& slots, Sync&& sync, Extract&& extract,
                           RunBlock&& run_block) {
  const std::size_t team = block_team_size(nb, max_workers);
  if (slots.size() < team) slots.resize(team);
  // Runs of neighbouring blocks per scheduling step: fewer steps, and workers write the results
  // of blocks far apart (no false sharing), while the tail still balances.
  const std::size_t chunk = std::max<std::size_t>(1, nb / (team * 16));
  // The first run of blocks is worker 0's; the others take runs as they come free.
  std::atomic<std::size_t> next{chunk};
  std::atomic<bool> failed{false};
  parallel_for_each_worker(static_cast<int>(team), [&](int worker) {
    const auto w = static_cast<std::size_t>(worker);
    BlockWorkerSlot& slot = slots[w];
    try {
      for (bool own = w == 0; !failed.load(std::memory_order_relaxed); own = false) {
        const std::size_t first = own ? 0 : next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= nb) break;
        for (std::size_t i = first; i < std::min(nb, first + chunk); ++i) {
          if (slot.run != run) {
            sync(w);
            slot.run = run;
          } else if (slot.current != BlockWorkerSlot::kNone) {
            extract(w, slot.current);
          }
          slot.current = i;
          run_block(w, i);
        }
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

// Hands the free pages of the heap back to the system, once a fit has freed large buffers (the
// blocks' copies, the kept draws). Blocks of a draw's size are carved from the heap once the
// allocator has seen one freed (it raises its threshold for mapping blocks of their own), so
// freeing them alone would keep their pages resident.
void return_free_pages();

}  // namespace merova
