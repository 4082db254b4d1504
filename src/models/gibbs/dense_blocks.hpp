// Block-parallel sweeps over dense count tables (the AD-LDA scheme), generic over the count type
// and the per-block kernel. The samplers that keep dense K x V tables (SeededLDA, PT, PA,
// KeyATM, BTM) describe their shared tables once and hand one kernel; this runner does the rest:
//
//   * P = min(max(N, 1), num_threads) blocks of contiguous items (documents, biterms), the
//     earlier blocks one item longer (split_even_ranges);
//   * one 64-bit draw s from the main generator per sweep, block b's MultiplicativePcg128
//     seeded with seed_rng_from_u64((b x 0x9E3779B97F4A7C15) XOR s);
//   * every block sweeps its items against private copies of all shared tables, which start
//     from the tables as they were before the sweep (the snapshot: the shared tables are not
//     written until the merge) and never see another block's changes;
//   * the merge, cell by cell in block order, by each table's rule (DenseTableSpec); a large
//     Rows/Columns merge spreads its lines over the team, which changes no sum.
//
// Per-item state that blocks own outright (assignments, document-topic rows) is not copied: the
// kernel writes the shared rows of its own items in place, which is the same as taking each
// item's rows from its block afterwards.
//
// Results depend on the seed, the inputs and P only: the blocks run on a team of at most the
// machine's threads, each worker reusing one private copy for the blocks it runs (see
// run_blocks_on_workers), so a num_threads far above the machine costs P small blocks, not P
// copies of the tables. To find what a block changed without scanning whole tables, a large
// table declares a Rows or Columns footprint and the kernel reports the lines it writes with
// `touch`; small tables (totals) use the Whole footprint and need no reports.
//
// Interrupts. With `progress` set on the batch, a kernel's `view.spend(units)` for each item
// polls it on the calling thread (the serial sweep, and the blocks the calling thread runs in a
// parallel one); a stop thrown there ends the other blocks at their next item, and the sweep
// rethrows it before any merge. Polling changes no result.
//
// Usage (SeededLDA-like: a K x V table and its row sums, documents' rows written in place):
//
//   DenseBatch<std::uint32_t, Weights> batch = make_dense_batch<std::uint32_t, Weights>(
//       {{"num_topics", K, V, DenseFootprint::Columns},
//        {"num_topics", 1, K, DenseFootprint::Whole, DenseMerge::RowSumsOf, 0}},
//       D, num_threads);
//   auto kernel = [&](DenseBlockView<std::uint32_t, Weights>& view, auto& rng, IndexRange docs) {
//     std::span<std::uint32_t> nkw = view.table(0), nk = view.table(1);
//     ... for each token of word w: change nkw[k * V + w], nk[k]; view.touch(0, w); ...
//   };
//   std::span<std::uint32_t> tables[] = {nkw_storage, nk_storage};
//   run_dense_sweep(batch, tables, master_rng, kernel);   // serial when num_threads < 2
//
// A word-major table (V x K: one contiguous row of topic counts per word) declares the Rows
// footprint, is touched by word, and takes its totals with ColumnSumsOf.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/blocks.hpp"

