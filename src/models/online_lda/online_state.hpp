// The OnlineLDA model file (kind 44): the record's 29 fields in file order, what an OnlineLDA
// object holds, and the conversions between the two. Save writes every fitted-state field
// present; load keeps a fitted state only when the `fitted` flag is set and lambda is stored,
// and checks it before any object is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/online_lda/online_fit.hpp"

namespace merova {

struct OnlineLdaState {
  std::uint64_t num_topics = 0;
  std::optional<double> alpha_sum;
  double beta = 0.01;
  double tau = 1.0;
  double kappa = 0.7;
  std::uint64_t batch_size = 256;
  std::uint64_t inner_iters = 100;
  double mean_change_tol = 1e-3;
  std::optional<double> total_docs;
  std::uint64_t seed = 13;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  // The fitted state; its K is num_topics.
  std::optional<std::uint64_t> vocab_size;
  std::optional<std::vector<double>> alpha;
  std::optional<double> fit_beta;
  std::optional<Matrix> lambda;  // K rows of V
  std::optional<std::uint64_t> updates;
  std::optional<double> fit_tau;
  std::optional<double> fit_kappa;
  std::optional<std::uint64_t> fit_batch_size;
  std::optional<std::uint64_t> fit_inner_iters;
  std::optional<double> fit_mean_change_tol;
  std::optional<double> fit_total_docs;
  std::optional<Matrix> topic_word;  // K rows of V
  std::optional<Matrix> doc_topic;   // rows of K
  std::optional<std::vector<std::uint64_t>> doc_lengths;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> fit_history;
  std::optional<bool> converged;

  bool operator==(const OnlineLdaState&) const = default;
};

template <class Archive>
void fields(Archive& a, OnlineLdaState& s) {
  a(s.num_topics, s.alpha_sum, s.beta, s.tau, s.kappa, s.batch_size, s.inner_iters, s.mean_change_tol, s.total_docs,
    s.seed, s.fitted, s.topic_names, s.corpus, s.vocab_size, s.alpha, s.fit_beta, s.lambda, s.updates, s.fit_tau,
    s.fit_kappa, s.fit_batch_size, s.fit_inner_iters, s.fit_mean_change_tol, s.fit_total_docs, s.topic_word,
    s.doc_topic, s.doc_lengths, s.fit_history, s.converged);
}

// What an OnlineLDA object holds: its settings, the fitted flag, the topic names, the training
// corpus of the last fit and the fitted state, each as the object's history left them.
struct OnlineLdaObject {
  OnlineLdaSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  std::optional<OnlineLdaFit> fit;
};

// Checks a decoded record: K >= 1 always; when its fitted state will be kept (flag set, lambda
// stored) also lambda K rows of V, V = vocab_size (when stored) = the corpus vocabulary size (when there is
// a corpus); alpha (when stored) K entries; topic_word (when
// stored) K x V; every doc_topic row K values with one doc_lengths entry per row; K topic
// names (or none). Faults are DecodeErrors ("not a valid merova model file: ...").
void validate_record(const OnlineLdaState& s);

// The record of an object (every fitted-state field present when there is a fit).
OnlineLdaState online_state_of(const OnlineLdaObject& object);

// The object a checked record describes. Without a stored alpha it is rebuilt from the
// settings as fit builds it, without a stored topic_word from lambda, and an empty list of
// topic names of a fitted record becomes "topic_0" ...
OnlineLdaObject online_object_of(OnlineLdaState&& s);

}  // namespace merova
