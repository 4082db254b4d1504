#include "core/base/array.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

static Matrix copy_rows(const Rows& rows, std::size_t width, bool pad) {
  Matrix m(rows.size(), width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.size() < width && !pad && !row.empty())
      throw_value_error(fmt("row {} has {} entries, expected at least {}", r, row.size(), width));
    if (row.size() > width && pad) throw_value_error(fmt("row {} has {} entries, expected at most {}", r, row.size(), width));
    std::copy_n(row.begin(), std::min(row.size(), width), m.data.begin() + r * width);
  }
  return m;
}

Matrix rows_to_matrix(const Rows& rows) { return copy_rows(rows, rows.empty() ? 0 : rows.front().size(), true); }

Matrix rows_to_matrix_width(const Rows& rows, std::size_t width) { return copy_rows(rows, width, false); }

Matrix rows_to_matrix_drop_last(const Rows& rows, std::size_t width) {
  ensure(width >= 1, "rows_to_matrix_drop_last: width must be >= 1");
  return copy_rows(rows, width - 1, false);
}

}  // namespace merova
