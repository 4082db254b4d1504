#include "models/gibbs/sparse_blocks.hpp"

#include <algorithm>

#include "core/base/checks.hpp"

namespace merova {

void merge_word_row(std::span<const std::vector<std::uint32_t>* const> block_rows,
                    const std::vector<std::uint32_t>& shared, std::uint32_t topic_mask, std::uint32_t topic_bits,
                    std::int64_t multiplier, std::uint64_t num_topics, std::span<std::int64_t> scratch,
                    std::vector<std::uint32_t>& out) {
  ensure(scratch.size() >= num_topics && &out != &shared, "merge scratch holds K counters apart from the row");
  for (const auto* row : block_rows) {
    for (std::uint32_t e : *row) {
      if (e == 0) break;
      const std::uint32_t t = e & topic_mask;
      ensure(t < num_topics, "packed entries name topics below K");
      scratch[t] += e >> topic_bits;
    }
  }
  const std::size_t shared_len = shared.size();
  for (std::uint32_t e : shared) {
    if (e == 0) break;
    const std::uint32_t t = e & topic_mask;
    ensure(t < num_topics, "packed entries name topics below K");
    scratch[t] -= multiplier * static_cast<std::int64_t>(e >> topic_bits);
  }
  // Only a topic some block holds can end positive. Each is taken at its first cell and its
  // counter cleared, so later cells of it see 0; the shared row's topics are cleared last, which
  // leaves every counter at 0 for the next word without touching all K.
  out.clear();
  for (const auto* row : block_rows) {
    for (std::uint32_t e : *row) {
      if (e == 0) break;
      const std::uint32_t t = e & topic_mask;
      if (scratch[t] > 0) out.push_back((static_cast<std::uint32_t>(scratch[t]) << topic_bits) | t);
      scratch[t] = 0;
    }
  }
  for (std::uint32_t e : shared) {
    if (e == 0) break;
    scratch[e & topic_mask] = 0;
  }
  std::sort(out.begin(), out.end(), [](std::uint32_t a, std::uint32_t b) { return a > b; });
  if (out.size() < shared_len) out.resize(shared_len, 0);
}

void collect_block_words(SweepBlock& worker, std::span<const DocIds> docs, IndexRange range,
                         std::size_t num_words, std::vector<std::uint32_t>& words) {
  if (worker.word_stamp.size() != num_words || worker.stamp == UINT32_MAX) {
    worker.word_stamp.assign(num_words, 0);
    worker.stamp = 0;
  }
  const std::uint32_t stamp = ++worker.stamp;
  words.clear();
  for (std::size_t d = range.begin; d < range.end; ++d)
    for (std::uint32_t w : docs[d]) {
      ensure(w < num_words, "word ids lie below V");
      if (worker.word_stamp[w] != stamp) {
        worker.word_stamp[w] = stamp;
        words.push_back(w);
      }
    }
}

void list_changed_words(const SweepBlock& worker, std::span<const std::uint32_t> words, BlockResult& result,
                        const TopicModel& m) {
  result.words.clear();
  for (std::uint32_t w : words)
    if (worker.rows[w] != m.word_topics[w]) result.words.push_back(w);
}

void extract_block_rows(SweepBlock& worker, BlockResult& result, const TopicModel& m) {
  // Copies, not swaps: each row buffer stays with the worker that allocated it, so workers'
  // rows never end up interleaved on shared cache lines.
  if (result.rows.size() < result.words.size()) result.rows.resize(result.words.size());
  for (std::size_t j = 0; j < result.words.size(); ++j) {
    const std::uint32_t w = result.words[j];
    result.rows[j] = worker.rows[w];
    worker.rows[w] = m.word_topics[w];
  }
  worker.totals = m.topic_totals;
  result.extracted = true;
}

void merge_block_counts(TopicModel& m, BatchContext& ctx, std::size_t num_blocks,
                        std::span<const std::uint32_t> snapshot_totals) {
  const std::size_t k = m.num_topics;
  const std::size_t v = m.word_topics.size();
  ensure(ctx.results.size() >= num_blocks && snapshot_totals.size() == k, "one result per block");
  // A block whose rows were not extracted still holds them in the copy of the worker whose
  // current block it is.
  std::vector<const SweepBlock*> holder(num_blocks, nullptr);
  for (std::size_t w = 0; w < ctx.slots.size(); ++w)
    if (ctx.slots[w].run == ctx.runs && ctx.slots[w].current < num_blocks)
      holder[ctx.slots[w].current] = &ctx.workers[w];
  // Group the blocks' rows by word (blocks in order within a word; the sums do not care).
  std::vector<std::size_t>& offsets = ctx.merge_offsets;
  offsets.assign(v + 1, 0);
  for (std::size_t i = 0; i < num_blocks; ++i) {
    const BlockResult& r = ctx.results[i];
    ensure(r.totals.size() == k && (r.extracted || holder[i] != nullptr), "block results match the model");
    for (std::uint32_t w : r.words) ++offsets[w + 1];
  }
  ctx.merged_words.clear();
  for (std::size_t w = 0; w < v; ++w) {
    if (offsets[w + 1] > 0) ctx.merged_words.push_back(static_cast<std::uint32_t>(w));
    offsets[w + 1] += offsets[w];
  }
  ctx.merged_run = ctx.runs;
  ctx.merged_rows_of = m.word_topics.data();
  ctx.merge_rows.resize(offsets[v]);
  {
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < num_blocks; ++i) {
      const BlockResult& r = ctx.results[i];
      for (std::size_t j = 0; j < r.words.size(); ++j) {
        const std::uint32_t w = r.words[j];
        ctx.merge_rows[fill[w]++] = r.extracted ? &r.rows[j] : &holder[i]->rows[w];
      }
    }
  }
  // Words in small chunks (every word is merged on its own, so the chunking does not matter),
  // each worker with its own scratch, rebuilding its words' rows in place (every row is read
  // whole before it is rewritten). A word no block changed keeps its row; the blocks that left
  // a word's row alone are not among its rows, and the multiplier counts only the others (the
  // integer sums are the same).
  constexpr std::size_t kChunk = 64;
  const std::size_t chunks = (v + kChunk - 1) / kChunk;
  // A small merge is cheaper than waking a team (a row holds up to K cells; measuring the merge
  // by rows alone kept merges of tens of thousands of rows on one thread).
  const auto request = threads_for_work(
      ctx.team_request(),
      static_cast<double>(ctx.merge_rows.size()) * static_cast<double>(k));
  std::vector<std::vector<std::int64_t>> scratch(static_cast<std::size_t>(team_size(request, chunks)));
  std::vector<std::vector<std::uint32_t>> merged(scratch.size());
  parallel_for_workers(
      chunks,
      [&](std::size_t c, int worker) {
        std::vector<std::int64_t>& counts = scratch[static_cast<std::size_t>(worker)];
        std::vector<std::uint32_t>& out = merged[static_cast<std::size_t>(worker)];
        counts.resize(k);  // zero when new; merge_word_row leaves it zero
        const std::size_t end = std::min(v, (c + 1) * kChunk);
        for (std::size_t w = c * kChunk; w < end; ++w) {
          const std::span<const std::vector<std::uint32_t>* const> rows(ctx.merge_rows.data() + offsets[w],
                                                                         offsets[w + 1] - offsets[w]);
          if (rows.empty()) continue;
          merge_word_row(rows, m.word_topics[w], m.topic_mask, m.topic_bits,
                         static_cast<std::int64_t>(rows.size()) - 1, k, counts, out);
          m.word_topics[w].assign(out.begin(), out.end());
        }
      },
      request);
  for (std::size_t t = 0; t < k; ++t) {
    std::int64_t total = snapshot_totals[t];
    for (std::size_t i = 0; i < num_blocks; ++i)
      total += static_cast<std::int64_t>(ctx.results[i].totals[t]) - static_cast<std::int64_t>(snapshot_totals[t]);
    m.topic_totals[t] = static_cast<std::uint32_t>(std::max<std::int64_t>(total, 0));
  }
}

void release_block_copies(BatchContext& ctx) {
  std::vector<SweepBlock>().swap(ctx.workers);
  std::vector<BlockWorkerSlot>().swap(ctx.slots);
  std::vector<BlockResult>().swap(ctx.results);
  std::vector<std::vector<std::uint32_t>>().swap(ctx.block_words);
  ctx.block_words_docs = nullptr;
  std::vector<std::uint32_t>().swap(ctx.merged_words);
  ctx.merged_rows_of = nullptr;
  std::vector<std::size_t>().swap(ctx.merge_offsets);
  std::vector<const std::vector<std::uint32_t>*>().swap(ctx.merge_rows);
  return_free_pages();
}

}  // namespace merova
