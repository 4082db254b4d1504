/*
 * Refuses bad arguments with a ValueError, sizes memory before it is allocated, and orders labels
 * that read as numbers. The scalar checks hand their value back, so a caller can check and assign
 * in one expression; the matrix checks report a bad entry by row and column through
 * throw_non_finite_at. Sizes are multiplied with overflow detection and then saturate, throw, or
 * set a flag. A MemoryPlan takes its limit at construction, collects charges through add, and
 * reports a problem only when check is called.
 */
#include "core/base/checks.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/progress.hpp"
#include "core/base/text.hpp"

namespace merova {

std::uint64_t check_at_least_one(std::string_view name, std::int64_t value) {
  if (value < 1) throw_value_error(at_least_one_message(name, value));
  // The cast keeps the value, since everything below 1 has been refused.
  return static_cast<std::uint64_t>(value);
}

std::string at_least_one_message(std::string_view name, std::int64_t value) {
  return fmt("{} must be >= {}, got {}", name, 1, value);
}

double check_finite(std::string_view name, double value) {
  if (!std::isfinite(value)) throw_value_error(fmt("{} must be finite (got {})", name, value));
  return value;
}

double check_finite_positive(std::string_view name, double value) {
  if (!(value > 0.0 && std::isfinite(value))) throw_value_error(finite_positive_message(name, value));
  return value;
}

std::string finite_positive_message(std::string_view name, double value) {
  return fmt("{} must be finite and > 0 (got {})", name, value);
}

double check_finite_nonnegative(std::string_view name, double value) {
  // -0.0 passes, because it compares equal to 0.0, and is returned with its sign.
  if (!(value >= 0.0 && std::isfinite(value)))
    throw_value_error(fmt("{} must be finite and >= 0 (got {})", name, value));
  return value;
}

void throw_non_finite_at(std::string_view name, std::size_t r, std::size_t c) {
  throw_value_error(fmt("{} contains non-finite values (NaN or inf) at row {}, col {}", name, r, c));
}

void check_finite_rows(std::string_view name, const std::vector<std::vector<double>>& rows, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The extra 16 charges something for an empty row too, so a long run of empty rows still uses
    // up the budget.
    polls.spend(rows[r].size() + 16);
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      if (!std::isfinite(rows[r][c])) throw_non_finite_at(name, r, c);
  }
}

// Strides count doubles, not bytes, and may be negative; data points at logical entry (0, 0). The
// indices are made signed before the multiplication so that a negative stride is not converted to
// unsigned.
void check_finite_strided(std::string_view name, const double* data, std::size_t rows,
                          std::size_t cols, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                          Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t r = 0; r < rows; ++r) {
    polls.spend(cols + 16);
    for (std::size_t c = 0; c < cols; ++c)
      if (!std::isfinite(data[static_cast<std::ptrdiff_t>(r) * row_stride +
                              static_cast<std::ptrdiff_t>(c) * col_stride]))
        throw_non_finite_at(name, r, c);
  }
}

void check_finite_read(std::string_view name, const MatrixRead& read, Progress* progress) {
  // A ragged read is judged by the position recorded in it, not by its matrix. Raggedness itself
  // is not refused here: with no recorded position the call simply returns.
  if (read.ragged) {
    if (read.non_finite) throw_non_finite_at(name, read.non_finite->first, read.non_finite->second);
    return;
  }
  const Matrix& m = read.matrix;
  check_finite_strided(name, m.data.data(), m.rows, m.cols, static_cast<std::ptrdiff_t>(m.cols), 1, progress);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

std::size_t checked_size(std::string_view what, std::initializer_list<std::size_t> dims,
                         std::size_t limit) {
  std::size_t total = 1;
  for (std::size_t d : dims) {
    // The limit is tested after every factor, so the order of dims matters: a leading 0 keeps the
    // total at 0 whatever follows, while a factor past the limit is refused even if a 0 comes
    // after it. An empty list gives 1.
    if (__builtin_mul_overflow(total, d, &total) || total > limit)
      throw_value_error(fmt("{} is too large to allocate", what));
  }
  return total;
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot tell; the largest value then acts as no limit.
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

MemoryLimit usable_memory() {
  const MemoryLimit physical{physical_memory_bytes(), "of physical memory"};
  rlimit cap;
  if (::getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return physical;
  const std::uint64_t limit = static_cast<std::uint64_t>(cap.rlim_cur);
  // What the process has mapped already: the first field of /proc/self/statm, in pages.
  std::uint64_t mapped = 0;
  // If the file cannot be opened or parsed, mapped stays 0 and the whole cap counts as room.
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1)
      mapped = saturating_mul(pages, static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)));
    std::fclose(f);
  }
  // The subtraction is unsigned and would wrap if more is mapped than the cap allows. With a cap
  // of 8 GiB and 3 GiB mapped, room is 5 GiB: that is the answer on a 16 GiB machine, but a 4 GiB
  // machine gets its physical memory.
  const std::uint64_t room = limit > mapped ? limit - mapped : 0;
  if (room >= physical.bytes) return physical;
  return {room, "of address space left to the process"};
}

