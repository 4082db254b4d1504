// The block split shared by the parallel Gibbs runners, and the sparse runner over TopicModel's
// word rows: the word-row merge, the reused worker copies against a plain restatement of the
// batch, and a runner driven by a kernel of the caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/gibbs_sparse.hpp"
#include "models/gibbs/sparse_blocks.hpp"
#include "models/lda/lda_batch.hpp"

namespace gibbs_sparse_blocks_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::planted_corpus;
using merova::testing::random_topic_model;

TEST(SparseBlocks, SplitEvenRanges) {
  using R = std::vector<IndexRange>;
  EXPECT_EQ(split_even_ranges(0, 4), (R{{0, 0}}));
  EXPECT_EQ(split_even_ranges(10, 4), (R{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
  EXPECT_EQ(split_even_ranges(7, 3), (R{{0, 3}, {3, 5}, {5, 7}}));
  EXPECT_EQ(split_even_ranges(3, 8), (R{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(split_even_ranges(5, 0), (R{{0, 5}}));
}

TEST(SparseBlocks, MergeWordRowAddsEveryBlocksChange) {
  // Shared {2: 4}; blocks {2: 5} and {2: 3, 0: 1} -> {2: 4, 0: 1}, topic 2 first (K = 3, 2 bits).
  const std::vector<std::vector<std::uint32_t>> shared = {{(4u << 2) | 2, 0, 0}};
  const std::vector<std::vector<std::uint32_t>> b1 = {{(5u << 2) | 2, 0, 0}};
  const std::vector<std::vector<std::uint32_t>> b2 = {{(3u << 2) | 2, (1u << 2) | 0, 0}};
  const std::vector<std::uint32_t>* blocks[] = {&b1[0], &b2[0]};
  std::vector<std::int64_t> scratch(3);
  std::vector<std::uint32_t> out;
  merge_word_row(blocks, shared[0], 3, 2, 1, 3, scratch, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{(4u << 2) | 2, (1u << 2) | 0, 0}));
  // A topic every token left disappears; zero slots keep the row's length.
  const std::vector<std::vector<std::uint32_t>> b3 = {{(4u << 2) | 1, 0, 0}};
  const std::vector<std::uint32_t>* one[] = {&b3[0]};
  merge_word_row(one, shared[0], 3, 2, 0, 3, scratch, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{(4u << 2) | 1, 0, 0}));
  // Topic 0 left the word in both blocks (its counter ends at -1); every counter is zero after
  // each call, so the next word starts clean.
  const std::vector<std::uint32_t> shared2 = {(4u << 2) | 2, (1u << 2) | 0};
  const std::vector<std::uint32_t> c1 = {(5u << 2) | 2, 0}, c2 = {(4u << 2) | 2, (1u << 2) | 1};
  const std::vector<std::uint32_t>* two[] = {&c1, &c2};
  merge_word_row(two, shared2, 3, 2, 1, 3, scratch, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{(5u << 2) | 2, (1u << 2) | 1}));
  EXPECT_EQ(scratch, (std::vector<std::int64_t>{0, 0, 0}));
}

namespace {

// The parallel batch restated plainly: every block sweeps a full copy of the rows and totals,
// and every word merges all blocks' rows.
void reference_batch(TopicModel& m, std::span<const DocIds> docs, std::uint64_t threads, std::uint64_t seed,
                     std::uint64_t batch_index, std::uint64_t sweeps) {
  const auto ranges = split_even_ranges(docs.size(), threads);
  const SparsePriors priors = sparse_priors(m);
  std::vector<TopicModel> copies(ranges.size(), m);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(block_seed(batch_seed(seed, batch_index), i));
    SparseScratch scratch;
    const std::size_t len = ranges[i].end - ranges[i].begin;
    for (std::uint64_t s = 0; s < std::max<std::uint64_t>(sweeps, 1); ++s)
      sample_docs_sparse(copies[i].word_topics, copies[i].topic_totals,
                         std::span<DocIds>(copies[i].assignments).subspan(ranges[i].begin, len),
                         docs.subspan(ranges[i].begin, len), priors, rng, scratch);
  }
  std::vector<std::int64_t> scratch(m.num_topics);
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < m.word_topics.size(); ++w) {
    std::vector<const std::vector<std::uint32_t>*> rows;
    for (const auto& c : copies) rows.push_back(&c.word_topics[w]);
    merge_word_row(rows, m.word_topics[w], m.topic_mask, m.topic_bits, static_cast<std::int64_t>(rows.size()) - 1,
                   m.num_topics, scratch, out);
    m.word_topics[w] = out;
  }
  for (std::size_t t = 0; t < m.num_topics; ++t) {
    std::int64_t total = m.topic_totals[t];
    for (const auto& c : copies) total += std::int64_t(c.topic_totals[t]) - std::int64_t(m.topic_totals[t]);
    m.topic_totals[t] = static_cast<std::uint32_t>(std::max<std::int64_t>(total, 0));
  }
  for (std::size_t i = 0; i < ranges.size(); ++i)
    for (std::size_t d = ranges[i].begin; d < ranges[i].end; ++d) m.assignments[d] = copies[i].assignments[d];
}

}  // namespace

TEST(SparseBlocks, ReusedWorkerCopiesGiveThePlainBlockResult) {
  // Block counts below, at and far above the team, on teams of 1, 2, 3 workers and the machine's:
  // the worker copies, their extraction and the footprint merge change nothing.
  const Corpus c = planted_corpus(5, 8, 37, 12, 11);
  for (std::uint64_t threads : {2u, 3u, 8u, 37u, 100000u})
    for (std::uint64_t sweeps : {1u, 3u}) {
      const TopicModel start = random_topic_model(c, 5, 0.5, 0.05, 8);
      TopicModel want = start;
      for (std::uint64_t b = 1; b <= 4; ++b) reference_batch(want, c.docs, threads, 5, b, sweeps);
      for (std::size_t workers : {1u, 2u, 3u, 0u}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads << " sweeps " << sweeps << " workers " << workers);
        TopicModel m = start;
        BatchContext ctx;
        ctx.num_threads = threads;
        ctx.seed = 5;
        ctx.max_workers = workers;
        auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
        for (int b = 0; b < 4; ++b) sweep_batch_lda(ctx, m, c.docs, rng, sweeps);
        EXPECT_EQ(m, want);
      }
    }
}