namespace merova {

// Which cells of a table a block may have changed.
enum class DenseFootprint {
  Whole,    // any cell: the block's whole copy goes to the merge (small tables only)
  Rows,     // only the rows the kernel reported with touch(table, row)
  Columns,  // only the columns the kernel reported with touch(table, column)
};

// How the blocks' copies of a table become the shared table. For integer counts the first two
// give the same numbers, max(0, sum of blocks - (P - 1) x snapshot), computed in signed 64-bit;
// for floating counts their summation orders differ, and the sampler picks the one it states.
enum class DenseMerge {
  // Cellwise: start from the snapshot; for each block in order that reported the cell
  // (Rows/Columns) or for every block (Whole): cell = (block - snapshot) + cell; then clamp.
  // With floating counts the reported lines are exactly the terms of that sum, so a kernel
  // reports every line its model's rule lists (e.g. every word of the block's documents), not
  // only those whose values moved.
  SumOfChanges,
  // Cellwise: (block 0 + block 1 + ... in order) - snapshot x (P - 1), then clamp. Whole only.
  SumMinusSnapshots,
  // Entry r = the sum of row r of the merged table `source` (in column order): totals. The
  // blocks' copies are their working totals during the sweep and are not merged.
  RowSumsOf,
  // Entry c = the sum of column c of the merged `source` (in row order): the totals of a
  // word-major (V x K) table. Otherwise as RowSumsOf.
  ColumnSumsOf,
};

// One shared table, row-major rows x cols.
struct DenseTableSpec {
  std::string name;  // the user's argument named when the table is too large to allocate
  std::size_t rows = 1;
  std::size_t cols = 0;
  DenseFootprint footprint = DenseFootprint::Whole;
  DenseMerge merge = DenseMerge::SumOfChanges;
  std::size_t source = 0;    // RowSumsOf/ColumnSumsOf: the summed table (its rows/columns = this table's cells)
  bool nan_to_zero = false;  // floating counts: a merged NaN becomes 0 (negatives always do)
};

// No kernel scratch.
struct NoDenseScratch {};

namespace dense_detail {

// Thrown by view.spend on a block of another thread once a poll has stopped the sweep; the
// runner catches it, so only the poll's own exception leaves the sweep.
struct BlockStopped {};

// The accumulator of a merge: exact signed 64-bit for integer counts, the count type otherwise.
template <class Count>
using Acc = std::conditional_t<std::is_integral_v<Count>, std::int64_t, Count>;

// A worker's private copies, line marks of its current block, and the kernel's scratch. Workers
// and records sit on cache lines of their own: neighbours are written by different workers.
template <class Count, class Scratch>
struct alignas(64) Worker {
  std::vector<std::vector<Count>> copy;          // per table
  std::vector<std::vector<std::uint8_t>> marked;  // per Rows/Columns table: lines reported by the block
  Scratch scratch{};
};

// What one block hands to the merge: per table the lines it reported and, once extracted from
// its worker, the values of those lines (or of the whole table) in cell order.
template <class Count>
struct alignas(64) Record {
  std::vector<std::vector<std::size_t>> lines;
  std::vector<std::vector<Count>> values;
  bool extracted = false;
};

// Merge working space of one SumOfChanges/SumMinusSnapshots table, kept between sweeps.
template <class Count>
struct MergeTable {
  std::vector<Acc<Count>> acc;
  std::vector<std::uint8_t> seen;
  std::vector<std::size_t> cells;
  // Rows/Columns tables: the blocks' reports grouped by line (blocks in order within a line):
  // where each report's values start and the step between them.
  struct LineValues {
    const Count* first = nullptr;
    std::size_t step = 1;
  };
  std::vector<std::size_t> line_offsets;
  std::vector<std::size_t> fill;
  std::vector<LineValues> reports;
};

}  // namespace dense_detail

// State of the dense sweeps of one fit; make it with make_dense_batch. Buffers are allocated at
// the first parallel sweep and kept, so later sweeps only copy.
template <class Count, class Scratch = NoDenseScratch>
struct DenseBatch {
  static_assert(std::is_arithmetic_v<Count>, "dense counts are integers or floating-point numbers");
  std::vector<DenseTableSpec> tables;
  std::size_t num_items = 0;      // N: documents, biterms, ...
  std::uint64_t num_threads = 1;  // P = min(max(N, 1), num_threads) blocks; < 2: serial sweeps
  std::size_t max_workers = 0;    // team cap below the machine's threads (0: none); never changes results
  bool verify_footprints = false; // InternalError when a block changes a cell outside its footprint
  Progress* progress = nullptr;   // polled through the kernels' view.spend (none: no polls)
  Scratch serial_scratch{};       // the kernel's scratch in serial sweeps