MemoryPlan& MemoryPlan::add(std::string_view argument, std::initializer_list<std::uint64_t> dims,
                            std::uint64_t element_bytes) {
  std::uint64_t bytes = element_bytes;
  bool wrapped = false;
  // The builtin stores the wrapped product, so the flag has to stay set once any step overflows.
  // Without overflow, dims {1000, 15} at 12 bytes charge 180000 bytes.
  for (std::uint64_t d : dims) wrapped |= __builtin_mul_overflow(bytes, d, &bytes);
  wrapped |= __builtin_add_overflow(total_, bytes, &total_);
  // Only the first argument that overflows is kept for the message.
  if (wrapped && !overflow_) {
    overflow_ = true;
    overflow_argument_ = argument;
  }
  // Compares single charges, not sums per argument; on a tie the earlier argument stays.
  if (bytes > largest_) {
    largest_ = bytes;
    largest_argument_ = argument;
  }
  return *this;
}

void MemoryPlan::check() const {
  // Must come before the limit test: after an overflow total_ holds a wrapped number that could
  // look small enough. A total equal to the limit passes.
  if (overflow_)
    throw_memory_error(fmt("{} is too large: the memory it needs exceeds the addressable range",
                           overflow_argument_));
  if (total_ > limit_)
    throw_memory_error(fmt("{} is too large: the computation needs {} bytes, more than the {} bytes {}",
                           largest_argument_, total_, limit_, limit_what_));
}

void ran_out_of_memory(std::string_view argument, std::string_view what) {
  throw_memory_error(fmt("{} is too large: {} ran out of memory", argument, what));
}

std::vector<std::string> default_names(std::string_view prefix, std::size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back(std::string(prefix) + std::to_string(i));
  return names;
}

std::string theta_draws_memory_message(bool keep, std::uint64_t draws, std::uint64_t docs,
                                       std::uint64_t topics) {
  if (!keep || draws == 0) return {};
  const std::uint64_t values = saturating_mul(saturating_mul(draws, docs), topics);
  // For example, 1000 draws x 2000 docs x 100 topics are 200000000 values, above 2^27 = 134217728,
  // so the text is built and reports 762 MB (800000000 bytes shifted right by 20).
  if (values <= (std::uint64_t{1} << 27)) return {};
  const std::uint64_t bytes = saturating_mul(values, 4);
  return fmt("keep_theta_draws will retain ~{} MB of MCMC theta draws ({} draws x {} docs x {} "
             "topics, f32). Pass keep_theta_draws=False, or a smaller num_theta_draws, to avoid this.",
             bytes >> 20, draws, docs, topics);
}

// Reads a trimmed label as a double: optional sign, decimal or exponent notation,
// "inf", "infinity" or "nan" in any case. Returns false when it does not read.
static bool parse_label(std::string_view label, double& out) {
  std::string_view s = trim_unicode_white_space(label);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is taken off by hand because from_chars accepts no leading plus. It does accept a
  // minus, so a second sign is refused here; otherwise "+-1" would read as a number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  auto lower_equals = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != word[i]) return false;
    return true;
  };
  double v;
  if (lower_equals("inf") || lower_equals("infinity")) {
    v = INFINITY;
  } else if (lower_equals("nan")) {
    v = NAN;
  } else {
    // Only digits, one point and an exponent: from_chars alone would accept "nan(...)".
    for (char c : s)
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so "1.5.2" and "1e" leave a rest and
    // are refused. Text with no number at all leaves ptr at the start, which is caught here too,
    // as s is not empty.
    if (res.ptr != s.data() + s.size()) {
      if (res.ec != std::errc::result_out_of_range) return false;
    }
    // from_chars leaves v unwritten on a range error, so it is set here from the sign of the
    // exponent: "1e-400" gives 0 and "1e400" gives infinity.
    if (res.ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, as a float parser would give.
      const auto e = s.find_first_of("eE");
      const bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
      v = tiny ? 0.0 : INFINITY;
    }
  }
  // Negation also marks zero and NaN, which the total order tells apart: "-0" sorts before "0",
  // and "-nan" before every other number.
  out = negative ? -v : v;
  return true;
}

bool label_is_numeric(std::string_view label) {
  double v;
  return parse_label(label, v);
}

bool compare_numeric_labels(std::string_view a, std::string_view b) {
  double va, vb;
  // Callers must make sure that both labels pass label_is_numeric; a label that does not is an
  // InternalError, not a ValueError.
  if (!parse_label(a, va) || !parse_label(b, vb))
    throw InternalError("compare_numeric_labels: label is not numeric");
  const auto ka = total_order_key(va), kb = total_order_key(vb);
  // Integer keys keep this a strict order even with NaN, so it can serve a sort. "2" comes before
  // "10", unlike in byte order; "1" and "1.0" share a key, and the bytes then put "1" first, so
  // only identical labels compare as equal.
  if (ka != kb) return ka < kb;
  return a < b;
}

}  // namespace merova
