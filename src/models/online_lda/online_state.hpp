// The OnlineLDA model file (kind 44): a fit with its settings, the topic names and the training
// corpus, as the 29 fields of the file. Save writes every fitted-state field present; load keeps
// a fitted state only when the `fitted` flag is set and lambda is stored, and checks it before
// any object is built.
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
#include "models/online_lda/online_fit.hpp"

namespace merova {

// What an OnlineLDA object keeps: the fit (its K is the settings' num_topics, not kept), the
// constructor's settings, the fitted flag, the topic names and the training corpus of the last
// fit. The file keeps the fit's members as optional values; `held` says whether it held lambda,
// vocab_size, alpha and topic_word (a fit holds them all); a file without one of the
// fit's settings (beta ... mean_change_tol) reads back the constructor's, and one without any
// other member reads it back as a blank fit has it.
struct OnlineLdaState : OnlineLdaFit {
  OnlineLdaSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::optional<Corpus> corpus;
  HeldFields held;

  bool operator==(const OnlineLdaState&) const = default;
};

template <class Archive>
void fields(Archive& a, OnlineLdaState& s) {
  OnlineLdaSettings& o = s.settings;
  a(o.num_topics, o.alpha_sum, o.beta, o.tau, o.kappa, o.batch_size, o.inner_iters, o.mean_change_tol, o.total_docs,
    o.seed, s.fitted, s.topic_names, s.corpus);
  // The settings are read by now: they are what a file without the fit's own reads back.
  Held<std::uint64_t> vocab_size{&s.vocab_size, &s.held};
  Held<std::vector<double>> alpha{&s.alpha, &s.held};
  StoredOptional<double> beta{&s.beta, o.beta};
  Held<Matrix, MatrixRows> lambda{&s.lambda, &s.held};
  AlwaysHeld<std::uint64_t> updates{&s.updates};
  StoredOptional<double> tau{&s.tau, o.tau};
  StoredOptional<double> kappa{&s.kappa, o.kappa};
  StoredOptional<std::uint64_t> batch_size{&s.batch_size, o.batch_size};
  StoredOptional<std::uint64_t> inner_iters{&s.inner_iters, o.inner_iters};
  StoredOptional<double> mean_change_tol{&s.mean_change_tol, o.mean_change_tol};
  AlwaysHeld<double> total_docs{&s.total_docs};
  Held<Matrix, MatrixRows> topic_word{&s.topic_word, &s.held};
  AlwaysHeld<Matrix> doc_topic{&s.doc_topic};
  AlwaysHeld<std::vector<std::uint64_t>> doc_lengths{&s.doc_lengths};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&s.fit_history};
  AlwaysHeld<bool> converged{&s.converged};
  a(vocab_size, alpha, beta, lambda, updates, tau, kappa, batch_size, inner_iters, mean_change_tol, total_docs,
    topic_word, doc_topic, doc_lengths, fit_history, converged);
}

// Whether a loaded record's fit is kept: the flag set and lambda stored.
bool online_keeps_fit(const OnlineLdaState& s);

// Checks a decoded record: K >= 1 and the constructor's checks of the settings ("settings:
// {message}") always; when its fitted state will be kept (flag set, lambda
// stored) also lambda K rows of V, V = vocab_size (when stored) = the corpus vocabulary size (when there is
// a corpus); alpha (when stored) K entries; topic_word (when
// stored) K x V; every doc_topic row K values with one doc_lengths entry per row; K topic
// names (or none). Faults are DecodeErrors ("not a valid merova model file: ...").
void validate_record(const OnlineLdaState& s);

// The fit a checked record keeps (nullopt when it keeps none). Without a stored alpha it is
// rebuilt from the settings as fit builds it, without a stored topic_word from lambda, without
// a stored vocab_size lambda's width, and an empty list of topic names becomes "topic_0" ...
std::optional<OnlineLdaState> online_fit_of(OnlineLdaState&& s);

}  // namespace merova
