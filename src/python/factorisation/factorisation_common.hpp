// What the matrix-factorisation classes (NMF, LSA, GuidedNMF, KeyNMF) share on the binding
// side: the weighting option, the keywords of a solver's fit, the per-call team size, fit
// histories and the checks of a restored fit's arrays.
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
#include "python/frame/params.hpp"

namespace merova::py {

namespace nb = nanobind;

// "count" -> raw counts (false), "tfidf" / "tf-idf" -> TF-IDF (true), ASCII case-insensitive.
inline bool parse_weighting(const std::string& text) {
  const std::string w = ascii_lower(text);
  if (w == "count") return false;
  if (w == "tfidf" || w == "tf-idf") return true;
  throw_value_error(fmt("weighting must be 'count' or 'tfidf' (got {})", quote_escaped(w)));
}

// The keywords of a solver's fit (NMF, GuidedNMF, CorEx; LSA takes data and num_threads): the
// data, the iteration budget (None: the class's), a tolerance for this fit (None: the
// constructor's) and the team size of the parallel products (None: the process default).
struct SolverFitGiven {
  std::optional<std::uint64_t> iters;
  std::optional<double> convergence_tol;
  std::optional<std::uint64_t> num_threads;
};
using SolverFitKeys = KeywordTable<SolverFitGiven, SolverFitGiven>;
inline constexpr SolverFitKeys::Entry kSolverFitKeywords[] = {
    {"data", nullptr, SolverFitKeys::read_by_method, nullptr},
    {"iters", "None", SolverFitKeys::set_opt<&SolverFitGiven::iters, to_u64>, nullptr},
    {"convergence_tol", "None", SolverFitKeys::set_opt<&SolverFitGiven::convergence_tol, to_f64>, nullptr},
    {"num_threads", "None", SolverFitKeys::set_opt<&SolverFitGiven::num_threads, to_u64>, nullptr},
};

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
