// A read-only view of a point set: n rows of 64-bit floats, either the rows converted from
// Python (possibly of different lengths) or the rows of a dense matrix (the result of a
// reduction handed on to a clusterer). The reducers and clusterers take this view, so a
// caller never copies its points to change their container.
#pragma once

#include <cstddef>
#include <span>

#include "core/base/array.hpp"

namespace merova {

class PointRows {
 public:
  PointRows() = default;
  PointRows(const Rows& rows) : rows_(&rows), n_(rows.size()) {}  // NOLINT: implicit on purpose
  PointRows(const Matrix& m) : flat_(m.data.data()), n_(m.rows), cols_(m.cols) {}  // NOLINT

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const double> row(std::size_t i) const {
    if (rows_) return {(*rows_)[i].data(), (*rows_)[i].size()};
    return {flat_ + i * cols_, cols_};
  }
  // Length of the first row (the point set's dimension), 0 for no rows.
  std::size_t first_width() const { return n_ == 0 ? 0 : row(0).size(); }
  // Whether every row has the first row's length.
  bool uniform() const {
    if (!rows_) return true;
    for (const auto& r : *rows_)
      if (r.size() != first_width()) return false;
    return true;
  }
  // The largest row length.
  std::size_t max_width() const {
    if (!rows_) return cols_;
    std::size_t w = 0;
    for (const auto& r : *rows_) w = r.size() > w ? r.size() : w;
    return w;
  }

 private:
  const Rows* rows_ = nullptr;
  const double* flat_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cols_ = 0;
};

}  // namespace merova