  std::vector<dense_detail::Worker<Count, Scratch>> workers;
  std::vector<BlockWorkerSlot> slots;
  std::vector<dense_detail::Record<Count>> records;
  std::vector<dense_detail::MergeTable<Count>> merge;
  std::uint64_t runs = 0;
};

// Checks the table specs and every size the batch allocates (each table; a copy per worker; a
// Whole table once per block; the merge space) through checked_size, naming the table's
// argument, so an impossible request is a ValueError before anything is allocated.
void check_dense_tables(std::span<const DenseTableSpec> tables, std::size_t num_items, std::uint64_t num_threads,
                        std::size_t count_bytes);

template <class Count, class Scratch = NoDenseScratch>
DenseBatch<Count, Scratch> make_dense_batch(std::vector<DenseTableSpec> tables, std::size_t num_items,
                                            std::uint64_t num_threads) {
  check_dense_tables(tables, num_items, num_threads, sizeof(Count));
  DenseBatch<Count, Scratch> b;
  b.tables = std::move(tables);
  b.num_items = num_items;
  b.num_threads = std::max<std::uint64_t>(num_threads, 1);
  return b;
}

// Number of blocks of a parallel sweep: min(max(N, 1), num_threads).
template <class Count, class Scratch>
std::size_t dense_block_count(const DenseBatch<Count, Scratch>& b) {
  return std::min<std::uint64_t>(std::max<std::size_t>(b.num_items, 1), b.num_threads);
}

// What a kernel sees: the tables it sweeps against (private copies in a parallel sweep, the
// shared tables in a serial one), its scratch, and `touch` for Rows/Columns tables.
template <class Count, class Scratch = NoDenseScratch>
class DenseBlockView {
 public:
  std::span<Count> table(std::size_t t) const { return tables_[t]; }
  Scratch& scratch() const { return *scratch_; }
  // Reports that the kernel changed cells of row/column `line` of table t (Rows/Columns
  // footprints; a no-op for Whole and row- or column-sum tables and in serial sweeps). Reporting a
  // line twice is harmless; reporting a line it did not change is too.
  void touch(std::size_t t, std::size_t line) const {
    if (marked_ == nullptr || (*marked_)[t].empty()) return;
    std::vector<std::uint8_t>& m = (*marked_)[t];
    ensure(line < m.size(), "a touched line lies inside its table");
    if (!m[line]) {
      m[line] = 1;
      (*lines_)[t].push_back(line);
    }
  }
  // An item's work, about `units` multiply-adds: polls the batch's progress on the calling
  // thread; elsewhere ends the block once a poll has stopped the sweep.
  void spend(std::uint64_t units) const {
    if (polls_ != nullptr) {
      try {
        polls_->spend(units);
      } catch (...) {
        if (stopped_ != nullptr) stopped_->store(true, std::memory_order_relaxed);
        throw;
      }
    } else if (stopped_ != nullptr && stopped_->load(std::memory_order_relaxed)) {
      throw dense_detail::BlockStopped{};
    }
  }

  DenseBlockView(std::span<const std::span<Count>> tables, Scratch* scratch,
                 std::vector<std::vector<std::uint8_t>>* marked, std::vector<std::vector<std::size_t>>* lines,
                 PollBudget* polls = nullptr, std::atomic<bool>* stopped = nullptr)
      : tables_(tables), scratch_(scratch), marked_(marked), lines_(lines), polls_(polls), stopped_(stopped) {}

