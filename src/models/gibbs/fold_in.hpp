// Collapsed-Gibbs fold-in of new documents against a fixed topic-word matrix: the shared
// `transform` of the collapsed-Gibbs models. Each document draws from its own generator keyed
// by seed + its position, so the result does not depend on the thread count: a ChaCha8 with
// one prior shared by all documents, a MultiplicativePcg128 with one prior row per document
// (DMR).
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

struct FoldInOptions {
  std::uint64_t iters = 100;
  std::uint64_t burn_in = 10;
  std::uint64_t num_samples = 10;
  std::uint64_t sample_interval = 5;  // 0 behaves as 1
  std::uint64_t seed = 13;
};

// D x K topic proportions, row d for docs[d]. `topic_word` is K x V with every word id of
// `docs` below V; `alpha` has K entries. An empty document gets alpha / sum(alpha). Polls
// `progress` from the calling thread about every million token draws (a stop throws out).
Matrix gibbs_fold_in(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& topic_word,
                     const std::vector<double>& alpha, const FoldInOptions& options, Progress& progress);

// The same with document d's own prior row priors.row(d) (D x K) and a MultiplicativePcg128
// seeded from seed + d.
Matrix gibbs_fold_in_rows(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& topic_word,
                          const Matrix& priors, const FoldInOptions& options, Progress& progress);

}  // namespace merova
