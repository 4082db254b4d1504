/*
 * Checks that a saved array's value count matches its declared shape, and converts optional 3-D
 * arrays to and from their saved form. The array functions here pass an absent array through as
 * absent and leave the comparison to check_saved_values.
 */
#include "core/modelfile/saved_array.hpp"

#include <initializer_list>
#include <string>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

namespace {

std::string shape_text(std::initializer_list<std::uint64_t> dims) {
  std::string s;
  for (std::uint64_t d : dims) {
    if (!s.empty()) s += " x ";
    s += std::to_string(d);
  }
  return s;
}

}  // namespace

// Throws unless `len` equals the product of `dims`: 2 x 3 needs 6 values, so 5 is too short and 7
// too long.
void check_saved_values(const char* what, std::initializer_list<std::uint64_t> dims, std::size_t len) {
  // Overflow is judged on the dimensions that are not 0, so a zero dimension does not hide it.
  unsigned __int128 product = 1;
  bool overflow = false;
  bool zero = false;
  for (std::uint64_t d : dims) {
    if (d == 0) {
      zero = true;
      continue;
    }
    // The product is at most INT64_MAX before each step and d is below 2^64, so the result stays
    // under 2^127 and cannot wrap before the test below.
    product *= d;
    if (product > static_cast<unsigned __int128>(INT64_MAX)) {
      overflow = true;
      break;
    }
  }
  const std::string prefix = std::string("corrupt saved ") + what + " array: ";
  // Reported before `need` is computed, because the early break leaves only a partial product.
  if (overflow) throw_value_error(prefix + fmt("shape {} overflows", shape_text(dims)));
  // A shape such as 0 x 5 needs no values, so even one is too many.
  const std::uint64_t need = zero ? 0 : static_cast<std::uint64_t>(product);
  if (len < need)
    throw_value_error(prefix + fmt("data too short: shape {} needs {} values, found {}", shape_text(dims), need, len));
  if (len > need)
    throw_value_error(prefix + fmt("data too long: shape {} needs {} values, found {}", shape_text(dims), need, len));
}

void validate_record(const WidenedArray3F32& a) { check_saved_values("3-D", {a.d0, a.d1, a.d2}, a.data.size()); }

std::optional<SavedArray3> array3_to_saved(const std::optional<Array3>& array) {
  if (!array) return std::nullopt;
  return SavedArray3{array->d0, array->d1, array->d2, array->data};
}

std::optional<Array3> array3_from_saved(std::optional<SavedArray3> saved) {
  if (!saved) return std::nullopt;
  // Runs before the move below, while saved->data still has its size.
  check_saved_values("3-D", {saved->d0, saved->d1, saved->d2}, saved->data.size());
  Array3 a;
  a.d0 = static_cast<std::size_t>(saved->d0);
  a.d1 = static_cast<std::size_t>(saved->d1);
  a.d2 = static_cast<std::size_t>(saved->d2);
  a.data = std::move(saved->data);
  return a;
}

std::optional<Array3F32> checked_array3_f32(std::optional<Array3F32> array) {
  if (array) check_saved_values("3-D", {array->d0, array->d1, array->d2}, array->data.size());
  return array;
}

}  // namespace merova
