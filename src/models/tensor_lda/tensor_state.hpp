// The TensorLDA model file (kind 37): the record's 21 fields in file order and its checks.
// The streaming accumulator is never stored, so a loaded model cannot continue a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/tensor_lda/tensor_fit.hpp"

namespace merova {

// The settings are stored in their own order, `pca_batch_size` as an optional value (always
// written; 128 when a file leaves it out).
struct TensorLdaState {
  TensorSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size;
  std::optional<Matrix> topic_word;       // K x V
  std::optional<Matrix> doc_topic;        // D x K; no rows after a stream
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> fit_history;
  std::optional<bool> converged;
  std::optional<std::vector<double>> unwhitened_raw;  // V x K, word-major
};

template <class Archive>
void fields(Archive& a, TensorLdaState& s) {
  TensorSettings& t = s.settings;
  StoredOptional<std::uint64_t> pca_batch_size{&t.pca_batch_size, 128};
  a(t.num_topics, t.alpha_0, t.n_iter_train, t.n_iter_test, t.learning_rate, t.batch_size, t.smoothing, t.theta,
    t.n_eigenvec, pca_batch_size, t.seed, s.fitted, s.topic_names, s.corpus, s.vocab_size, s.topic_word,
    s.doc_topic, s.weights, s.fit_history, s.converged, s.unwhitened_raw);
}

// Checks a decoded record before an object is built from it. Settings that would stall or
// break a later fit (no topics, batch_size 0) are refused. When the record restores a fit
// (fitted, with topic_word), its arrays must agree: topic_word K x V, unwhitened_raw V * K,
// weights K, doc_topic D x K, with V the stored vocabulary (vocab_size and the corpus's, which
// must agree) and D the corpus's documents. Faults are DecodeErrors.
void validate_record(const TensorLdaState& s);

// The fit result a record restores: present only when `fitted` is set and topic_word stored.
std::optional<TensorFitResult> tensor_fit_of(TensorLdaState&& s);

// The record of an object: its settings, flag, names, retained corpus and fit result.
TensorLdaState tensor_state_of(const TensorSettings& settings, bool fitted, const std::vector<std::string>& topic_names,
                               const std::optional<Corpus>& corpus, const TensorFitResult& fit);

}  // namespace merova
