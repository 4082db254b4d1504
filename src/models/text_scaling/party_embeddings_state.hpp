// The PartyEmbeddings model file (kind 36): the object's settings and `fitted` flag, its
// name lists and history, then the positions and the trained vectors as optional fields
// (all present for an object with a training result, all absent for one without).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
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

// What an object holds besides its settings: the fitted flag, labels, vocabulary, history,
// the optional positions and the optional training result.
struct PartyEmbeddingsObject {
  bool fitted = false;
  std::vector<std::string> author_names;
  std::vector<std::string> vocabulary;
  std::vector<double> fit_history;
  std::optional<Rows> positions;
  std::optional<PartyEmbeddingsModel> model;
};

struct PartyEmbeddingsState {
  PartyEmbeddingsSettings settings;                      // 1-8
  bool fitted = false;                                   // 9
  std::vector<std::string> author_names;                 // 10
  std::vector<std::string> vocabulary;                   // 11
  std::optional<Rows> author_positions;                  // 12
  std::optional<std::uint64_t> num_groups;               // 13
  std::optional<std::uint64_t> num_controls;             // 14
  std::optional<std::uint64_t> num_words;                // 15
  std::optional<std::vector<float>> word_vectors;        // 16
  std::optional<std::vector<float>> label_vectors;       // 17
  std::vector<double> fit_history;                       // 18
};

template <class Archive>
void fields(Archive& a, PartyEmbeddingsState& s) {
  PartyEmbeddingsSettings& o = s.settings;
  a(o.num_dims, o.vector_size, o.window, o.min_count, o.negative, o.sample, o.learning_rate, o.seed, s.fitted,
    s.author_names, s.vocabulary, s.author_positions, s.num_groups, s.num_controls, s.num_words, s.word_vectors,
    s.label_vectors, s.fit_history);
}

// The settings by the constructor's rules; and, when the record holds a training result
// (`fitted` set and `word_vectors` present): V = len(vocabulary) = num_words, G =
// len(author_names) = num_groups, word vectors of V x d and label vectors of (G + C) x d
// values, and positions (when present) of G rows of num_dims values. Faults are DecodeErrors.
void validate_record(const PartyEmbeddingsState& s);

// The record of an object: `object` gives everything but the training result (its `model`
// is not read), `model` the result or null.
PartyEmbeddingsState party_embeddings_state_of(const PartyEmbeddingsSettings& settings,
                                               const PartyEmbeddingsObject& object, const PartyEmbeddingsModel* model);
// The object of a validated record: the training result only when `fitted` is set and the
// word vectors are present (absent sizes 0, absent label vectors empty).
PartyEmbeddingsObject party_embeddings_object_of(PartyEmbeddingsState&& s);

}  // namespace merova
