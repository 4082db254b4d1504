// Variational EM of the dynamic topic model: K topics shared by all documents, each a
// WordChain whose word distribution drifts over T time slices. The E-step infers every
// document's topic mixture against its own slice's word distributions (in parallel); the
// M-step refits each topic's chain to the expected counts (topics in parallel).
//
//   DtmFit f = fit_dtm(corpus.docs, times, V, K, T, options, progress, rng);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/dtm/word_chain.hpp"

namespace merova {

struct DtmOptions {
  double alpha = 0.01;            // symmetric Dirichlet of the document proportions, > 0
  double chain_variance = 0.005;  // random-walk step variance, > 0
  double obs_variance = 0.5;      // pseudo-observation variance, > 0
  std::uint64_t iters = 20;       // EM iterations at most; 0 runs none
  bool init_spectral = false;
  std::int64_t num_threads = 0;   // team of the E-step and M-step; 0: the default team
};

struct DtmFit {
  std::vector<WordChain> chains;  // K, in topic order
  Matrix doc_topic;               // D x K: gamma rows normalised (1/K where a row sums to <= 0)
  std::string initialization;     // "spectral", "random" or "random-fallback"
  std::uint64_t num_topics = 0;
  std::uint64_t num_times = 0;
  std::uint64_t vocab_size = 0;
  double alpha = 0.0;
  double bound = 0.0;             // total bound of the last iteration; 0 when none ran
  // (iteration, bound) after every iteration, and whether the relative-change test ended the
  // loop before `iters`.
  std::vector<std::pair<std::uint64_t, double>> history;
  bool converged = false;
};

// The document passes of one E-step and the stopping rule of the EM loop.
inline constexpr std::size_t kDtmPassCap = 25;
inline constexpr double kDtmTolerance = 1e-4;
inline constexpr std::uint64_t kDtmMinIterations = 6;

// Fits K >= 2 topics to documents with slice indices times[d] < T (every id below V; the
// caller checks all of this). Polls `progress` before every iteration and reports
// (i, iters, {"ll": bound}) after it; from the sixth iteration on, a relative bound change below
// 1e-4 ends the loop after one more report (i, i, {"ll": bound}). `rng` is used only by the
// Gibbs warm start. A stop request thrown by `progress` leaves the fit unreturned.
DtmFit fit_dtm(std::span<const std::vector<std::uint32_t>> docs, std::span<const std::uint64_t> times,
               std::uint64_t num_words, std::uint64_t num_topics, std::uint64_t num_times, const DtmOptions& options,
               Progress& progress, ChaCha8& rng);

}  // namespace merova
