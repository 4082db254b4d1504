#include "models/lda/sweep_batch.hpp"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>  // malloc_trim
#endif

#include "core/base/checks.hpp"

namespace merova {

std::vector<IndexRange> split_even_ranges(std::size_t n, std::size_t parts) {
  const std::size_t p = std::max<std::size_t>(parts, 1);
  const std::size_t count = std::min(std::max<std::size_t>(n, 1), p);
  const std::size_t base = n / count, extra = n % count;
  std::vector<IndexRange> out(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = base + (i < extra ? 1 : 0);
    out[i] = {at, at + len};
    at += len;
  }
  return out;
}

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

void push_theta_draw(std::vector<ThetaDraw>& draws, ThetaDraw&& draw, std::uint64_t keep) {
  draws.push_back(std::move(draw));
  if (draws.size() > keep) draws.erase(draws.begin());
}

namespace {

// Hands the free pages of the heap back to the system. Blocks of a draw's size are carved from
// the heap once the allocator has seen one freed (it raises its threshold for mapping blocks
// of their own), so freeing a draw alone would keep its pages resident.
void return_free_pages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

// The array's memory is reserved up front but written draw by draw, so only the pages of the
// draws copied so far are resident, and each draw is freed once copied. The freed pages go back
// to the system whenever a few MiB have gathered: the peak stays within that of the draws held
// once, and many small draws do not pay a trim (a system call over the whole heap) each.
std::optional<Array3F32> saved_theta_draws(std::vector<ThetaDraw>&& draws, std::size_t docs,
                                                std::size_t topics,
                                                std::optional<std::span<const std::size_t>> placement) {
  if (draws.empty()) return std::nullopt;
  Array3F32 out{draws.size(), docs, topics, {}};
  const std::size_t per_draw = checked_size("num_theta_draws", {docs, topics});
  out.data.reserve(checked_size("num_theta_draws", {draws.size(), docs, topics}));
  constexpr std::size_t kTrimBytes = std::size_t{8} << 20;
  std::size_t freed = 0;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    ThetaDraw& d = draws[i];
    const std::size_t base = i * per_draw;
    ensure(d.cols == 0 || (d.cols <= topics && d.values.size() == d.rows * d.cols),
           "theta draw rows fit the packed array");
    if (!placement && d.rows == docs && d.cols == topics && d.values.size() == per_draw) {
      out.data.insert(out.data.end(), d.values.begin(), d.values.end());
    } else {
      out.data.resize(base + per_draw, 0.0f);
      for (std::size_t j = 0; d.cols > 0 && j < d.rows; ++j) {
        std::size_t r = j;
        if (placement) {
          ensure(j < placement->size(), "a placement entry exists for every theta row");
          r = (*placement)[j];
        }
        ensure(r < docs, "theta draw rows land inside the packed array");
        std::copy_n(d.values.begin() + static_cast<std::ptrdiff_t>(j * d.cols), d.cols,
                    out.data.begin() + static_cast<std::ptrdiff_t>(base + r * topics));
      }
    }
    freed += d.values.capacity() * sizeof(float);
    std::vector<float>().swap(d.values);
    if (freed >= kTrimBytes) {
      return_free_pages();
      freed = 0;
    }
  }
  draws.clear();
  return out;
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

std::vector<std::pair<std::uint64_t, double>> trace_history(std::span<const TracePoint> trace) {
  std::vector<std::pair<std::uint64_t, double>> out;
  out.reserve(trace.size());
  for (const TracePoint& t : trace) out.emplace_back(t.sweeps, t.log_likelihood);
  return out;
}

std::uint64_t theta_interval_for(std::uint64_t iters, std::uint64_t kept) {
  if (kept == 0) return 0;
  if (kept > UINT64_MAX / 2) return 1;
  return std::max<std::uint64_t>(1, iters / (2 * kept));
}

}  // namespace merova
