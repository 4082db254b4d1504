// What a FASTopic object holds and saves: its nine settings, the topic names and vocabulary,
// the training corpus and the fit. The model-file record `FastopicState` (kind 18) is the fit
// with its settings: the settings, the fitted flag, names, vocabulary, the optional corpus,
// then the fit's members as optional fields. Loads refuse any record whose parts disagree
// (shapes against K, V, E and the corpus), so no member ever reads past a stored matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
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

// The constructor's checks of the settings, which load runs on the stored ones too: "need at
// least 2 topics", then theta_temp, dt_alpha, tw_alpha and lr finite and > 0, convergence_tol
// and sinkhorn_tol finite and >= 0, in that order.
void check_fastopic_settings(const FastopicSettings& s);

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

// A FASTopic object's fit as its file (kind 18) keeps it: the settings (1-9), the fitted flag,
// names, vocabulary, the optional corpus, then the fit's members as optional fields (14-21).
// `held` says which of those the file held (a fit holds them all; a load that gave the absent
// ones their defaults holds them all again).
struct FastopicState : FastopicModel {
  FastopicSettings settings;
  bool fitted = false;
  HeldFields held{};
  bool operator==(const FastopicState&) const = default;
};
template <class Archive>
void fields(Archive& a, FastopicState& s) {
  FastopicFit& f = s.fit;
  HeldFields* h = &s.held;
  using Rows = Held<Matrix, MatrixRows>;
  Rows topic_word{&f.topic_word, h}, doc_topic{&f.doc_topic, h}, topic_embeddings{&f.topic_embeddings, h},
      word_embeddings{&f.word_embeddings, h}, train_doc_embeddings{&f.train_doc_embeddings, h};
  Held<std::vector<double>> loss_history{&f.loss_history, h};
  Held<bool> converged{&f.converged, h};
  Held<std::uint64_t> epochs_run{&f.epochs_run, h};
  a(s.settings, s.fitted, s.topic_names, s.vocabulary, s.corpus, topic_word, doc_topic, topic_embeddings,
    word_embeddings, train_doc_embeddings, loss_history, converged, epochs_run);
}

// The fit a decoded record holds: present when its fitted flag is set and topic_word is
// stored, its absent fields empty (converged false, no epochs). "not a valid merova model
// file: {detail}" unless topic_word is K x V (V the vocabulary's), the topic and word
// embeddings K x E and V x E, train_doc_embeddings n x E and doc_topic n x K with n the
// corpus's documents, loss_history epochs_run long, K topic names and the corpus over the
// vocabulary.
std::optional<FastopicState> fastopic_fit_of(FastopicState&& s);

}  // namespace merova
