// The dense block runner with a toy two-phase kernel (tokens move between topics, then documents
// between groups, as the pseudo-document sampler does): agreement with a plain restatement of
// the scheme, independence from the team, count consistency, the merge rules and their clamps,
// footprint verification and size checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/dense_blocks.hpp"
#include "support/errors.hpp"

namespace gibbs_dense_blocks_test {

using namespace merova;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Tables: 0 topic-word K x V, 1 topic totals, 2 group-topic G x K, 3 group totals, 4 documents
// per group (1 x G).
struct Toy {
  std::size_t k = 3, v = 0, g = 4;
  Docs docs;
  std::vector<std::vector<std::uint32_t>> z;  // per token
  std::vector<std::uint32_t> group;           // per document
  std::vector<std::vector<std::uint32_t>> tables;

  std::vector<std::span<std::uint32_t>> spans() {
    std::vector<std::span<std::uint32_t>> out;
    for (auto& t : tables) out.emplace_back(t);
    return out;
  }
  bool operator==(const Toy&) const = default;
};

Toy make_toy(std::size_t num_docs, std::uint64_t seed) {
  Toy t;
  t.v = 12;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  t.tables = {std::vector<std::uint32_t>(t.k * t.v), std::vector<std::uint32_t>(t.k),
              std::vector<std::uint32_t>(t.g * t.k), std::vector<std::uint32_t>(t.g), std::vector<std::uint32_t>(t.g)};
  for (std::size_t d = 0; d < num_docs; ++d) {
    const std::size_t len = d % 5 == 4 ? 0 : 3 + uniform_below(rng, 6);  // some empty documents
    std::vector<std::uint32_t> doc, zd;
    const auto gr = static_cast<std::uint32_t>(uniform_below(rng, t.g));
    for (std::size_t i = 0; i < len; ++i) {
      const auto w = static_cast<std::uint32_t>(uniform_below(rng, t.v));
      const auto k = static_cast<std::uint32_t>(uniform_below(rng, t.k));
      doc.push_back(w);
      zd.push_back(k);
      ++t.tables[0][k * t.v + w], ++t.tables[1][k], ++t.tables[2][gr * t.k + k], ++t.tables[3][gr];
    }
    ++t.tables[4][gr];
    t.docs.push_back(doc);
    t.z.push_back(zd);
    t.group.push_back(gr);
  }
  return t;
}

std::vector<DenseTableSpec> toy_specs(const Toy& t) {
  return {{"num_topics", t.k, t.v, DenseFootprint::Columns},
          {"num_topics", 1, t.k, DenseFootprint::Whole, DenseMerge::RowSumsOf, 0},
          {"num_groups", t.g, t.k, DenseFootprint::Rows},
          {"num_groups", 1, t.g, DenseFootprint::Whole, DenseMerge::RowSumsOf, 2},
          {"num_groups", 1, t.g, DenseFootprint::Columns}};
}

std::size_t draw(MultiplicativePcg128& rng, const std::vector<double>& w) {
  double total = 0;
  for (double x : w) total += x;
  double r = uniform01(rng) * total;
  for (std::size_t i = 0; i < w.size(); ++i)
    if ((r -= w[i]) <= 0) return i;
  return w.size() - 1;
}

// Phase 1 over the block's tokens, then phase 2 over its documents.
auto toy_kernel(Toy& t) {
  return [&t](auto& view, auto& rng, IndexRange items) {
    auto nkw = view.table(0), nk = view.table(1), ngk = view.table(2), ng = view.table(3), gd = view.table(4);
    std::vector<double>& w = view.scratch();
    for (std::size_t d = items.begin; d < items.end; ++d) {
      const std::uint32_t gr = t.group[d];
      view.touch(2, gr);
      for (std::size_t i = 0; i < t.docs[d].size(); ++i) {
        const std::uint32_t word = t.docs[d][i], old = t.z[d][i];
        --nkw[old * t.v + word], --nk[old], --ngk[gr * t.k + old];
        w.assign(t.k, 0.0);
        for (std::size_t k = 0; k < t.k; ++k)
          w[k] = (nkw[k * t.v + word] + 0.1) / (nk[k] + 1.2) * (ngk[gr * t.k + k] + 0.5);
        const auto k = static_cast<std::uint32_t>(draw(rng, w));
        ++nkw[k * t.v + word], ++nk[k], ++ngk[gr * t.k + k];
        t.z[d][i] = k;
        view.touch(0, word);
      }
    }
    for (std::size_t d = items.begin; d < items.end; ++d) {
      const std::uint32_t old = t.group[d];
      std::vector<std::uint32_t> c(t.k, 0);
      for (std::uint32_t k : t.z[d]) ++c[k];
      for (std::size_t k = 0; k < t.k; ++k) ngk[old * t.k + k] -= c[k];
      ng[old] -= static_cast<std::uint32_t>(t.z[d].size());
      --gd[old];
      w.assign(t.g, 0.0);
      for (std::size_t p = 0; p < t.g; ++p) {
        w[p] = gd[p] + 1.0;
        for (std::size_t k = 0; k < t.k; ++k) w[p] *= std::pow((ngk[p * t.k + k] + 0.5) / (ng[p] + 1.5), c[k]);
      }
      const auto p = static_cast<std::uint32_t>(draw(rng, w));
      for (std::size_t k = 0; k < t.k; ++k) ngk[p * t.k + k] += c[k];
      ng[p] += static_cast<std::uint32_t>(t.z[d].size());
      ++gd[p];
      t.group[d] = p;
      view.touch(2, old), view.touch(2, p), view.touch(4, old), view.touch(4, p);
    }
  };
}

using ToyBatch = DenseBatch<std::uint32_t, std::vector<double>>;

Toy run_runner(const Toy& start, std::uint64_t threads, std::size_t workers, int sweeps, bool verify = true) {
  Toy t = start;
  ToyBatch b = make_dense_batch<std::uint32_t, std::vector<double>>(toy_specs(t), t.docs.size(), threads);
  b.max_workers = workers;
  b.verify_footprints = verify;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(42);
  auto kernel = toy_kernel(t);
  for (int s = 0; s < sweeps; ++s) {
    run_dense_sweep(b, t.spans(), rng, kernel);
  }
  return t;
}

// The scheme restated: P full copies of every table, merged cell by cell as
// max(0, sum of blocks - (P - 1) x snapshot), totals recomputed from the merged rows.
Toy run_reference(const Toy& start, std::uint64_t threads, int sweeps) {
  Toy t = start;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(42);
  auto kernel = toy_kernel(t);
  for (int s = 0; s < sweeps; ++s) {
    const std::uint64_t seed = rng.next_u64();
    const auto ranges = split_even_ranges(t.docs.size(), threads);
    const std::size_t nb = ranges.size();
    std::vector<std::vector<std::vector<std::uint32_t>>> copies(nb, t.tables);
    for (std::size_t b = 0; b < nb; ++b) {
      std::vector<std::span<std::uint32_t>> spans;
      for (auto& x : copies[b]) spans.emplace_back(x);
      std::vector<double> scratch;
      DenseBlockView<std::uint32_t, std::vector<double>> view(spans, &scratch, nullptr, nullptr);
      auto block_rng = seed_rng_from_u64<MultiplicativePcg128>((b * 0x9E3779B97F4A7C15ull) ^ seed);
      kernel(view, block_rng, ranges[b]);
    }
    for (std::size_t tab : {0u, 2u, 4u})
      for (std::size_t c = 0; c < t.tables[tab].size(); ++c) {
        std::int64_t sum = -static_cast<std::int64_t>(nb - 1) * t.tables[tab][c];
        for (std::size_t b = 0; b < nb; ++b) sum += copies[b][tab][c];
        t.tables[tab][c] = static_cast<std::uint32_t>(std::max<std::int64_t>(sum, 0));
      }
    for (auto [tot, src, cols] : {std::tuple{1u, 0u, t.v}, std::tuple{3u, 2u, t.k}})
      for (std::size_t r = 0; r < t.tables[tot].size(); ++r) {
        std::uint32_t sum = 0;
        for (std::size_t c = 0; c < cols; ++c) sum += t.tables[src][r * cols + c];
        t.tables[tot][r] = sum;
      }
  }
  return t;
}

void expect_consistent(const Toy& t) {
  Toy want = t;
  for (auto& tab : want.tables) std::fill(tab.begin(), tab.end(), 0u);
  for (std::size_t d = 0; d < t.docs.size(); ++d) {
    for (std::size_t i = 0; i < t.docs[d].size(); ++i) {
      const std::uint32_t k = t.z[d][i];
      ++want.tables[0][k * t.v + t.docs[d][i]], ++want.tables[1][k], ++want.tables[2][t.group[d] * t.k + k];
      ++want.tables[3][t.group[d]];
    }
    ++want.tables[4][t.group[d]];
  }
  EXPECT_EQ(t.tables, want.tables);
}

}  // namespace

