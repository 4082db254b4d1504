// Top2Vec: topics as dense clusters of document embeddings. The fit core reduces and
// clusters the caller's document embeddings and reads each topic off its cluster (the mean
// embedding, a class-based TF-IDF row and cosine memberships of every document); the
// searches rank words, topics or documents by cosine with a query; the merges and the
// outlier reassignment rewrite a fitted model in place.
//
//   Top2VecModel m = fit_top2vec_model(embeddings, docs, V, options, progress);
//   m.word_embeddings = align_word_embeddings(corpus.vocabulary, vocabulary, rows);
//   auto best = nearest_words(m.topic_vectors.row(0), m.word_embeddings, 10);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// What a fitted Top2Vec object holds besides its settings.
struct Top2VecFit {
  Top2VecModel model;
  Corpus corpus;  // the training documents over the vocabulary (names "doc_{}")
  bool has_word_embeddings = false;
  std::vector<std::string> topic_names;  // one per topic
};

// The caller's word rows in corpus word-id order: each corpus word takes the row of the
// same string in `vocabulary` (byte equality; a repeated string its last row), else zeros.
Matrix align_word_embeddings(const std::vector<std::string>& corpus_vocabulary,
                             const std::vector<std::string>& vocabulary, const Matrix& rows);

// One row of K memberships for embedding row x: the cosines with the topic vectors over
// their common leading entries, clipped below at 0 (NaN and zero norms give 0), scaled to
// sum 1, or 1/K each when they sum to 0. Empty for K = 0.
void centroid_doc_topic_row(std::span<const double> x, const Matrix& topic_vectors, std::span<double> out);
// The rows of every embedding row; each spends its K x E on `polls` (a stop throws out).
Matrix centroid_doc_topic(const Matrix& rows, const Matrix& topic_vectors, PollBudget& polls);

// Renumbers the topics so that topic 0 has the most documents (equal sizes: lower old id
// first). Returns P (new topic j is old topic P[j]), empty when nothing moved.
std::vector<std::size_t> order_topics_by_size(Top2VecModel& model);

// The points both fits cluster: umap_embed or pca_reduce (every non-zero row then scaled to
// unit length) when 0 < n_components < the embedding width; nullopt (cluster the embeddings
// as they are) otherwise.
std::optional<Matrix> reduce_embeddings(const Matrix& embeddings, const EmbeddingClusterOptions& options,
                                        Progress& progress);

// Steps of the fit after the arguments are checked: reduction (when 0 < n_components < d),
// clustering, topic vectors, the normalised class-based TF-IDF rows, the memberships, then
// the size ordering. `embeddings` is D x d; the model keeps a copy of it; word embeddings
// are left to the caller.
Top2VecModel fit_top2vec_model(const Matrix& embeddings, const DocumentIds& docs, std::size_t vocabulary_size,
                               const EmbeddingClusterOptions& options, Progress& progress);

// class_tfidf (bm25 and reduce_frequent off) with every row of positive sum scaled to sum 1,
// padded with zero rows to num_topics rows.
Matrix normalized_class_tfidf(const DocumentIds& docs, const std::vector<std::int64_t>& labels,
                              std::size_t vocabulary_size, std::size_t num_topics);

// (row index, cosine with `query`) for every row of `rows`, best first; equal scores and
// NaN by lower index; the first min(n, rows) pairs. A zero query or zero row scores 0.
using ScoredPairs = std::vector<std::pair<std::size_t, double>>;
ScoredPairs nearest_words(std::span<const double> query, const Matrix& rows, std::uint64_t n);
// Sorts scored pairs by score descending (IEEE total order), then index; keeps the first n.
void rank_scored_pairs(ScoredPairs& pairs, std::uint64_t n);

// Cosine of the common leading entries; 0 when either prefix has zero norm.
double prefix_cosine(std::span<const double> a, std::span<const double> b);

// The ids of the keywords found in the vocabulary, in keyword order (repeats kept);
// ValueError "none of the keywords [...] are in the fitted vocabulary; ..." when none is.
std::vector<std::size_t> resolve_keywords(const std::vector<std::string>& vocabulary,
                                          const std::vector<std::string>& keywords);
// The mean of the word rows of `ids`.
std::vector<double> keyword_centroid(const Matrix& word_embeddings, const std::vector<std::size_t>& ids);

// Each group of topics (ids >= K ignored) becomes one topic at its smallest member's place,
// the others closing up: size-weighted topic vectors, summed and renormalised doc_topic
// columns, mapped labels and recomputed TF-IDF rows. Names follow: a surviving topic keeps
// its smallest member's name. K = 0 changes nothing.
void merge_top2vec_topics(Top2VecFit& fit, const std::vector<std::vector<std::uint64_t>>& groups);

// Merges the smallest topic into its nearest (by topic-vector cosine) until `num_topics`
// remain, polling once per merge, then orders by size. ValueError "num_topics must be >= 1"
// or "num_topics ({}) must be less than the current number of topics ({})" before any change.
void hierarchical_topic_reduction(Top2VecFit& fit, std::uint64_t num_topics, Progress& progress);

// Moves noise documents with tokens to their likeliest topic and recomputes the TF-IDF rows;
// returns how many documents left noise.
std::uint64_t reduce_top2vec_outliers(Top2VecFit& fit);

}  // namespace merova
