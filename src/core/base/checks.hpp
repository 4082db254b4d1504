// Argument checks shared by constructors and fits. Each throws a ValueError with the
// library's fixed message and leaves everything untouched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

class Progress;

// value >= 1, returned as a count: "{name} must be >= 1, got {value}" (at_least_one_message).
std::uint64_t check_at_least_one(std::string_view name, std::int64_t value);
std::string at_least_one_message(std::string_view name, std::int64_t value);
// Not NaN nor infinite: "{name} must be finite (got {value})".
double check_finite(std::string_view name, double value);
// 0 < value < inf: "{name} must be finite and > 0 (got {value})" (finite_positive_message).
double check_finite_positive(std::string_view name, double value);
std::string finite_positive_message(std::string_view name, double value);
// +0, -0 or finite positive: "{name} must be finite and >= 0 (got {value})".
double check_finite_nonnegative(std::string_view name, double value);
// Every entry finite: "{name} contains non-finite values (NaN or inf) at row {}, col {}". With
// `progress`, the check polls it as it goes (rows of every document can be many).
void check_finite_rows(std::string_view name, const std::vector<std::vector<double>>& rows,
                       Progress* progress = nullptr);
// check_finite_rows of a MatrixRead, ragged rows included: the same refusal at the same first
// entry.
void check_finite_read(std::string_view name, const MatrixRead& read, Progress* progress = nullptr);
// The refusal of those checks for the entry at row r, col c.
[[noreturn]] void throw_non_finite_at(std::string_view name, std::size_t r, std::size_t c);
// The same over a strided 2-D view in row-major order of its logical indices (a Matrix: its
// data, rows, cols, cols, 1).
void check_finite_strided(std::string_view name, const double* data, std::size_t rows,
                          std::size_t cols, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                          Progress* progress = nullptr);

// Multiplies counts for an allocation; a product past `limit` elements is a ValueError
// naming `what`, so a user's count never sizes an allocation unchecked.
std::size_t checked_size(std::string_view what, std::initializer_list<std::size_t> dims,
                         std::size_t limit = std::numeric_limits<std::size_t>::max() / 16);

// The machine's physical memory in bytes; the largest 64-bit value when it cannot be read.
std::uint64_t physical_memory_bytes();
// The same as a `checked_size` limit on a product of byte counts (at most its default limit).
inline std::size_t physical_memory_limit() {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(physical_memory_bytes(), std::numeric_limits<std::size_t>::max() / 16));
}

// The memory a computation may still ask for: the machine's physical memory, or, where the
// process's address space is capped below that (RLIMIT_AS), the room the cap leaves above what
// the process has mapped already. `what` ends the MemoryError message.
struct MemoryLimit {
  std::uint64_t bytes;
  const char* what;  // "of physical memory" or "of address space left to the process"
};
MemoryLimit usable_memory();

// The working memory a computation is about to allocate, summed over its buffers, each
// charged to the user argument whose value sizes it. `check` raises MemoryError naming an
// argument when a product overflows or the total exceeds the usable memory, so a huge count
// fails before anything is allocated:
//   MemoryPlan plan;
//   plan.add("n_neighbors", {n, k_nn}, sizeof(double) + sizeof(std::uint32_t));
//   plan.check();
class MemoryPlan {
 public:
  MemoryPlan() : MemoryPlan(usable_memory()) {}
  explicit MemoryPlan(std::uint64_t limit_bytes) : MemoryPlan(MemoryLimit{limit_bytes, "of physical memory"}) {}
  explicit MemoryPlan(MemoryLimit limit) : limit_(limit.bytes), limit_what_(limit.what) {}
  // Charges dims[0] x dims[1] x ... elements of `element_bytes` each to `argument`.
  MemoryPlan& add(std::string_view argument, std::initializer_list<std::uint64_t> dims,
                  std::uint64_t element_bytes);
  void check() const;
  std::uint64_t total_bytes() const { return total_; }

 private:
  std::uint64_t limit_;
  const char* limit_what_;
  std::uint64_t total_ = 0;
  bool overflow_ = false;
  std::string overflow_argument_;
  std::string largest_argument_;  // the argument with the largest single charge
  std::uint64_t largest_ = 0;
};

// MemoryError "{argument} is too large: {what} ran out of memory".
[[noreturn]] void ran_out_of_memory(std::string_view argument, std::string_view what);

// Runs `build`; an allocation that fails inside it (a buffer no MemoryPlan counted, or one
// the machine could not give after the plan passed) becomes ran_out_of_memory(argument, what),
// with `what` saying what was being built and how large it is.
template <class F>
decltype(auto) translating_out_of_memory(std::string_view argument, std::string_view what, F&& build) {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    ran_out_of_memory(argument, what);
  }
}

// Product of counts that saturates at the largest 64-bit value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// "topic_0" ... "topic_{k-1}"; likewise "doc_{}" and "feature_{}".
std::vector<std::string> default_names(std::string_view prefix, std::size_t n);
inline std::vector<std::string> default_topic_names(std::size_t k) { return default_names("topic_", k); }
inline std::vector<std::string> default_doc_names(std::size_t d) { return default_names("doc_", d); }
inline std::vector<std::string> default_feature_names(std::size_t p) { return default_names("feature_", p); }

// The theta-draw memory warning text, or an empty string when no warning is due
// (draws x docs x topics f32 values at most 2^27, i.e. 512 MiB).
std::string theta_draws_memory_message(bool keep, std::uint64_t draws, std::uint64_t docs,
                                       std::uint64_t topics);

// Order of labels that all read as numbers: numeric total order, then the raw bytes.
bool compare_numeric_labels(std::string_view a, std::string_view b);
// Whether a label reads as a number in the sense of compare_numeric_labels.
bool label_is_numeric(std::string_view label);

// IEEE 754 total order key of a double: NaN with the sign clear above everything, with the
// sign set below everything, -0 below +0. Sorting by this key never sees NaN break `<`.
inline std::int64_t total_order_key(double v) {
  std::int64_t bits;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The same order with every NaN (either sign) after everything: the order of distances and
// scores, where a NaN must never win nor break a sort.
inline std::int64_t nan_last_key(double v) {
  return v != v ? std::numeric_limits<std::int64_t>::max() : total_order_key(v);
}

}  // namespace merova