 private:
  std::span<const std::span<Count>> tables_;
  Scratch* scratch_;
  std::vector<std::vector<std::uint8_t>>* marked_;
  std::vector<std::vector<std::size_t>>* lines_;
  PollBudget* polls_;
  std::atomic<bool>* stopped_;
};

namespace dense_detail {

inline bool lined(DenseFootprint f) { return f != DenseFootprint::Whole; }
// Totals recomputed from a merged table: working copies only, never merged themselves.
inline bool is_sums(DenseMerge m) { return m == DenseMerge::RowSumsOf || m == DenseMerge::ColumnSumsOf; }

// Calls f(cell) for every cell of `line` of a rows x cols table.
template <class F>
void for_line_cells(const DenseTableSpec& s, std::size_t line, F&& f) {
  if (s.footprint == DenseFootprint::Rows) {
    for (std::size_t c = 0; c < s.cols; ++c) f(line * s.cols + c);
  } else {
    for (std::size_t r = 0; r < s.rows; ++r) f(r * s.cols + line);
  }
}

template <class Count, class Scratch>
void check_shared(const DenseBatch<Count, Scratch>& b, std::span<const std::span<Count>> shared) {
  ensure(shared.size() == b.tables.size(), "one shared table per table spec");
  for (std::size_t t = 0; t < shared.size(); ++t)
    ensure(shared[t].size() == b.tables[t].rows * b.tables[t].cols, "shared tables have their specs' sizes");
}

// Sizes a worker's copies and marks (kept between sweeps) and copies the shared tables in.
template <class Count, class Scratch>
void sync_worker(const DenseBatch<Count, Scratch>& b, Worker<Count, Scratch>& w, std::span<const std::span<Count>> shared) {
  const std::size_t nt = b.tables.size();
  w.copy.resize(nt);
  w.marked.resize(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const DenseTableSpec& s = b.tables[t];
    w.copy[t].assign(shared[t].begin(), shared[t].end());
    const std::size_t lines = s.footprint == DenseFootprint::Rows ? s.rows : s.cols;
    const bool tracked = lined(s.footprint) && !is_sums(s.merge);
    if (!tracked) {
      w.marked[t].clear();
    } else if (w.marked[t].size() != lines) {
      w.marked[t].assign(lines, 0);
    }
  }
}

// Moves a block's values out of its worker's copies into its record and restores what it
// changed from the shared tables (sum and Whole tables wholesale, others by line).
template <class Count, class Scratch>
void extract_block(const DenseBatch<Count, Scratch>& b, Worker<Count, Scratch>& w, Record<Count>& r,
                   std::span<const std::span<Count>> shared) {
  for (std::size_t t = 0; t < b.tables.size(); ++t) {
    const DenseTableSpec& s = b.tables[t];
    std::vector<Count>& copy = w.copy[t];
    std::vector<Count>& out = r.values[t];
    out.clear();
    if (is_sums(s.merge)) {
      std::copy(shared[t].begin(), shared[t].end(), copy.begin());
    } else if (!lined(s.footprint)) {
      out.assign(copy.begin(), copy.end());
      std::copy(shared[t].begin(), shared[t].end(), copy.begin());
    } else {
      for (std::size_t line : r.lines[t]) {
        for_line_cells(s, line, [&](std::size_t c) {
          out.push_back(copy[c]);
          copy[c] = shared[t][c];
        });
        w.marked[t][line] = 0;
      }
    }
  }
  r.extracted = true;
}

// InternalError when a block changed a cell of a Rows/Columns table outside its reported lines.
template <class Count, class Scratch>
void verify_footprint(const DenseBatch<Count, Scratch>& b, const Worker<Count, Scratch>& w,
                      std::span<const std::span<Count>> shared) {
  for (std::size_t t = 0; t < b.tables.size(); ++t) {
    const DenseTableSpec& s = b.tables[t];
    if (w.marked[t].empty()) continue;
    for (std::size_t r = 0; r < s.rows; ++r)
      for (std::size_t c = 0; c < s.cols; ++c) {
        const std::size_t cell = r * s.cols + c;
        const bool same = std::memcmp(&w.copy[t][cell], &shared[t][cell], sizeof(Count)) == 0;
        const std::size_t line = s.footprint == DenseFootprint::Rows ? r : c;
        if (!same && !w.marked[t][line])
          throw InternalError("a block changed table " + std::to_string(t) + " outside the lines it touched");
      }
  }
}

// A merged cell clamped as its table's merge rule says (integers at 0, NaN kept or zeroed), as the count type.
template <class Count>
Count clamp_cell(Acc<Count> v, bool nan_to_zero) {
  if constexpr (std::is_integral_v<Count>) {
    if (v < 0) return 0;
    ensure(static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Count>::max()),
           "a merged count fits its table");
    return static_cast<Count>(v);
  } else {
    if (std::isnan(v)) return nan_to_zero ? Count(0) : v;
    return v < 0 ? Count(0) : v;
  }
}

}  // namespace dense_detail

