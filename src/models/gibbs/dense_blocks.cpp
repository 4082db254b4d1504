/*
 * Validates the table descriptions of a dense sweep and checks that their sizes can be allocated,
 * before any buffer exists.
 */
#include "models/gibbs/dense_blocks.hpp"

#include <algorithm>

#include "core/base/checks.hpp"

namespace merova {

void check_dense_tables(std::span<const DenseTableSpec> tables, std::size_t num_items, std::uint64_t num_threads,
                        std::size_t count_bytes) {
  // Ten items with 64 threads give 10 blocks; on a machine with 4 threads only 4 workers hold
  // copies.
  const std::size_t blocks = std::min<std::uint64_t>(std::max<std::size_t>(num_items, 1), std::max<std::uint64_t>(num_threads, 1));
  const std::size_t workers = std::min<std::size_t>(blocks, static_cast<std::size_t>(machine_threads()));
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const DenseTableSpec& s = tables[t];
    const bool row_sums = s.merge == DenseMerge::RowSumsOf, column_sums = s.merge == DenseMerge::ColumnSumsOf;
    if (row_sums || column_sums) {
      // Sum tables are filled in one pass after the other merges, so a sum of sums could read a
      // total not yet refreshed.
      ensure(s.source < tables.size() && tables[s.source].merge != DenseMerge::RowSumsOf &&
                 tables[s.source].merge != DenseMerge::ColumnSumsOf,
             "row and column sums come from a merged table");
      ensure(s.rows * s.cols == (row_sums ? tables[s.source].rows : tables[s.source].cols),
             "a sum table has one cell per source row (row sums) or column (column sums)");
    }
    // That merge adds up every cell of every block, which reported lines alone could not supply.
    ensure(s.merge != DenseMerge::SumMinusSnapshots || s.footprint == DenseFootprint::Whole,
           "the sum-minus-snapshots merge reads every block's whole table");
    // The shared table, one copy per worker, the merge accumulator (8 bytes a cell) and, for a
    // Whole table, one record per block.
    const std::size_t bytes = std::max<std::size_t>(count_bytes, 8);
    checked_size(s.name, {s.rows, s.cols, bytes});
    checked_size(s.name, {s.rows, s.cols, workers + 1, bytes});
    // Each block may have to store its whole table until the merge, so this grows with blocks, not
    // workers.
    if (s.footprint == DenseFootprint::Whole && !row_sums && !column_sums)
      checked_size(s.name, {s.rows, s.cols, blocks, bytes});
  }
}

}  // namespace merova
