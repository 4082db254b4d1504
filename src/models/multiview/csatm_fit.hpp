// CSATM, topics of threaded discussions: every document is a comment, an optional parent per
// document arranges them into reply trees. Every token of a document weighs lambda_ times the
// document's popularity (its replies, discounted by depth) in a collapsed Gibbs sampler over
// real-valued counts, and each document's topic mixture is then smoothed toward those of its
// ancestors. The fit runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/chacha.hpp"

namespace merova {

enum class WeightSequence { Arithmetic, Geometric, Harmonic };

// "arithmetic", "geometric" or "harmonic" (exact, case-sensitive), or nullopt.
std::optional<WeightSequence> weight_sequence_from_name(std::string_view name);
const char* weight_sequence_name(WeightSequence s);

// The depth weight a(k), for replies k levels below a document and ancestors k steps above:
// arithmetic max(c - k d, 0), geometric c d^k, harmonic (c + k d)^(-g).
struct DepthWeights {
  WeightSequence sequence = WeightSequence::Arithmetic;
  double c = 1.0, d = 0.5, g = 1.0;
  double operator()(std::uint64_t k) const;
  bool operator==(const DepthWeights&) const = default;
};

struct CsatmSettings {
  std::uint64_t num_topics = 1;
  double alpha = 0.1;
  double beta = 0.01;
  double lambda = 0.1;
  DepthWeights weights;
  std::uint64_t seed = 13;
  bool operator==(const CsatmSettings&) const = default;
};

// Checks one parent index per document (-1 for a thread root), each a ValueError: the count,
// then entry by entry the range [-1, n) and self-reference, then cycles, naming the first
// document whose walk up the parents never reaches a root. Runs in time linear in n.
void check_reply_parents(std::span<const std::int64_t> parents, std::size_t n);

// The popularity of every document: the sum, over every document e of its reply subtree
// (itself included), of a(number of reply steps from it down to e). `parents` has been checked;
// empty means every document is a root.
std::vector<double> reply_popularity(std::span<const std::int64_t> parents, std::size_t num_docs,
                                     const DepthWeights& a);

// Row d becomes the a-weighted mean of the rows of d and its ancestors (d at a(0), its parent
// at a(1), ...), steps of weight zero left out; a row without any positive weight stays raw.
Matrix smooth_toward_ancestors(const Matrix& raw, std::span<const std::int64_t> parents, const DepthWeights& a);

// The sampler's real-valued counts and assignments.
struct WeightedGibbsState {
  Matrix doc_topic;   // D x K
  Matrix word_topic;  // V x K
  std::vector<double> topic_total;  // K
  std::vector<std::vector<std::uint32_t>> topics;  // per document, per token
};

// One sweep of the weighted sampler, documents and tokens in order: each token of document d
// is removed (its counts less token_weight[d], floored at 0), its topic drawn by one uniform
// from (n_kw + beta)(n_dk + alpha)/(n_k + V beta), or uniformly when that sum is not finite and
// > 0, and added back.
void weighted_lda_sweep(const Corpus& corpus, std::span<const double> token_weight, double alpha, double beta,
                        WeightedGibbsState& state, ChaCha8& rng);

// Collapsed Gibbs sampling where every token of document d counts `token_weight[d]`: uniform
// random topics (one draw per token), then `iters` sweeps, each token removed (counts floored
// at 0) and redrawn from (n_kw + beta)(n_dk + alpha)/(n_k + V beta) by one uniform, or
// uniformly when that sum is not finite and > 0. `progress` is polled before every sweep.
WeightedGibbsState sample_weighted_lda(const Corpus& corpus, std::span<const double> token_weight,
                                       std::uint64_t num_topics, double alpha, double beta, std::uint64_t iters,
                                       ChaCha8& rng, Progress& progress);

struct CsatmFit {
  Matrix topic_word;      // K x V
  Matrix doc_topic;       // D x K, smoothed
  Matrix doc_topic_raw;   // D x K
  std::vector<double> popularity;          // D, before lambda_
  std::vector<std::uint64_t> doc_lengths;  // D
  bool operator==(const CsatmFit&) const = default;
};

// A whole fit over `corpus` (at least one document) with checked `parents` (empty: no reply
// structure). Polls `progress` once per sweep; a stop request unwinds and returns nothing.
CsatmFit fit_csatm(const Corpus& corpus, std::span<const std::int64_t> parents, const CsatmSettings& s,
                   std::uint64_t iters, Progress& progress);

}  // namespace merova