// The shared tables of a sweep, in spec order (an array or vector of spans converts).
template <class Count>
using DenseTables = std::type_identity_t<std::span<const std::span<Count>>>;

namespace dense_detail {

// The SumOfChanges merge of a Rows/Columns table: every cell of a reported line becomes, from
// the snapshot, (block - snapshot) + cell over the blocks that reported the line in block order,
// then clamped. Lines are independent, so a large merge runs over line chunks on the team.
template <class Count, class Scratch>
void merge_lines(DenseBatch<Count, Scratch>& b, std::size_t t, std::span<Count> cells, std::size_t nb,
                 const std::vector<Worker<Count, Scratch>*>& holder) {
  using A = Acc<Count>;
  const DenseTableSpec& s = b.tables[t];
  MergeTable<Count>& mt = b.merge[t];
  const bool by_rows = s.footprint == DenseFootprint::Rows;
  const std::size_t lines = by_rows ? s.rows : s.cols, per_line = by_rows ? s.cols : s.rows;
  const std::size_t step = by_rows ? 1 : s.cols;  // between a line's cells in a whole table
  auto first_cell = [&](std::size_t line) { return by_rows ? line * s.cols : line; };
  mt.line_offsets.assign(lines + 1, 0);
  for (std::size_t i = 0; i < nb; ++i)
    for (std::size_t line : b.records[i].lines[t]) ++mt.line_offsets[line + 1];
  for (std::size_t l = 0; l < lines; ++l) mt.line_offsets[l + 1] += mt.line_offsets[l];
  mt.reports.resize(mt.line_offsets[lines]);
  mt.fill.assign(mt.line_offsets.begin(), mt.line_offsets.end() - 1);
  for (std::size_t i = 0; i < nb; ++i) {
    const Record<Count>& r = b.records[i];
    const std::vector<std::size_t>& reported = r.lines[t];
    for (std::size_t j = 0; j < reported.size(); ++j) {
      const std::size_t line = reported[j];
      mt.reports[mt.fill[line]++] = r.extracted ? typename MergeTable<Count>::LineValues{r.values[t].data() + j * per_line, 1}
                                                : typename MergeTable<Count>::LineValues{
                                                      holder[i]->copy[t].data() + first_cell(line), step};
    }
  }
  constexpr std::size_t kChunk = 64;
  const std::size_t chunks = (lines + kChunk - 1) / kChunk;
  // A small merge is cheaper than waking a team.
  constexpr std::size_t kParallelMergeCells = std::size_t{1} << 18;
  const std::size_t work = mt.reports.size() * per_line;
  const auto team = static_cast<std::int64_t>(work < kParallelMergeCells ? 1 : block_team_size(nb, b.max_workers));
  parallel_for(
      chunks,
      [&](std::size_t ch) {
        const std::size_t end = std::min(lines, (ch + 1) * kChunk);
        for (std::size_t line = ch * kChunk; line < end; ++line) {
          const std::size_t from = mt.line_offsets[line], to = mt.line_offsets[line + 1];
          if (from == to) continue;
          for (std::size_t q = 0; q < per_line; ++q) {
            Count& cell = cells[first_cell(line) + q * step];
            const Count snap = cell;
            A acc = A(snap);
            bool moved = !std::is_integral_v<Count>;
            for (std::size_t e = from; e < to; ++e) {
              const Count v = mt.reports[e].first[q * mt.reports[e].step];
              if constexpr (std::is_integral_v<Count>) {
                if (v == snap) continue;  // a zero change; integer sums do not care
                moved = true;
              }
              acc = (A(v) - A(snap)) + acc;
            }
            if (moved) cell = clamp_cell<Count>(acc, s.nan_to_zero);
          }
        }
      },
      team);
}

}  // namespace dense_detail

