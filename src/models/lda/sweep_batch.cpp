#include "models/lda/sweep_batch.hpp"

#include <algorithm>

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

void merge_word_row(std::span<const std::vector<std::vector<std::uint32_t>>* const> blocks,
                    const std::vector<std::uint32_t>& shared, std::size_t word, std::uint32_t topic_mask,
                    std::uint32_t topic_bits, std::int64_t multiplier, std::uint64_t num_topics,
                    std::span<std::int64_t> scratch, std::vector<std::uint32_t>& out) {
  ensure(scratch.size() >= num_topics, "merge scratch holds K counters");
  std::fill(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(num_topics), 0);
  for (const auto* rows : blocks) {
    for (std::uint32_t e : (*rows)[word]) {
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
  out.clear();
  for (std::uint64_t t = 0; t < num_topics; ++t)
    if (scratch[t] > 0) out.push_back((static_cast<std::uint32_t>(scratch[t]) << topic_bits) | static_cast<std::uint32_t>(t));
  std::sort(out.begin(), out.end(), [](std::uint32_t a, std::uint32_t b) { return a > b; });
  if (out.size() < shared_len) out.resize(shared_len, 0);
}

void merge_block_counts(TopicModel& m, std::span<const SweepBlock> blocks,
                        std::span<const std::uint32_t> snapshot_totals, std::uint64_t num_threads) {
  const std::size_t nb = blocks.size();
  const std::size_t k = m.num_topics;
  const std::size_t v = m.word_topics.size();
  std::vector<const std::vector<std::vector<std::uint32_t>>*> rows(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    ensure(blocks[i].rows.size() == v && blocks[i].totals.size() == k, "block results match the model");
    rows[i] = &blocks[i].rows;
  }
  const std::int64_t multiplier = static_cast<std::int64_t>(nb) - 1;
  // Words in chunks; each chunk has its own scratch and rebuilds its words' rows in place
  // (every row is read whole before it is rewritten).
  constexpr std::size_t kChunk = 2048;
  const std::size_t chunks = (v + kChunk - 1) / kChunk;
  parallel_for(
      chunks,
      [&](std::size_t c) {
        std::vector<std::int64_t> scratch(k);
        std::vector<std::uint32_t> merged;
        merged.reserve(k);
        const std::size_t end = std::min(v, (c + 1) * kChunk);
        for (std::size_t w = c * kChunk; w < end; ++w) {
          // A row nobody touched (the common case for rare words) merges to itself.
          bool same = true;
          for (std::size_t i = 0; i < nb && same; ++i) same = (*rows[i])[w] == m.word_topics[w];
          if (same) continue;
          merge_word_row(rows, m.word_topics[w], w, m.topic_mask, m.topic_bits, multiplier, k, scratch, merged);
          m.word_topics[w].assign(merged.begin(), merged.end());
        }
      },
      static_cast<int>(std::max<std::uint64_t>(num_threads, 1)));
  for (std::size_t t = 0; t < k; ++t) {
    std::int64_t total = snapshot_totals[t];
    for (std::size_t i = 0; i < nb; ++i)
      total += static_cast<std::int64_t>(blocks[i].totals[t]) - static_cast<std::int64_t>(snapshot_totals[t]);
    m.topic_totals[t] = static_cast<std::uint32_t>(std::max<std::int64_t>(total, 0));
  }
}

void sweep_batch_lda(BatchContext& ctx, TopicModel& m, std::span<const DocIds> docs, MultiplicativePcg128& rng,
                     std::uint64_t sweeps) {
  ++ctx.batch_counter;
  const SparsePriors priors = sparse_priors(m);
  if (ctx.num_threads < 2) {
    sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, docs, priors, rng, ctx.serial_scratch);
    return;
  }
  const std::uint64_t passes = std::max<std::uint64_t>(sweeps, 1);
  run_block_batch(ctx, m, docs, batch_seed(ctx.seed, ctx.batch_counter),
                  [&](SweepBlock& b, MultiplicativePcg128& block_rng, std::span<DocIds> z, std::span<const DocIds> words) {
                    for (std::uint64_t s = 0; s < passes; ++s)
                      sample_docs_sparse(b.rows, b.totals, z, words, priors, block_rng, b.scratch);
                  });
}

void push_theta_draw(std::vector<ThetaDraw>& draws, ThetaDraw&& draw, std::uint64_t keep) {
  draws.push_back(std::move(draw));
  if (draws.size() > keep) draws.erase(draws.begin());
}

std::optional<PackedThetaDraws> pack_theta_draws(std::span<const ThetaDraw> draws, std::size_t docs,
                                                 std::size_t topics,
                                                 std::optional<std::span<const std::size_t>> placement) {
  if (draws.empty()) return std::nullopt;
  PackedThetaDraws out;
  out.draws = draws.size();
  out.docs = docs;
  out.topics = topics;
  out.values.assign(checked_size("num_theta_draws", {draws.size(), docs, topics}), 0.0f);
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const ThetaDraw& d = draws[i];
    if (d.cols == 0) continue;
    ensure(d.cols <= topics && d.values.size() == d.rows * d.cols, "theta draw rows fit the packed array");
    for (std::size_t j = 0; j < d.rows; ++j) {
      std::size_t r = j;
      if (placement) {
        ensure(j < placement->size(), "a placement entry exists for every theta row");
        r = (*placement)[j];
      }
      ensure(r < docs, "theta draw rows land inside the packed array");
      std::copy_n(d.values.begin() + static_cast<std::ptrdiff_t>(j * d.cols), d.cols,
                  out.values.begin() + static_cast<std::ptrdiff_t>((i * docs + r) * topics));
    }
  }
  return out;
}

std::optional<SavedArray3F32> saved_theta_draws(std::span<const ThetaDraw> draws, std::size_t docs,
                                                std::size_t topics) {
  auto packed = pack_theta_draws(draws, docs, topics);
  if (!packed) return std::nullopt;
  return SavedArray3F32{packed->draws, packed->docs, packed->topics, std::move(packed->values)};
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
