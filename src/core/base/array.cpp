/*
 * Copies rows of possibly different lengths into one dense matrix; the two entry points share a
 * loop and differ in which lengths they reject.
 */
#include "core/base/array.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/progress.hpp"

namespace merova {

// With pad, short rows keep the matrix's zero fill and long ones throw; without it, long rows are
// cut to width and short ones throw, except empty rows, which stay zero.
static Matrix copy_rows(const Rows& rows, std::size_t width, bool pad, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  Matrix m(rows.size(), width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The added 16 makes even zero-width rows spend budget.
    polls.spend(width + 16);
    const auto& row = rows[r];
    if (row.size() < width && !pad && !row.empty())
      throw_value_error(fmt("row {} has {} entries, expected at least {}", r, row.size(), width));
    if (row.size() > width && pad) throw_value_error(fmt("row {} has {} entries, expected at most {}", r, row.size(), width));
    std::copy_n(row.begin(), std::min(row.size(), width), m.data.begin() + r * width);
  }
  return m;
}

// The first row sets the width: lengths 3, 2 end row 1 with a zero, but 2, 3 throws.
Matrix rows_to_matrix(const Rows& rows, Progress* progress) {
  return copy_rows(rows, rows.empty() ? 0 : rows.front().size(), true, progress);
}

Matrix rows_to_matrix_width(const Rows& rows, std::size_t width, Progress* progress) {
  return copy_rows(rows, width, false, progress);
}

}  // namespace merova
