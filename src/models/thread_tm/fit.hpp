// The variational EM of the reply-thread topic model. One iteration: invert the covariances,
// E-step over all documents (parallel, records applied in document order), bound and stop test,
// topic-word (or content) update, group and prevalence anchors, Sigma_root, and from the
// sixteenth iteration on the tree step (the reply-tree field, or the blend weights) with
// Sigma_edge. The fit polls `progress` once per iteration and once per step of the tree field;
// a stop throws out of the call. Results do not depend on the team size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "models/thread_tm/model.hpp"

namespace merova {

// The fit behind every entry point; `in` satisfies the preconditions of the model (a valid
// forest, ids in range, K >= 2, V >= 1); `rng` is used only by the random start.
ThreadTmFit fit_thread_tm_em(std::span<const std::vector<std::uint32_t>> docs, const ThreadTmInputs& in, ChaCha8& rng,
                             Progress& progress);

// ThreadTM.fit: the options as given, the tolerance fixed at 1e-6.
ThreadTmFit fit_thread_tm_em_full(std::span<const std::vector<std::uint32_t>> docs, ThreadTmInputs in, ChaCha8& rng,
                                  Progress& progress);
// thread_tm_fit: no options, the caller's tolerance.
ThreadTmFit fit_thread_tm_em_minimal(std::span<const std::vector<std::uint32_t>> docs, ThreadTmInputs in,
                                     ChaCha8& rng, Progress& progress);
// The refit without coupling (the caller passes parents all -1): no options, tolerance 1e-6.
ThreadTmFit fit_thread_tm_em_uncoupled(std::span<const std::vector<std::uint32_t>> docs, ThreadTmInputs in,
                                       ChaCha8& rng, Progress& progress);

// The fit's start when the spectral start fails: uniform rows, then with token-bearing
// documents one drawn document per topic (ones plus 10 x its counts, normalised).
Matrix thread_tm_random_start(std::span<const SparseDoc> docs, std::size_t num_topics, std::size_t num_types,
                              ChaCha8& rng);

}  // namespace merova
