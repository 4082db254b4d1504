#include "core/modelfile/validate.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"

namespace merova {

void expect_length(std::string_view what, std::size_t got, std::uint64_t want) {
  if (got != want) invalid_model_file(fmt("{} has {} entries, expected {}", what, got, want));
}

void expect_rows(std::string_view what, const Matrix& m, std::uint64_t rows) {
  if (m.rows != rows) invalid_model_file(fmt("{} has {} rows, expected {}", what, m.rows, rows));
}

void expect_cols(std::string_view what, const Matrix& m, std::uint64_t cols) {
  if (m.rows != 0 && m.cols != cols) invalid_model_file(fmt("{} has {} columns, expected {}", what, m.cols, cols));
}

void expect_below(std::string_view what, std::uint64_t value, std::uint64_t bound) {
  if (value >= bound) invalid_model_file(fmt("{} {} is out of range (must be below {})", what, value, bound));
}

}  // namespace merova
