// Collapsed-Gibbs fold-in of new documents against a fixed topic-word matrix: the shared
// `transform` of the collapsed-Gibbs models. Each document draws from its own generator keyed
// by seed + its position, so the result does not depend on the thread count: a ChaCha8 with
// one prior shared by all documents, a MultiplicativePcg128 with one prior row per document
// (DMR).
#pragma once

#include <cstdint>
#include <span>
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

// One sweep of a document's fold-in chain (a test can run the chain from a state of its own):
// each token's topic z[i] in order redrawn from (counts_k + alpha_k) probs[i K + k], its own
// count taken out of `counts` (the K-topic histogram of z, kept up to date); `p` is scratch.
// Instantiated for ChaCha8 and MultiplicativePcg128, the generators of the two fold-ins.
template <class Rng>
void fold_in_sweep(const double* probs, std::size_t K, std::span<std::uint32_t> z, std::uint32_t* counts,
                   const double* alpha, std::vector<double>& p, Rng& rng);

// The same with document d's own prior row priors.row(d) (D x K) and a MultiplicativePcg128
// seeded from seed + d.
Matrix gibbs_fold_in_rows(const std::vector<std::vector<std::uint32_t>>& docs, const Matrix& topic_word,
                          const Matrix& priors, const FoldInOptions& options, Progress& progress);

}  // namespace merova
