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
#include "models/gibbs/fold_in.hpp"
#include "python/frame/args.hpp"
#include "python/frame/params.hpp"

namespace merova::py {

namespace nb = nanobind;

// The fold-in keywords as converted: the documents as given (each transform reads them against
// its own vocabulary), `seed` and the deprecated `iterations` None when left out.
struct FoldInGiven : FoldInOptions {
  nb::object data;
  std::optional<std::uint64_t> seed_given;
  std::optional<std::uint64_t> iterations;
};
using FoldInKeys = KeywordTable<FoldInGiven, FoldInGiven>;

// `data` and the fold-in's keywords after it, for a Given derived from FoldInGiven (a class with
// keywords of its own between them splices the two: DMR's `features`).
template <class Given>
inline constexpr typename KeywordTable<Given, Given>::Entry kFoldInDataOf[] = {
    {"data", nullptr, KeywordTable<Given, Given>::template keep<&Given::data>, nullptr}};
template <class Given>
inline constexpr typename KeywordTable<Given, Given>::Entry kFoldInKeywordsOf[] = {
    {"iters", "100", KeywordTable<Given, Given>::template set<&Given::iters, to_u64>, nullptr},
    {"burn_in", "10", KeywordTable<Given, Given>::template set<&Given::burn_in, to_u64>, nullptr},
    {"num_samples", "10", KeywordTable<Given, Given>::template set<&Given::num_samples, to_u64>, nullptr},
    {"sample_interval", "5", KeywordTable<Given, Given>::template set<&Given::sample_interval, to_u64>, nullptr},
    {"seed", "None", KeywordTable<Given, Given>::template set_opt<&Given::seed_given, to_u64>, nullptr},
    {"iterations", "None", KeywordTable<Given, Given>::template set_opt<&Given::iterations, to_u64>, nullptr}};
inline constexpr const auto& kFoldInData = kFoldInDataOf<FoldInGiven>;
inline constexpr const auto& kFoldInKeywords = kFoldInKeywordsOf<FoldInGiven>;

// The table of the shared transform for a class: MEROVA_FOLD_IN_KEYS("SeededLDA").
#define MEROVA_FOLD_IN_KEYS(cls) \
  ::merova::py::FoldInKeys { cls ".transform", 1, {::merova::py::kFoldInData, ::merova::py::kFoldInKeywords} }

// The options of converted fold-in keywords (warning for the deprecated `iterations`); `seed`
// None means `model_seed`.
FoldInOptions fold_in_options(const FoldInGiven& given, std::uint64_t model_seed);

// Converts `data` with docs_to_vocab_ids, folds every document in (lock released) and returns
// a new (documents, K) float64 array whose rows sum to 1.
nb::object gibbs_fold_in_transform(nb::handle data, const std::vector<std::string>& vocabulary,
                                   const Matrix& topic_word, const std::vector<double>& alpha,
                                   const FoldInOptions& options);

}  // namespace merova::py
