// The TensorLDA model file (kind 37): a fit with its settings, as the 21 fields of the file,
// and its checks.
// The streaming accumulator is never stored, so a loaded model cannot continue a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/tensor_lda/tensor_fit.hpp"

namespace merova {

// A TensorLDA object's fit (its K and alpha_0 are the settings', not kept) with the settings
// (stored in their own order, `pca_batch_size` as an optional value: always written, 128 when a
// file leaves it out), the `fitted` flag, the topic names and the retained corpus. The file
// keeps the fit's members as optional values: `held` says whether it held vocab_size and
// topic_word (a fit holds both); the others are always written, and a file without one
// reads it back empty (0, false).
struct TensorLdaState : TensorFitResult {
  TensorSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  HeldFields held{};
};

template <class Archive>
void fields(Archive& a, TensorLdaState& s) {
  TensorSettings& t = s.settings;
  StoredOptional<std::uint64_t> pca_batch_size{&t.pca_batch_size, 128};
  Held<std::uint64_t> vocab_size{&s.vocab_size, &s.held};
  Held<Matrix, MatrixRows> topic_word{&s.topic_word, &s.held};
  AlwaysHeld<Matrix, MatrixRows> doc_topic{&s.doc_topic};
  AlwaysHeld<std::vector<double>> weights{&s.weights};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&s.fit_history};
  AlwaysHeld<bool> converged{&s.converged};
  AlwaysHeld<std::vector<double>> unwhitened_raw{&s.unwhitened_raw};
  a(t.num_topics, t.alpha_0, t.n_iter_train, t.n_iter_test, t.learning_rate, t.batch_size, t.smoothing, t.theta,
    t.n_eigenvec, pca_batch_size, t.seed, s.fitted, s.topic_names, s.corpus, vocab_size, topic_word, doc_topic,
    weights, fit_history, converged, unwhitened_raw);
}

// Checks a decoded record before an object is built from it. Settings that would stall or
// break a later fit (no topics, batch_size 0) are refused, then every setting the constructor
// would refuse ("settings: {message}", checked_tensor_settings). When the record restores a fit
// (fitted, with topic_word), its arrays must agree: topic_word K x V, unwhitened_raw V * K,
// weights K, doc_topic D x K, with V the stored vocabulary (vocab_size and the corpus's, which
// must agree) and D the corpus's documents. Faults are DecodeErrors.
void validate_record(const TensorLdaState& s);

// The fit a record restores: present only when `fitted` is set and topic_word stored.
std::optional<TensorLdaState> tensor_fit_of(TensorLdaState&& s);

}  // namespace merova
