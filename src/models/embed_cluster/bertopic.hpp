// BERTopic: topics as clusters of document embeddings described by class-based TF-IDF rows.
// The fit core reduces and clusters the caller's embeddings (as Top2Vec does), merges the
// most similar topics greedily down to `nr_topics`, and derives every matrix of the model
// from the final labels; the document-topic rows come from token windows scored against the
// topics' rows, so new documents need no embedding. The edits (merge_topics, reduce_outliers)
// rewrite the labels and rebuild every derived matrix.
//
//   BertopicModel m = fit_bertopic_model(embeddings, docs, V, cluster, topics, progress);
//   Matrix rows = window_doc_topic_rows(new_docs, m.ctfidf, m.idf, m.num_topics, window, stride,
//                                       m.reduce_frequent, m.min_similarity, progress);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "models/embed_cluster/cluster_options.hpp"
#include "models/embed_cluster/cluster_records.hpp"
#include "models/embed_cluster/topic_representation.hpp"

namespace merova {

// What a fitted BERTopic object holds besides its settings.
struct BertopicFit {
  BertopicModel model;
  Corpus corpus;                         // the training documents over the vocabulary
  std::vector<std::string> topic_names;  // one per topic after a fit
};

// The per-word class weights of the window terms: with C = largest label + 1 classes and A =
// the in-vocabulary tokens of the labelled documents over C, a word of frequency f > 0 in
// those documents weighs ln(A / f + 1), or with bm25 ln((A - f + 0.5) / (f + 0.5) + 1); 0
// otherwise (all 0 when no label is >= 0).
std::vector<double> class_idf(const DocumentIds& docs, const std::vector<std::int64_t>& labels,
                              std::size_t vocabulary_size, bool bm25);

// Each row with entries <= 0 (and NaN) set to 0, divided by its sum; a row without positive
// weight becomes uniform.
Matrix normalize_topic_rows(const Matrix& rows);

// Calls f(start, end) for the windows [start, end) of a document of n tokens: starts 0,
// stride, 2 stride, ... (window and stride 0 act as 1); the last window is the first that
// reaches the end, and a start at or past the end forms none. Sums saturate, so no setting
// wraps around.
template <class F>
void for_each_window(std::size_t n, std::uint64_t window, std::uint64_t stride, F&& f) {
  window = window == 0 ? 1 : window;
  stride = stride == 0 ? 1 : stride;
  const auto saturated_add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  for (std::uint64_t start = 0; start < n; start = saturated_add(start, stride)) {
    const std::uint64_t nominal_end = saturated_add(start, window);
    f(static_cast<std::size_t>(start), static_cast<std::size_t>(nominal_end < n ? nominal_end : n));
    if (nominal_end >= n) break;
  }
}

// One row of K topic shares per document: every window's term vector (counts, square-rooted
// with reduce_frequent, times idf; ids at or past idf's length dropped) adds its cosine with
// each topic's ctfidf row when that cosine is positive and at least min_similarity; the sums
// are scaled to 1, or the row is 1/K everywhere when nothing was added. K = 0 gives empty
// rows. Documents run in parallel, one task a row (same bits for any thread count), in
// blocks with a poll between them.
Matrix window_doc_topic_rows(const DocumentIds& docs, const Matrix& ctfidf, const std::vector<double>& idf,
                             std::uint64_t num_topics, std::uint64_t window, std::uint64_t stride,
                             bool reduce_frequent, double min_similarity, Progress& progress, int num_threads = 0);

// The pair i < j of rows with the highest cosine (over their common leading entries; 0 when a
// norm is 0), the first of equals in (i, j) order; NaN never wins. nullopt with fewer than
// two rows or only NaN cosines.
std::optional<std::pair<std::size_t, std::size_t>> most_similar_pair(const Matrix& rows);

// Merges the most similar pair of represent_topics rows (recomputed before every merge) until
// at most max(target, 1) topics remain: the higher topic's documents join the lower, the ids
// above it move down by one. Polls once per merge.
void merge_greedily(std::vector<std::int64_t>& labels, std::uint64_t target, const DocumentIds& docs,
                    std::size_t vocabulary_size, const BertopicOptions& topics, Progress& progress);

// The fit after the arguments are checked: reduction, clustering (the mixture path keeps the
// responsibilities of the components that own a document as doc_topic), the greedy merge,
// then ctfidf, idf, topic_word and the window doc_topic. When the merge joined topics and
// `merged` is given, it receives what the merge started from (for the fit's warnings).
BertopicModel fit_bertopic_model(const Matrix& embeddings, const DocumentIds& docs, std::size_t vocabulary_size,
                                 const EmbeddingClusterOptions& cluster, const BertopicOptions& topics,
                                 Progress& progress, std::optional<TopicMerge>* merged = nullptr);

// Recomputes num_topics, ctfidf, idf, topic_word and the window doc_topic from the labels,
// with the model's weighting and min_similarity; the model's reduce_frequent becomes the
// given one. Callers that must stay unchanged on an interrupt rebuild a copy.
void rebuild_bertopic(BertopicModel& model, const DocumentIds& docs, std::size_t vocabulary_size, bool bm25,
                      bool reduce_frequent, std::uint64_t window, std::uint64_t stride, Progress& progress);

// merge_topics: each group's topics become one (merge_topic_labels), then the rebuild. Names
// follow the topics: a merged topic keeps its smallest member's name.
void merge_bertopic_topics(BertopicFit& fit, const std::vector<std::vector<std::uint64_t>>& groups,
                           const BertopicOptions& topics, Progress& progress);

// reduce_outliers: noise documents move to their likeliest topic_word row, then the rebuild;
// returns how many left noise.
std::uint64_t reduce_bertopic_outliers(BertopicFit& fit, const BertopicOptions& topics, Progress& progress);

}  // namespace merova