// The merge of a parallel sweep's `nb` blocks into the shared tables (called from the fit's thread).
template <class Count, class Scratch>
void merge_dense_blocks(DenseBatch<Count, Scratch>& b, DenseTables<Count> shared, std::size_t nb) {
  using namespace dense_detail;
  using A = Acc<Count>;
  const std::size_t nt = b.tables.size();
  // Blocks not extracted still hold their values in their worker's copies.
  std::vector<Worker<Count, Scratch>*> holder(nb, nullptr);
  for (std::size_t w = 0; w < b.slots.size(); ++w)
    if (b.slots[w].run == b.runs && b.slots[w].current < nb) holder[b.slots[w].current] = &b.workers[w];
  for (std::size_t i = 0; i < nb; ++i) ensure(b.records[i].extracted || holder[i] != nullptr, "one result per block");
  b.merge.resize(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const DenseTableSpec& s = b.tables[t];
    if (is_sums(s.merge)) continue;
    if (lined(s.footprint)) {  // SumOfChanges by line
      merge_lines(b, t, shared[t], nb, holder);
      continue;
    }
    const std::size_t cells = shared[t].size();
    MergeTable<Count>& mt = b.merge[t];
    if (mt.acc.size() != cells) {
      mt.acc.assign(cells, A(0));
      mt.seen.assign(cells, 0);
    }
    const std::span<const Count> snap = shared[t];
    if (s.merge == DenseMerge::SumMinusSnapshots) {
      for (std::size_t i = 0; i < nb; ++i) {
        const Record<Count>& r = b.records[i];
        const Count* v = r.extracted ? r.values[t].data() : holder[i]->copy[t].data();
        for (std::size_t c = 0; c < cells; ++c) mt.acc[c] = i == 0 ? A(v[c]) : mt.acc[c] + A(v[c]);
      }
      const A times = static_cast<A>(nb - 1);
      for (std::size_t c = 0; c < cells; ++c) shared[t][c] = clamp_cell<Count>(mt.acc[c] - A(snap[c]) * times, s.nan_to_zero);
      continue;
    }
    mt.cells.clear();
    auto add = [&](std::size_t c, Count v) {
      if constexpr (std::is_integral_v<Count>)
        if (v == snap[c]) return;  // a zero change; integer sums do not care
      if (!mt.seen[c]) {
        mt.seen[c] = 1;
        mt.acc[c] = A(snap[c]);
        mt.cells.push_back(c);
      }
      mt.acc[c] = (A(v) - A(snap[c])) + mt.acc[c];
    };
    for (std::size_t i = 0; i < nb; ++i) {
      const Record<Count>& r = b.records[i];
      const Count* v = r.extracted ? r.values[t].data() : holder[i]->copy[t].data();
      for (std::size_t c = 0; c < cells; ++c) add(c, v[c]);
    }
    for (std::size_t c : mt.cells) {
      shared[t][c] = clamp_cell<Count>(mt.acc[c], s.nan_to_zero);
      mt.seen[c] = 0;
    }
  }
  for (std::size_t t = 0; t < nt; ++t) {
    const DenseTableSpec& s = b.tables[t];
    if (!is_sums(s.merge)) continue;
    const DenseTableSpec& src = b.tables[s.source];
    auto store = [&](std::size_t cell, A sum) {
      if constexpr (std::is_integral_v<Count>)
        ensure(sum >= 0 && static_cast<std::uint64_t>(sum) <= std::numeric_limits<Count>::max(), "a row sum fits its table");
      shared[t][cell] = static_cast<Count>(sum);
    };
    if (s.merge == DenseMerge::RowSumsOf) {
      for (std::size_t r = 0; r < src.rows; ++r) {
        A sum = 0;
        const Count* row = shared[s.source].data() + r * src.cols;
        for (std::size_t c = 0; c < src.cols; ++c) sum += A(row[c]);
        store(r, sum);
      }
    } else {
      // Row by row over contiguous memory; each column's sum still runs in row order.
      std::vector<A>& sums = b.merge[t].acc;
      sums.assign(src.cols, A(0));
      for (std::size_t r = 0; r < src.rows; ++r) {
        const Count* row = shared[s.source].data() + r * src.cols;
        for (std::size_t c = 0; c < src.cols; ++c) sums[c] += A(row[c]);
      }
      for (std::size_t c = 0; c < src.cols; ++c) store(c, sums[c]);
    }
  }
  // Clear the marks of the blocks left in their workers (extraction cleared the others').
  for (std::size_t i = 0; i < nb; ++i) {
    if (b.records[i].extracted) continue;
    Worker<Count, Scratch>* w = holder[i];
    for (std::size_t t = 0; t < nt; ++t)
      if (!w->marked[t].empty())
        for (std::size_t line : b.records[i].lines[t]) w->marked[t][line] = 0;
  }
}

