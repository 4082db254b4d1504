// The cross-lingual coupling of InfoCTM: which word pairs of two vocabularies count as
// translations (the positives), and the masked InfoNCE term that pulls the decoder columns
// of linked words together across the two networks, with its gradient.
//
// Links are held sparsely: per row word, the sorted ids of its positives in the other
// language; its negatives are the complement. A row without positives adds no loss and no
// gradient, so only rows with positives are scored, against every word of the other
// language, in fixed tiles of rows (scores X Y^T, then S Y and S^T X as products). Memory is
// O(links + V K + one tile), whatever the vocabulary sizes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

// (word of language a, word of language b) pairs of a bilingual dictionary.
using WordPairs = std::vector<std::pair<std::string, std::string>>;

// Sparse 0/1 links of direction X -> Y: row i holds the ascending ids j of Y with entry 1.
struct LinkRows {
  std::size_t cols = 0;  // V_Y
  std::vector<std::vector<std::uint32_t>> rows;  // V_X rows
};

// One direction's positives (the negatives are every other column of the row).
struct WordLinks {
  LinkRows positives;
  double num_positives = 0.0;  // the count of positive entries
};

// The dictionary's links between two vocabularies: entry (i, j) when some pair names word i
// of a and word j of b, each matched byte for byte. Pairs naming an unknown word are skipped;
// repeated pairs count once.
LinkRows build_link_mask(const std::vector<std::string>& vocab_a, const std::vector<std::string>& vocab_b,
                         const WordPairs& dictionary);

// The links of the other direction: row j lists the rows i that link to j.
LinkRows transpose_links(const LinkRows& links);

// Densifies starting links with same-language embeddings: word i takes on the links of every
// word j whose cosine (e_j . e_i) / (|e_j| |e_i| + 1e-12) reaches `threshold` (the dot over
// the shorter row, each norm over its whole row; NaN never reaches it), and always its own.
// Without embedding rows (empty `embeddings`) the links are kept as given. Similarities run as
// tiled products on the team of `num_threads` (0: the process default); the result does not
// depend on its size.
WordLinks link_words_by_embedding(const LinkRows& links, const Rows* embeddings, double threshold,
                                  int num_threads = 0);

// One embedding row per vocabulary word, for a map given as (word, vector) entries: the
// word's vector (exact match), or zeros of the first entry's length (0 for an empty map).
Rows align_embeddings_to_vocab(const std::vector<std::pair<std::string, std::vector<double>>>& embeddings,
                               const std::vector<std::string>& vocabulary);

// A decoder's word columns, unit-normalised: row j of `normalised` is column j of the K x V
// decoder divided by max(|column|, 1e-12).
struct NormalisedColumns {
  std::size_t vocab_size = 0, num_topics = 0;
  std::vector<double> normalised;     // V x K
  std::vector<double> inverse_norms;  // V
};

NormalisedColumns normalise_columns(std::span<const double> decoder, std::size_t num_topics, std::size_t vocab_size);

// accumulator[j][k] += (g[j][k] - normalised[j][k] (normalised[j] . g[j])) inverse_norms[j].
void normalise_columns_backward(std::span<const double> grad, const NormalisedColumns& columns,
                                std::span<double> accumulator);

// The InfoNCE loss of direction X -> Y summed over its positive pairs: for row d and positive
// i, -ln(exp(s_i) / (exp(s_i) + sum over the negatives k of d of exp(s_k))), with
// s = (x_d . y_i) / temperature, in max-shifted form with 1e-10 inside the denominator. Its
// gradient with respect to both decoders' columns is added to acc_x (V_X x K) and acc_y
// (V_Y x K). Rows of a tile run on the team; the bits do not depend on its size.
double topic_alignment_mi_loss(const NormalisedColumns& x, const NormalisedColumns& y, const WordLinks& links,
                               double temperature, std::span<double> acc_x, std::span<double> acc_y,
                               int num_threads = 0);

}  // namespace merova
