// The shared `transform` of the collapsed-Gibbs classes:
//   transform(data, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, seed=None,
//             iterations=None)
// folds new documents in against the fitted topic-word matrix with the lock released.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "models/lda/fold_in.hpp"
#include "python/frame/args.hpp"

namespace merova::py {

namespace nb = nanobind;

// The ParamList of the shared transform for a class: MEROVA_FOLD_IN_PARAMS("SeededLDA").
#define MEROVA_FOLD_IN_PARAMS(cls)                                                                               \
  ::merova::py::ParamList {                                                                                      \
    cls ".transform", {"data", "iters", "burn_in", "num_samples", "sample_interval", "seed", "iterations"}, 1, 1 \
  }
inline constexpr const char* kFoldInSignature =
    "def transform(self, data, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, seed=None, "
    "iterations=None)";

// Reads the keywords (warning for the deprecated `iterations`); `seed` None means `model_seed`.
FoldInOptions fold_in_options(const BoundArgs& args, std::uint64_t model_seed);

// Converts `data` with docs_to_vocab_ids, folds every document in (lock released) and returns
// a new (documents, K) float64 array whose rows sum to 1.
nb::object gibbs_fold_in_transform(nb::handle data, const std::vector<std::string>& vocabulary,
                                   const Matrix& topic_word, const std::vector<double>& alpha,
                                   const FoldInOptions& options);

}  // namespace merova::py
