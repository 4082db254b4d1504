// KeyATM's asymmetric document-topic prior, resampled entry by entry by univariate slice
// sampling on its collapsed posterior: a Gamma(shape, scale) prior on alpha_k times the
// Dirichlet-multinomial likelihood of a range of documents' topic counts. Sampling runs in
// y = x / (1 + x), which maps alpha_k in (0, inf) onto (0, 1), on a fixed interval without
// stepping out (1e-9 <= alpha_k < 100 by default).
//
//   slice_sample_alpha(alpha, Kw, {0, D}, counts, doc_lengths, KeyAtmSliceSettings{}, rng);
#pragma once

#include <cstdint>
#include <span>

#include "core/base/array.hpp"
#include "core/random/pcg.hpp"
#include "models/lda/sweep_batch.hpp"

namespace merova {

struct KeyAtmGammaPrior {
  double shape = 1.0;
  double scale = 1.0;
};

struct KeyAtmSliceSettings {
  KeyAtmGammaPrior keyword{1.0, 1.0};  // topics below num_keyword_topics
  KeyAtmGammaPrior regular{2.0, 1.0};  // the others
  double lower = 1e-9 / (1.0 + 1e-9);  // interval in y
  double upper = 100.0 / 101.0;
  std::uint64_t stride = 1;            // every stride-th document's term, scaled up; 1 is exact
  // Threads that evaluate the documents' terms of one density (summed afterwards in document
  // order on the calling thread, so the result does not depend on it).
  std::uint64_t num_threads = 1;
};

// The log density of alpha_k up to a constant: with A = sum of alpha (index order) and
// t_d = (lnG(n_dk + x) + (lnG(A) - lnG(x))) - lnG(n_d + A),
//   P = -a ln b - lnG(a) + (a - 1) ln x - x / b plus
//   stride < 2: t_d for every document of `docs` in order, added to P one by one;
//   stride s >= 2: (|docs| / m) x (the sum of t_d over docs.begin, +s, +2s, ...; m terms,
//   m = 1 when there are none).
// lnG is ln_gamma_stirling10; n_d is doc_lengths[d].
double alpha_log_density(std::span<const double> alpha, std::size_t k, IndexRange docs, const Matrix& counts,
                         std::span<const double> doc_lengths, KeyAtmGammaPrior prior, std::uint64_t stride,
                         std::uint64_t num_threads = 1);

// One pass over the topics in a shuffled order (K - 1 draws, from the back), each alpha_k
// resampled with one draw for the slice level and one per proposal (at most 200; a proposal
// landing on the current point, or 200 rejections, keep the current value).
void slice_sample_alpha(std::span<double> alpha, std::uint64_t num_keyword_topics, IndexRange docs,
                        const Matrix& counts, std::span<const double> doc_lengths, const KeyAtmSliceSettings& settings,
                        MultiplicativePcg128& rng);

}  // namespace merova
