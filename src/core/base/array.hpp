// Dense row-major arrays of 64-bit floats. Dimensions are checked by the caller before
// construction (see checked_size), so a user's count never sizes an allocation unchecked.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace merova {

struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}

  double& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  double operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  std::span<double> row(std::size_t r) { return {data.data() + r * cols, cols}; }
  std::span<const double> row(std::size_t r) const { return {data.data() + r * cols, cols}; }
  std::size_t size() const { return data.size(); }
  bool operator==(const Matrix&) const = default;
};

struct Array3 {
  std::size_t d0 = 0;
  std::size_t d1 = 0;
  std::size_t d2 = 0;
  std::vector<double> data;

  Array3() = default;
  Array3(std::size_t a, std::size_t b, std::size_t c, double fill = 0.0)
      : d0(a), d1(b), d2(c), data(a * b * c, fill) {}

  double& operator()(std::size_t i, std::size_t j, std::size_t k) { return data[(i * d1 + j) * d2 + k]; }
  double operator()(std::size_t i, std::size_t j, std::size_t k) const {
    return data[(i * d1 + j) * d2 + k];
  }
  std::size_t size() const { return data.size(); }
  bool operator==(const Array3&) const = default;
};

}  // namespace merova

namespace merova {

// Rows of possibly different lengths.
using Rows = std::vector<std::vector<double>>;

// A float matrix as read from input whose rows may differ in length: for `ragged` rows, the
// number of rows and the first row's width (no values), the first row of another width (its
// index and width), and the first entry, in row order, that is NaN or infinite, so that a caller
// checks the count, the values and the widths in the order it words them.
struct MatrixRead {
  Matrix matrix;
  bool ragged = false;
  std::optional<std::pair<std::size_t, std::size_t>> non_finite;  // of ragged rows only
  std::pair<std::size_t, std::size_t> other_row{0, 0};              // of ragged rows only
};

}  // namespace merova
