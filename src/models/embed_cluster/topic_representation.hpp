// Topics from a clustering of documents, and edits of such clusterings, shared by Top2Vec and
// BERTopic: class-based TF-IDF topic-word weights (and the document-level "tfidf-idf"
// variant), the reassignment of noise documents to their likeliest topic, and the merging of
// groups of topics with dense renumbering. Pure functions of their arguments: the same input
// gives the same output on every run and for any thread count.
//
// Labels are one per document, negative for noise; a labelling has K = largest label + 1
// topics, so a topic id below the largest that no document carries is still a topic (with a
// zero row). A topic-word matrix has K rows of V columns, no rows when no label is >= 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

using DocumentIds = std::vector<std::vector<std::uint32_t>>;

// Raw (or, with reduce_frequent, square-rooted) counts of each word in each topic's documents,
// weighted by ln(A / f_w + 1), or with bm25 by ln((A - f_w + 0.5) / (f_w + 0.5) + 1), where f_w
// is the word's count over all non-noise documents and A the mean number of tokens per topic;
// 0 for a word that no such document holds. Rows are not normalised. Word ids >= V are ignored.
// MemoryError naming "labels" when the K x V matrix cannot be held.
Matrix class_tfidf(const DocumentIds& docs, const std::vector<std::int64_t>& labels, std::size_t vocabulary_size,
                   bool bm25, bool reduce_frequent);

// `weighting` "tfidf-idf" (exactly): each document's L2-normalised TF-IDF vector (document idf
// ln((N + 1) / (df + 1)) + 1 over the N labelled documents) averaged per topic, times the topic
// idf ln((K + 1) / (cf + 1)) + 1, each row scaled to sum 1 (a topic without documents, or whose
// documents hold no word below V, keeps a zero row); both flags are ignored. Any other
// weighting: class_tfidf with the flags.
Matrix represent_topics(const DocumentIds& docs, const std::vector<std::int64_t>& labels, std::size_t vocabulary_size,
                        std::string_view weighting, bool bm25, bool reduce_frequent);

// Each noise document with tokens moves to the topic k maximising the sum over its tokens of
// ln(topic_rows(k, w) + 1e-12) (ties and NaN: the lowest k with a strictly larger score; no
// winner leaves -1). Other labels stay; with no topic rows the labels come back unchanged.
// Word ids outside the rows are skipped. Documents are scored in parallel.
std::vector<std::int64_t> reassign_outliers(const DocumentIds& docs, const std::vector<std::int64_t>& labels,
                                            const Matrix& topic_rows, int num_threads = 0);

// Merges each group's topics (members >= K ignored) into one topic; groups that share a topic
// merge into one topic, in any order ([[0, 1], [1, 2]] merges 0, 1 and 2). A merged topic
// takes the place of its smallest member, the other ids close up in their old order, so the
// result is dense from 0; negative labels become -1. No label >= 0: the labels unchanged.
std::vector<std::int64_t> merge_topic_labels(const std::vector<std::int64_t>& labels,
                                             const std::vector<std::vector<std::uint64_t>>& groups);

// The names after a merge: `map` gives each old topic's new id (merge_topic_labels of 0 ... K-1);
// a new topic takes the name of its smallest old member (an old id without a name gives "").
std::vector<std::string> merge_topic_names(const std::vector<std::string>& names, const std::vector<std::int64_t>& map);

}  // namespace merova
