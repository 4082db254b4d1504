// What the matrix-factorisation classes (NMF, LSA, GuidedNMF, KeyNMF) share on the binding
// side: the weighting option, the per-call team size, fit histories and the checks of a
// restored fit's arrays.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/text.hpp"

namespace merova::py {

namespace nb = nanobind;

// "count" -> raw counts (false), "tfidf" / "tf-idf" -> TF-IDF (true), ASCII case-insensitive.
inline bool parse_weighting(const std::string& text) {
  const std::string w = ascii_lower(text);
  if (w == "count") return false;
  if (w == "tfidf" || w == "tf-idf") return true;
  throw_value_error(fmt("weighting must be 'count' or 'tfidf' (got {})", quote_escaped(w)));
}

// Team size of the per-call pool for `num_threads`: None or 0 leaves the process-wide
// default; a size no pool can be built with falls back to it as well.
inline constexpr std::uint64_t kMaxPoolSize = 1024;
inline int pool_size(std::optional<std::uint64_t> num_threads) {
  if (!num_threads || *num_threads == 0 || *num_threads > kMaxPoolSize) return 0;
  return static_cast<int>(*num_threads);
}

[[noreturn]] inline void inconsistent_file(const std::string& path, const char* cls, const std::string& detail) {
  throw_value_error(fmt("model file {} holds an inconsistent {} fit: {}", quote_escaped(path), cls, detail));
}

inline void check_rows(const std::string& path, const char* cls, const char* what, const Matrix& m, std::size_t rows,
                       std::size_t cols) {
  if (m.rows != rows) inconsistent_file(path, cls, fmt("{} has {} rows, expected {}", what, m.rows, rows));
  if (m.rows != 0 && m.cols != cols)
    inconsistent_file(path, cls, fmt("{} rows hold {} values, expected {}", what, m.cols, cols));
}

// (1-based position, value) tuples.
inline nb::object fit_history_list(const std::vector<double>& values) {
  nb::list out;
  for (std::size_t i = 0; i < values.size(); ++i) out.append(nb::make_tuple(static_cast<std::uint64_t>(i + 1), values[i]));
  return out;
}

}  // namespace merova::py