TEST(SparseBlocks, RunnerTakesAnyPerBlockKernel) {
  // A per-document prior (as DMR passes): the cache and smoothing mass are prepared per document.
  const Corpus c = planted_corpus(3, 6, 24, 15, 8);
  TopicModel m = random_topic_model(c, 3, 0.3, 0.05, 4);
  Matrix doc_alpha(c.num_docs(), 3);
  for (std::size_t d = 0; d < c.num_docs(); ++d)
    for (std::size_t k = 0; k < 3; ++k) doc_alpha(d, k) = 0.05 + 0.1 * static_cast<double>((d + k) % 3);
  auto run = [&](TopicModel model) {
    BatchContext ctx;
    ctx.num_threads = 3;
    for (std::uint64_t b = 1; b <= 10; ++b)
      run_block_batch(ctx, model, c.docs, batch_seed(9, b),
                      [&](SweepBlock& blk, MultiplicativePcg128& rng, std::span<DocIds> z, std::span<const DocIds> words) {
                        for (std::size_t i = 0; i < z.size(); ++i) {
                          SparsePriors p = sparse_priors(model);
                          p.alpha = doc_alpha.row(blk.docs.begin + i).data();
                          prepare_sparse_sweep(blk.scratch, blk.totals, p);
                          sample_doc_sparse(blk.rows, blk.totals.data(), z[i], words[i], p, rng, blk.scratch);
                        }
                      });
    return model;
  };
  const TopicModel a = run(m);
  expect_consistent(a, c.docs);
  EXPECT_EQ(a, run(m));
  EXPECT_NE(a, m);
  // A kernel that changes nothing merges back to the same state.
  BatchContext ctx;
  ctx.num_threads = 4;
  TopicModel same = m;
  run_block_batch(ctx, same, c.docs, 1, [](SweepBlock&, MultiplicativePcg128&, std::span<DocIds>, std::span<const DocIds>) {});
  EXPECT_EQ(same, m);
}

}  // namespace gibbs_sparse_blocks_test