TEST(DenseBatch, MatchesThePlainSchemeForAnyTeam) {
  // Block counts 2, 3, at the machine, and above the 23 documents (one document per block);
  // teams of 1, 2, 3 workers and the machine's: every run is the plain scheme's, bit for bit.
  const Toy start = make_toy(23, 5);
  for (std::uint64_t threads : {2u, 3u, 8u, 100u}) {
    const Toy want = run_reference(start, threads, 4);
    expect_consistent(want);
    for (std::size_t workers : {1u, 2u, 3u, 0u}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << " workers " << workers);
      const Toy got = run_runner(start, threads, workers, 4);
      EXPECT_EQ(got, want);
      expect_consistent(got);
    }
  }
  // The block count decides the result (100 and 23 both give 23 blocks); the serial path
  // differs from every parallel one.
  EXPECT_EQ(run_runner(start, 100, 0, 3), run_runner(start, 23, 0, 3));
  EXPECT_NE(run_runner(start, 3, 0, 3), run_runner(start, 2, 0, 3));
  const Toy serial = run_runner(start, 1, 0, 3);
  expect_consistent(serial);
  EXPECT_NE(serial, run_runner(start, 2, 0, 3));
}

TEST(DenseBatch, OneMainDrawPerParallelSweep) {
  Toy t = make_toy(6, 2);
  ToyBatch b = make_dense_batch<std::uint32_t, std::vector<double>>(toy_specs(t), t.docs.size(), 4);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1), expected = rng;
  expected.next_u64();
  run_dense_sweep(b, t.spans(), rng, toy_kernel(t));
  EXPECT_EQ(rng.state(), expected.state());
  EXPECT_EQ(dense_block_count(b), 4u);
  // No items: one empty block, nothing changes.
  Toy none = make_toy(0, 2);
  ToyBatch empty = make_dense_batch<std::uint32_t, std::vector<double>>(toy_specs(none), 0, 4);
  const Toy before = none;
  run_dense_sweep(empty, none.spans(), rng, toy_kernel(none));
  EXPECT_EQ(dense_block_count(empty), 1u);
  EXPECT_EQ(none, before);
}

