// What a FASTopic object holds and saves: its nine settings, the topic names and vocabulary,
// the training corpus and the fit. The model-file record `FastopicState` (kind 18) lists the
// settings, the fitted flag, names, vocabulary, the optional corpus, then the fit's members
// as optional fields. Loads refuse any record whose parts disagree (shapes against K, V, E
// and the corpus), so no member ever reads past a stored matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/fastopic/fastopic_fit.hpp"

namespace merova {

// The constructor settings, in keyword (and model-file) order.
struct FastopicSettings {
  std::uint64_t num_topics = 0;
  double lr = 0.002;
  double dt_alpha = 3.0;
  double tw_alpha = 2.0;
  double theta_temp = 1.0;
  double convergence_tol = 1e-6;
  std::uint64_t sinkhorn_iters = 5000;
  double sinkhorn_tol = 0.005;
  std::uint64_t seed = 13;
  bool operator==(const FastopicSettings&) const = default;
};

template <class Archive>
void fields(Archive& a, FastopicSettings& s) {
  a(s.num_topics, s.lr, s.dt_alpha, s.tw_alpha, s.theta_temp, s.convergence_tol, s.sinkhorn_iters, s.sinkhorn_tol,
    s.seed);
}

// A fitted FASTopic besides its settings. The corpus is absent only in an object loaded from
// a file that carried none.
struct FastopicModel {
  std::vector<std::string> topic_names;
  std::vector<std::string> vocabulary;
  std::optional<Corpus> corpus;
  FastopicFit fit;
  bool operator==(const FastopicModel&) const = default;
};

struct FastopicState {
  FastopicSettings settings;              // 1-9
  bool fitted = false;                    // 10
  std::vector<std::string> topic_names;   // 11
  std::vector<std::string> vocabulary;    // 12
  std::optional<Corpus> corpus;           // 13
  std::optional<Matrix> topic_word, doc_topic, topic_embeddings, word_embeddings, train_doc_embeddings;  // 14-18
  std::optional<std::vector<double>> loss_history;  // 19
  std::optional<bool> converged;                    // 20
  std::optional<std::uint64_t> epochs_run;          // 21
};
template <class Archive>
void fields(Archive& a, FastopicState& r) {
  a(r.settings, r.fitted, r.topic_names, r.vocabulary, r.corpus, r.topic_word, r.doc_topic, r.topic_embeddings,
    r.word_embeddings, r.train_doc_embeddings, r.loss_history, r.converged, r.epochs_run);
}

// The record of a fitted object (fitted flag set, every fit field present).
FastopicState fastopic_state_of(const FastopicSettings& settings, const FastopicModel& model);

// The model a decoded record restores: present when its fitted flag is set and topic_word is
// stored. "not a valid merova model file: {detail}" unless topic_word is K x V (V the
// vocabulary's), the topic and word embeddings K x E and V x E, train_doc_embeddings n x E and
// doc_topic n x K with n the corpus's documents, loss_history epochs_run long, K topic names and
// the corpus over the vocabulary.
std::optional<FastopicModel> fastopic_fit_of(FastopicState&& state);

}  // namespace merova
