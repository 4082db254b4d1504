// GSDMM: the Dirichlet multinomial mixture for short texts, fitted by the Movie Group
// Process. Every document belongs to exactly one of K clusters; clusters that lose all their
// documents stay empty, so the number of clusters in use (at most K) is what the fit infers.
// One scorer serves the sweeps, the in-sample memberships and transform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"
#include "models/short_text/gsdmm_model.hpp"

namespace merova {

// The constructor's settings.
struct GsdmmSettings {
  std::uint64_t max_topics = 8;  // K, at least 2
  double alpha = 0.1;
  double beta = 0.1;
  std::uint64_t seed = 13;
  bool operator==(const GsdmmSettings&) const = default;
};

// One distinct word of a document and its number of occurrences.
struct WordCount {
  std::uint32_t word = 0;
  std::uint32_t count = 0;
  bool operator==(const WordCount&) const = default;
};

// The distinct word ids of a document in ascending order with their counts (the counts sum
// to the document's length; an empty document gives no pairs).
std::vector<WordCount> doc_word_counts(std::span<const std::uint32_t> doc);

// The log Movie Group Process conditional of one document (its word counts `pairs`, its
// `num_tokens` tokens) for each of the K clusters, up to a constant: with m_k documents,
// n_k tokens and row k of the word counts (`rows[k][w]`, V entries),
//   s_k = ln(m_k + alpha) + sum_w sum_{j < c_w} ln(n_kw + beta + j) - sum_{i < N} ln(n_k + V beta + i),
// accumulated in that order (words ascending, j and i ascending). Every empty cluster gets the
// same value, computed once. `out` has K entries.
void gsdmm_log_scores(std::span<const std::uint32_t> m, std::span<const std::uint32_t> n,
                      std::span<const std::uint32_t* const> rows, std::span<const WordCount> pairs,
                      std::uint64_t num_tokens, double alpha, double beta, double v_beta, std::span<double> out);

// Ascending indices of the clusters whose document count is not 0.
std::vector<std::uint64_t> gsdmm_used_clusters(std::span<const std::uint32_t> cluster_doc_counts);

// One row of K probabilities per document (word ids below the model's V): the scores of
// gsdmm_log_scores under the model's counts as they stand, shifted by their largest value
// (NaN skipped) and normalised. A model with K = 0 gives empty rows.
Matrix gsdmm_doc_probabilities(const GsdmmModel& model, std::span<const std::vector<std::uint32_t>> docs,
                               Progress& progress);

// Each document's memberships over the clusters in use (in index order): the probabilities
// of those clusters divided by their sum, or 1/K' in every column when the sum is not > 0
// (K' the number of clusters in use). D x K'. Serves the fit's doc_topic and transform. Both
// poll `progress` as they go (a stop throws out).
Matrix gsdmm_cluster_memberships(const GsdmmModel& model, std::span<const std::vector<std::uint32_t>> docs,
                                 Progress& progress);

// Row j: (n_kw + beta) / (n_k + V beta) of cluster k = used[j], for every word.
Matrix gsdmm_topic_word_rows(std::span<const std::uint64_t> used, const GsdmmModel& model);

// Each document's cluster index translated through `compaction` (a cluster's position among
// the clusters in use).
std::vector<std::uint64_t> gsdmm_remap_assignments(std::span<const std::uint64_t> assignments,
                                                   std::span<const std::uint64_t> compaction);

// The trace interval: `progress_interval` when not 0, else `report_interval` when given;
// a result of 0 means max(1, iters / 50).
std::uint64_t gsdmm_trace_interval(std::uint64_t iters, std::uint64_t progress_interval,
                                   std::optional<std::uint64_t> report_interval);

// The post-fit warnings due, in order: documents averaging more than 50 tokens, a cluster
// count at or near the cap (10 K' >= 9 K), and a result fragmented into clusters of one or
// two documents (at least two of them, and at least a third of the clusters).
std::vector<std::string> gsdmm_post_fit_warnings(std::uint64_t num_topics, std::uint64_t max_topics,
                                                 std::span<const std::uint64_t> doc_cluster, double average_length);

// The sampler's working state: the counts over a dense K x V table, each document's cluster,
// every document's word counts computed once, and the scores of one draw.
struct GsdmmChain {
  std::size_t k = 0, v = 0;
  std::vector<std::uint32_t> m, n;
  std::vector<std::uint32_t> table;  // K x V, row-major
  std::vector<const std::uint32_t*> rows;
  std::vector<std::uint64_t> z;
  std::vector<std::size_t> pair_offsets;  // D + 1
  std::vector<WordCount> pairs;
  std::vector<std::uint64_t> lengths;
  std::vector<double> scores, weights;  // K each

  std::span<const WordCount> doc_pairs(std::size_t d) const {
    return std::span<const WordCount>(pairs).subspan(pair_offsets[d], pair_offsets[d + 1] - pair_offsets[d]);
  }
  // Adds document d to cluster k_to, or takes it out of it.
  void move_doc(std::size_t d, std::uint64_t k_to, bool add);
};

// A chain of K clusters over `docs` (word ids below v): zero counts, every document in cluster 0
// but counted nowhere (the caller assigns the clusters and adds the documents).
GsdmmChain make_gsdmm_chain(std::span<const std::vector<std::uint32_t>> docs, std::size_t k, std::size_t v,
                            Progress* progress = nullptr);

// One sweep of the Movie Group Process: each document in order taken out of its cluster, its K
// scores (gsdmm_log_scores), one uniform draw from `rng` picking the new cluster by subtraction
// over the shifted weights, and the document added there.
void gsdmm_sweep(GsdmmChain& s, double alpha, double beta, MultiplicativePcg128& rng, Progress* progress = nullptr);

struct GsdmmFitOptions {
  std::uint64_t iters = 30;
  std::uint64_t trace_interval = 1;  // from gsdmm_trace_interval
  bool verbose = false;              // a line on standard error per trace point
};

// What a fit leaves. Topic j is the j-th cluster in use, in index order.
struct GsdmmFit {
  std::uint64_t num_topics = 0;          // clusters in use
  Matrix topic_word;                     // num_topics x V
  Matrix doc_topic;                      // D x num_topics, in-sample memberships
  std::vector<std::uint64_t> doc_cluster;  // D, each below num_topics
  Corpus corpus;
  std::vector<GsdmmTracePoint> trace;
  std::vector<std::string> topic_names;
  std::optional<GsdmmModel> model;       // the final counts; absent in files saved without them
  bool operator==(const GsdmmFit&) const = default;
};

// Fits on `corpus`. ValueErrors, before any work: no documents, an empty vocabulary, V beta
// not finite, a cap below 2, a K x V table too large to allocate (naming num_topics), more
// tokens than 32-bit counts hold. The generator is a MultiplicativePcg128 seeded from the
// settings' seed: D draws for the start, then one per document per sweep. `progress.poll()`
// runs after every sweep and `progress.report` at every trace point with "clusters" and "ll";
// either may throw to stop the fit, which then returns nothing.
GsdmmFit fit_gsdmm(Corpus corpus, const GsdmmSettings& settings, const GsdmmFitOptions& options, Progress& progress);

}  // namespace merova