// One parallel sweep with sweep seed s (drawn by the caller from its main generator):
// kernel(view, rng, items) for every block on its private copies, then the merge.
template <class Count, class Scratch, class Kernel>
void run_dense_parallel_sweep(DenseBatch<Count, Scratch>& b, DenseTables<Count> shared,
                              std::uint64_t sweep_seed, Kernel&& kernel) {
  using namespace dense_detail;
  check_shared(b, shared);
  const std::vector<IndexRange> ranges = split_even_ranges(b.num_items, b.num_threads);
  const std::size_t nb = ranges.size();
  const std::size_t nt = b.tables.size();
  if (b.records.size() < nb) b.records.resize(nb);
  const std::size_t team = block_team_size(nb, b.max_workers);
  if (b.workers.size() < team) b.workers.resize(team);
  ++b.runs;
  // Worker 0 is the calling thread (a sweep started outside any team), where interrupts arrive.
  std::optional<PollBudget> polls;
  if (b.progress != nullptr && !parallel_detail::inside_team()) polls.emplace(*b.progress);
  std::atomic<bool> stopped{false};
  run_blocks_on_workers(
      nb, b.max_workers, b.runs, b.slots, [&](std::size_t w) { sync_worker(b, b.workers[w], shared); },
      [&](std::size_t w, std::size_t p) { extract_block(b, b.workers[w], b.records[p], shared); },
      [&](std::size_t w, std::size_t i) {
        Worker<Count, Scratch>& wk = b.workers[w];
        Record<Count>& r = b.records[i];
        r.lines.resize(nt);
        r.values.resize(nt);
        for (auto& l : r.lines) l.clear();
        r.extracted = false;
        std::vector<std::span<Count>> views(nt);
        for (std::size_t t = 0; t < nt; ++t) views[t] = wk.copy[t];
        DenseBlockView<Count, Scratch> view(views, &wk.scratch, &wk.marked, &r.lines,
                                            w == 0 && polls ? &*polls : nullptr, polls ? &stopped : nullptr);
        MultiplicativePcg128 rng = seed_rng_from_u64<MultiplicativePcg128>(block_seed(sweep_seed, i));
        try {
          kernel(view, rng, ranges[i]);
        } catch (const BlockStopped&) {
          return;  // the sweep is being stopped; the calling thread's poll rethrows
        }
        if (b.verify_footprints) verify_footprint(b, wk, shared);
      });
  merge_dense_blocks(b, shared, nb);
}

// One serial sweep: kernel(view over the shared tables, rng, all items) with the given generator.
template <class Count, class Scratch, class Rng, class Kernel>
void run_dense_serial_sweep(DenseBatch<Count, Scratch>& b, DenseTables<Count> shared, Rng& rng,
                            Kernel&& kernel) {
  dense_detail::check_shared(b, shared);
  std::optional<PollBudget> polls;
  if (b.progress != nullptr) polls.emplace(*b.progress);
  DenseBlockView<Count, Scratch> view(shared, &b.serial_scratch, nullptr, nullptr, polls ? &*polls : nullptr);
  kernel(view, rng, IndexRange{0, b.num_items});
}

// One sweep: serial with the main generator when num_threads < 2, else a parallel sweep seeded
// by one 64-bit draw of the main generator (its only use in that sweep).
template <class Count, class Scratch, class Rng, class Kernel>
void run_dense_sweep(DenseBatch<Count, Scratch>& b, DenseTables<Count> shared, Rng& main_rng,
                     Kernel&& kernel) {
  if (b.num_threads < 2) {
    run_dense_serial_sweep(b, shared, main_rng, kernel);
    return;
  }
  const std::uint64_t s = main_rng.next_u64();
  run_dense_parallel_sweep(b, shared, s, kernel);
}

}  // namespace merova