TEST(DenseBatch, MergeRulesAndClamps) {
  // Three blocks each set their copies to fixed values; the merge follows each table's rule.
  // Table 0 (Columns, integer): snapshot {5, 1}; the blocks change column 0 by -4, -4, +1 and
  // column 1 by 0, -1, -1: 5 - 7 and 1 - 2 clamp to 0. Table 1 (Whole): {2, 0} + {0, 3}.
  std::vector<DenseTableSpec> specs = {{"a", 1, 2, DenseFootprint::Columns}, {"b", 1, 2, DenseFootprint::Whole}};
  DenseBatch<std::int32_t> b = make_dense_batch<std::int32_t>(specs, 3, 3);
  std::vector<std::int32_t> a = {5, 1}, w = {2, 0};
  const std::int32_t set_a[3][2] = {{1, 1}, {1, 0}, {6, 0}}, set_w[3][2] = {{2, 3}, {0, 0}, {2, 0}};
  auto kernel = [&](auto& view, auto&, IndexRange items) {
    const std::size_t i = items.begin;
    for (std::size_t c = 0; c < 2; ++c) {
      if (view.table(0)[c] != set_a[i][c]) view.touch(0, c);
      view.table(0)[c] = set_a[i][c];
      view.table(1)[c] = set_w[i][c];
    }
  };
  for (std::size_t workers : {1u, 0u}) {
    a = {5, 1}, w = {2, 0};
    b.max_workers = workers;
    b.verify_footprints = true;
    std::span<std::int32_t> tables[] = {a, w};
    run_dense_parallel_sweep(b, tables, 7, kernel);
    EXPECT_EQ(a, (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(w, (std::vector<std::int32_t>{0, 3}));
  }

  // Floating counts: SumOfChanges (snapshot, then (block - snapshot) + cell in block order) and
  // SumMinusSnapshots (blocks summed in order, minus the snapshot twice); NaN kept or zeroed.
  std::vector<DenseTableSpec> fspecs = {{"f", 1, 3, DenseFootprint::Whole},
                                        {"g", 1, 3, DenseFootprint::Whole, DenseMerge::SumMinusSnapshots, 0, true}};
  DenseBatch<double> fb = make_dense_batch<double>(fspecs, 3, 3);
  const double snap[3] = {1e16, 0.5, 1.0};
  const double vals[3][3] = {{1e16 + 2, 0.0, NAN}, {1e16 + 2, 0.0, 1.0}, {1.0, 0.7, 1.0}};
  auto fkernel = [&](auto& view, auto&, IndexRange items) {
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t c = 0; c < 3; ++c) view.table(t)[c] = vals[items.begin][c];
  };
  std::vector<double> f(snap, snap + 3), g(snap, snap + 3);
  std::span<double> ftables[] = {f, g};
  run_dense_parallel_sweep(fb, ftables, 1, fkernel);
  double want_f[3], want_g[3];
  for (std::size_t c = 0; c < 3; ++c) {
    double cell = snap[c], sum = vals[0][c];
    for (std::size_t i = 0; i < 3; ++i) cell = (vals[i][c] - snap[c]) + cell;
    for (std::size_t i = 1; i < 3; ++i) sum = sum + vals[i][c];
    sum = sum - snap[c] * 2.0;
    want_f[c] = std::isnan(cell) ? cell : (cell < 0 ? 0.0 : cell);
    want_g[c] = std::isnan(sum) || sum < 0 ? 0.0 : sum;
  }
  EXPECT_EQ(f[0], want_f[0]);
  EXPECT_EQ(g[0], want_g[0]);
  EXPECT_EQ(f[1], 0.0);   // 0.5 - 0.5 - 0.5 + 0.2 < 0: clamped
  EXPECT_EQ(g[1], 0.0);
  EXPECT_TRUE(std::isnan(f[2]));  // NaN kept
  EXPECT_EQ(g[2], 0.0);           // NaN to 0
}

TEST(DenseBatch, FootprintsAndSizesAreChecked) {
  // A write outside the reported columns is an invariant failure under verification.
  std::vector<DenseTableSpec> specs = {{"num_topics", 2, 3, DenseFootprint::Columns}};
  DenseBatch<std::uint32_t> b = make_dense_batch<std::uint32_t>(specs, 4, 2);
  b.verify_footprints = true;
  std::vector<std::uint32_t> n(6, 1);
  std::span<std::uint32_t> tables[] = {n};
  auto sloppy = [](auto& view, auto&, IndexRange) { view.table(0)[4] = 9; };  // row 1, column 1, unreported
  EXPECT_THROW(run_dense_parallel_sweep(b, tables, 3, sloppy),
               InternalError);
  auto touched = [](auto& view, auto&, IndexRange) {
    view.table(0)[4] = 2;
    view.touch(0, 1);
  };
  run_dense_parallel_sweep(b, tables, 3, touched);
  EXPECT_EQ(n, (std::vector<std::uint32_t>{1, 1, 1, 1, 3, 1}));  // 2 + 2 - 1

  // Sizes: K x V (or its copies) past what can be allocated names the argument.
  const std::size_t huge = std::size_t{1} << 40;
  EXPECT_EQ(test_support::value_error_of([&] {
              make_dense_batch<std::uint32_t>({{"num_topics", huge, huge, DenseFootprint::Columns}}, 10, 4);
            }),
            "num_topics is too large to allocate");
  // A Whole table is recorded once per block: 2^50 cells x 100000 blocks.
  EXPECT_EQ(test_support::value_error_of([&] {
              make_dense_batch<std::uint32_t>({{"num_groups", 1, std::size_t{1} << 50}}, 100000, 100000);
            }),
            "num_groups is too large to allocate");
  EXPECT_THROW(make_dense_batch<double>({{"x", 1, 2, DenseFootprint::Rows, DenseMerge::SumMinusSnapshots}}, 2, 2),
               InternalError);
  // Column sums of a 4 x 3 table have 3 cells, row sums 4.
  EXPECT_THROW(make_dense_batch<std::uint32_t>({{"v", 4, 3, DenseFootprint::Rows},
                                                {"k", 1, 4, DenseFootprint::Whole, DenseMerge::ColumnSumsOf, 0}},
                                               2, 2),
               InternalError);
  make_dense_batch<std::uint32_t>(
      {{"v", 4, 3, DenseFootprint::Rows}, {"k", 1, 3, DenseFootprint::Whole, DenseMerge::ColumnSumsOf, 0}}, 2, 2);
}

namespace {

// Blocks (one item each) that report two lines in three of a lines x per_line table and move
// cells of those lines by values from a generator of their own, some below zero. Returns the
// merged table after one parallel sweep, run by the runner or restated from full copies.
template <class Count>
std::vector<Count> merge_large(DenseFootprint footprint, std::size_t nb, std::size_t workers, bool reference) {
  const std::size_t lines = 300, per_line = 1000;
  const bool by_rows = footprint == DenseFootprint::Rows;
  const std::size_t rows = by_rows ? lines : per_line, cols = by_rows ? per_line : lines;
  std::vector<Count> table(rows * cols);
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = static_cast<Count>(c % 7);
  auto kernel = [&](auto& view, auto&, IndexRange items) {
    const std::size_t i = items.begin;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(100 + i);
    std::span<Count> t = view.table(0);
    for (std::size_t line = 0; line < lines; ++line) {
      if ((line + i) % 3 == 0) continue;
      view.touch(0, line);
      for (std::size_t q = 0; q < per_line; q += 1 + uniform_below(rng, 4)) {
        Count& cell = t[by_rows ? line * cols + q : q * cols + line];
        if constexpr (std::is_integral_v<Count>) {
          cell = static_cast<Count>(uniform_below(rng, 9));
        } else {
          cell = cell * 0.3 + (uniform01(rng) - 0.4) * 1e3;  // changes of mixed magnitudes
        }
      }
    }
  };
  if (!reference) {
    DenseBatch<Count> b = make_dense_batch<Count>({{"x", rows, cols, footprint}}, nb, nb);
    b.max_workers = workers;
    b.verify_footprints = true;
    std::span<Count> tables[] = {table};
    run_dense_parallel_sweep(b, tables, 9, kernel);
    return table;
  }
  std::vector<std::vector<Count>> copies(nb, table);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(0);
  for (std::size_t i = 0; i < nb; ++i) {
    std::span<Count> spans[] = {copies[i]};
    DenseBlockView<Count> view(spans, nullptr, nullptr, nullptr);
    kernel(view, rng, IndexRange{i, i + 1});
  }
  for (std::size_t c = 0; c < table.size(); ++c) {
    const std::size_t line = by_rows ? c / cols : c % cols;
    using A = std::conditional_t<std::is_integral_v<Count>, std::int64_t, Count>;
    A cell = A(table[c]);
    bool reported = false;
    for (std::size_t i = 0; i < nb; ++i)
      if ((line + i) % 3 != 0) {
        cell = (A(copies[i][c]) - A(table[c])) + cell;
        reported = true;
      }
    if (reported) table[c] = static_cast<Count>(cell < 0 ? A(0) : cell);
  }
  return table;
}

}  // namespace

TEST(DenseBatch, LargeLineMergesAreTheCellwiseSums) {
  // Large enough that the merge runs over line chunks on the team: for integer and floating
  // counts, rows and columns, and any team (one worker holds several blocks, so some are
  // extracted), every cell is the block-order sum of its reported changes, bit for bit.
  for (DenseFootprint footprint : {DenseFootprint::Rows, DenseFootprint::Columns}) {
    const std::vector<std::uint32_t> want = merge_large<std::uint32_t>(footprint, 5, 0, true);
    const std::vector<double> want_f = merge_large<double>(footprint, 5, 0, true);
    for (std::size_t workers : {1u, 2u, 0u}) {
      SCOPED_TRACE(::testing::Message() << "rows " << (footprint == DenseFootprint::Rows) << " workers " << workers);
      EXPECT_EQ(merge_large<std::uint32_t>(footprint, 5, workers, false), want);
      EXPECT_EQ(merge_large<double>(footprint, 5, workers, false), want_f);
    }
  }
}

}  // namespace gibbs_dense_blocks_test
