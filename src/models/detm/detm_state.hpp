// What a DETM object holds and saves: its settings, and after a fit the vocabulary, the
// training corpus, the number of slices, the topic names and the fit's result. The model
// file record `DetmState` (kind 26) is the fit with its settings: the eleven settings, then
// the object's fields, then the result's arrays. Loads refuse any record whose parts disagree (the arrays against T, K,
// V and the corpus), so no member ever reads past a stored array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/detm/fit.hpp"

namespace merova {

// The constructor settings, in keyword (and model-file) order.
struct DetmSettings {
  std::uint64_t num_topics = 0;
  double delta = 0.005;
  std::uint64_t hidden_size = 800;
  std::uint64_t eta_hidden_size = 200;
  std::uint64_t eta_nlayers = 3;
  std::uint64_t batch_size = 1000;
  double lr = 0.005;
  double wdecay = 1.2e-6;
  std::optional<double> grad_clip;
  double convergence_tol = 0.0;
  std::uint64_t seed = 13;
  bool operator==(const DetmSettings&) const = default;
};

template <class Archive>
void fields(Archive& a, DetmSettings& s) {
  a(s.num_topics, s.delta, s.hidden_size, s.eta_hidden_size, s.eta_nlayers, s.batch_size, s.lr, s.wdecay,
    s.grad_clip, s.convergence_tol, s.seed);
}

// The constructor's range checks, stopping at the first failure (each a ValueError): "need at
// least 2 topics", "delta must be > 0", convergence_tol finite and >= 0, "eta_nlayers must be
// >= 1", "eta_hidden_size must be >= 1", "grad_clip must be a positive finite float or None".
void check_detm_settings(const DetmSettings& s);

// The fit's own checks of settings the constructor lets through: lr finite and > 0, wdecay
// finite and >= 0 (either would train NaN into the result).
void check_detm_fit_settings(const DetmSettings& s);

// A fitted DETM besides its settings. The corpus is absent only in an object loaded from a
// file that stored none.
struct DetmModel {
  std::vector<std::string> topic_names;
  std::vector<std::string> vocabulary;
  std::optional<Corpus> corpus;
  std::uint64_t num_times = 0;
  bool fitted = true;
  DetmFit fit;
  bool operator==(const DetmModel&) const = default;
};

// K x V: the mean of the slices' topic-word rows, the sum over slices times 1 / max(T, 1).
Matrix detm_mean_topic_word(const DetmFit& fit);

// A DETM object's fit as its file (kind 26) keeps it: the settings (1-11), then the object's
// fields and the result's arrays (12-23).
struct DetmState : DetmModel {
  DetmSettings settings;
  bool operator==(const DetmState&) const = default;
};
template <class Archive>
void fields(Archive& a, DetmState& s) {
  DetmFit& f = s.fit;
  MatrixRows doc_topic{&f.doc_topic}, eta{&f.eta};
  a(s.settings, s.fitted, s.topic_names, s.num_times, f.vocab_size, s.vocabulary, s.corpus, f.beta_over_time,
    doc_topic, f.alpha, eta, f.bound, f.converged);
}

// The fit of a decoded record (also of one saved unfitted), its T and K set from the record;
// "not a valid merova model file: {detail}" when the settings break the constructor's checks
// or the parts disagree.
DetmState detm_fit_of(DetmState&& s);

}  // namespace merova
