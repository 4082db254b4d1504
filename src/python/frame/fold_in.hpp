// The shared `transform` of the collapsed-Gibbs classes:
//   transform(data, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, seed=None,
//             iterations=None)
// folds new documents in against the fitted topic-word matrix with the lock released.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "models/lda/fold_in.hpp"
#include "python/frame/args.hpp"
#include "python/frame/params.hpp"

namespace merova::py {

namespace nb = nanobind;

// The fold-in keywords as converted: `seed` and the deprecated `iterations` None when left out.
struct FoldInGiven : FoldInOptions {
  std::optional<std::uint64_t> seed_given;
  std::optional<std::uint64_t> iterations;
};
using FoldInKeys = KeywordTable<FoldInGiven, FoldInGiven>;

// `data`, which every transform reads itself, and the fold-in's keywords after it (a class
// with keywords of its own between them splices the two: DMR's `features`).
inline constexpr FoldInKeys::Entry kFoldInData[] = {{"data", nullptr, FoldInKeys::read_by_method, nullptr}};
inline constexpr FoldInKeys::Entry kFoldInKeywords[] = {
    {"iters", "100", FoldInKeys::set<&FoldInGiven::iters, to_u64>, nullptr},
    {"burn_in", "10", FoldInKeys::set<&FoldInGiven::burn_in, to_u64>, nullptr},
    {"num_samples", "10", FoldInKeys::set<&FoldInGiven::num_samples, to_u64>, nullptr},
    {"sample_interval", "5", FoldInKeys::set<&FoldInGiven::sample_interval, to_u64>, nullptr},
    {"seed", "None", FoldInKeys::set_opt<&FoldInGiven::seed_given, to_u64>, nullptr},
    {"iterations", "None", FoldInKeys::set_opt<&FoldInGiven::iterations, to_u64>, nullptr}};

// The table of the shared transform for a class: MEROVA_FOLD_IN_KEYS("SeededLDA").
#define MEROVA_FOLD_IN_KEYS(cls) \
  ::merova::py::FoldInKeys { cls ".transform", 1, {::merova::py::kFoldInData, ::merova::py::kFoldInKeywords} }

// Converts the keywords of `table` (warning for the deprecated `iterations`); `seed` None
// means `model_seed`.
FoldInOptions fold_in_options(const FoldInKeys& table, const BoundArgs& args, std::uint64_t model_seed);

// Converts `data` with docs_to_vocab_ids, folds every document in (lock released) and returns
// a new (documents, K) float64 array whose rows sum to 1.
nb::object gibbs_fold_in_transform(nb::handle data, const std::vector<std::string>& vocabulary,
                                   const Matrix& topic_word, const std::vector<double>& alpha,
                                   const FoldInOptions& options);

}  // namespace merova::py
