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
#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/text.hpp"
#include "core/corpus/corpus.hpp"
#include "python/frame/converters.hpp"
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
// documents (converted after the other keywords), the iteration budget (None: the class's), a
// tolerance for this fit (None: the constructor's) and the team size of the parallel products
// (None: the process default). NMF checks the tolerance before it reads the documents, so it
// keeps `data` as given (kSolverDataKept) and converts it itself.
struct SolverFitArgs {
  Corpus corpus;
  std::optional<std::uint64_t> iters;
  std::optional<double> convergence_tol;
  std::optional<std::uint64_t> num_threads;
};
using SolverFitKeys = KeywordTable<SolverFitArgs, SolverFitArgs>;
inline constexpr SolverFitKeys::Entry kSolverData[] = {
    SolverFitKeys::at<&SolverFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 1)};
// The same converted after a fit's own checks of the options (their pass 1).
inline constexpr SolverFitKeys::Entry kSolverDataAfterChecks[] = {
    SolverFitKeys::at<&SolverFitArgs::corpus, nonempty_corpus_of>("data", nullptr, 2)};
inline constexpr SolverFitKeys::Entry kSolverThreads =
    {"num_threads", "None", SolverFitKeys::set_opt<&SolverFitArgs::num_threads, to_u64>, nullptr};
inline constexpr SolverFitKeys::Entry kSolverOptions[] = {
    {"iters", "None", SolverFitKeys::set_opt<&SolverFitArgs::iters, to_u64>, nullptr},
    {"convergence_tol", "None", SolverFitKeys::set_opt<&SolverFitArgs::convergence_tol, to_f64>, nullptr},
    kSolverThreads,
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

}  // namespace merova::py
