// What the text-scaling fits (Wordfish, Wordshoal, and the ideal-point models after them) build
// from documents and per-document labels, the same way for every model:
//
//   LabelIndex authors = index_labels(group);                 // byte-sorted distinct labels
//   ScalingVocabulary vocab = count_vocabulary(docs, min_count);  // by count, then bytes
//   CountRows rows = pooled_word_counts(docs, authors.index, authors.names.size(), vocab);
//   Anchors anchors = sorted_anchors(given, authors.names, new_anchor_author_error);
//
// Every order comes from sorting, never from hash-table order, so equal inputs give equal
// results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/progress.hpp"

namespace merova {

// Nonzero counts of one unit (an author, a document) over a vocabulary: (word id, count) in
// ascending word id, each id at most once.
using CountRow = std::vector<std::pair<std::uint32_t, double>>;
using CountRows = std::vector<CountRow>;

// Sign anchors: (unit index, value) in ascending unit index.
using Anchors = std::vector<std::pair<std::uint64_t, double>>;

// Distinct labels in ascending byte-wise order of their UTF-8 text ("10" before "9", "B"
// before "a") and, per input label, the position of its label among them.
struct LabelIndex {
  std::vector<std::string> names;
  std::vector<std::uint64_t> index;
};
LabelIndex index_labels(const std::vector<std::string>& labels, Progress* progress = nullptr);

// The words of token lists whose total count reaches `min_count`, ordered by that count,
// highest first, equal counts in ascending byte-wise order; a word's id is its position.
// Tokens are taken exactly as they come. The count, and the counts below, poll `progress`,
// when given, as they go.
struct ScalingVocabulary {
  std::vector<std::string> words;
  std::unordered_map<std::string_view, std::uint32_t> id_of;  // views into `words`
};
ScalingVocabulary count_vocabulary(const std::vector<std::vector<std::string>>& docs, std::uint64_t min_count,
                                   Progress* progress = nullptr);

// Per unit, the counts of its documents' vocabulary words (tokens outside it are skipped):
// document d adds to unit `unit_of[d]` of `num_units`. One unit per document when `unit_of`
// is the identity.
CountRows pooled_word_counts(const std::vector<std::vector<std::string>>& docs,
                             const std::vector<std::uint64_t>& unit_of, std::uint64_t num_units,
                             const ScalingVocabulary& vocabulary, Progress* progress = nullptr);

// The anchors (label, value) as (index of the first name equal to the label, value) sorted by
// index; a label that names no unit raises `unknown(label)`.
using AnchorLabelError = Error (*)(std::string_view label);
Anchors sorted_anchors(const std::vector<std::pair<std::string, double>>& given,
                       const std::vector<std::string>& names, AnchorLabelError unknown);

// ValueError "anchor label {} is not an author label" / "... a speaker label", the label
// quoted with escapes.
Error new_anchor_author_error(std::string_view label);
Error new_anchor_speaker_error(std::string_view label);

// Whether the sign of a fitted axis should be flipped so that it agrees with `anchors`:
//   none: when there are at least two positions and positions[0] > positions[1];
//   one (a, v): when v * positions[a] < 0;
//   more: when the covariance of the anchor values with the anchored positions is negative.
bool axis_needs_flip(const std::vector<double>& positions, const Anchors& anchors);

}  // namespace merova
