// The PartyEmbeddings model file (kind 36): an object's training result with its settings,
// `fitted` flag, name lists, history and positions, as the fields of the file, its checks, and
// the object a loaded record makes. The trained vectors and their sizes are optional fields,
// all present for an object with a training result and all absent for one without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/held.hpp"
#include "models/text_scaling/party_embeddings.hpp"

namespace merova {

struct PartyEmbeddingsSettings {
  std::uint64_t num_dims = 2;
  std::uint64_t vector_size = 200;
  std::uint64_t window = 20;
  std::uint64_t min_count = 5;
  std::uint64_t negative = 5;
  double sample = 1e-4;
  double learning_rate = 0.025;
  std::uint64_t seed = 13;
};

// The constructor's rules, in order: num_dims >= 1, vector_size >= 2, window >= 1, negative
// >= 1, learning_rate finite and > 0, sample finite and >= 0 (ValueErrors with the fixed
// messages); `min_count` 0 becomes 1.
PartyEmbeddingsSettings checked_party_embeddings_settings(PartyEmbeddingsSettings s);

// A PartyEmbeddings object's record: the training result (its epoch losses kept as the
// object's history), the constructor's settings, the `fitted` flag, the group labels, the
// vocabulary and the groups' positions, which a record without a result keeps too.
struct PartyEmbeddingsState : PartyEmbeddingsModel {
  PartyEmbeddingsSettings settings;
  bool fitted = false;
  std::vector<std::string> author_names;
  std::vector<std::string> vocabulary;
  std::optional<Rows> author_positions;
  bool with_fit = false;          // not stored: whether the record holds its training result
  HeldFields held;                // not stored: whether the file held the word vectors (a fit does)
};

template <class Archive>
void fields(Archive& a, PartyEmbeddingsState& s) {
  PartyEmbeddingsSettings& o = s.settings;
  const bool* f = &s.with_fit;
  FitField<std::uint64_t> num_groups{&s.num_groups, f}, num_controls{&s.num_controls, f}, num_words{&s.num_words, f};
  FitField<std::vector<float>> word_vectors{&s.word_vectors, f, &s.held},
      label_vectors{&s.label_vectors, f};
  a(o.num_dims, o.vector_size, o.window, o.min_count, o.negative, o.sample, o.learning_rate, o.seed, s.fitted,
    s.author_names, s.vocabulary, s.author_positions, num_groups, num_controls, num_words, word_vectors,
    label_vectors, s.epoch_losses);
}

// The settings by the constructor's rules; and, when the record holds a training result
// (`fitted` set and `word_vectors` present): V = len(vocabulary) = num_words, G =
// len(author_names) = num_groups, word vectors of V x d and label vectors of (G + C) x d
// values, and positions (when present) of G rows of num_dims values. Faults are DecodeErrors.
void validate_record(const PartyEmbeddingsState& s);

// A validated record as an object keeps it: its settings by the constructor's rules, and its
// training result (with_fit) only when `fitted` is set and the word vectors are present (absent
// sizes 0, absent label vectors empty); without one, its names, positions and history.
PartyEmbeddingsState party_embeddings_fit_of(PartyEmbeddingsState&& s);

}  // namespace merova
