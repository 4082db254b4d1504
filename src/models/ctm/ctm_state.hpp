// The CTM model file (kind 5): the 19 fields of CtmState in file order, the two E-step fields
// that live only in memory, the checks of a decoded record, and the pieces of a fitted state
// that every logistic-normal class builds from an engine result alike.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/ctm/fit_result.hpp"

namespace merova {

// The constructor's settings (also the first fields of the model file, and `variational`).
struct CtmSettings {
  std::uint64_t num_topics = 0;
  double sigma_shrink = 0.0;
  std::uint64_t seed = 13;
  bool init_spectral = true;          // init "spectral" (true) or "random"
  std::string variational = "laplace";  // "laplace" or "diagonal"
  bool operator==(const CtmSettings&) const = default;
};

// Empty when valid, else the constructor's message, checked in this order: "num_topics must be
// >= 2", "sigma_shrink must be in [0, 1]", "init must be 'spectral' or 'random'" (for the text
// `init` that gives init_spectral), "variational must be 'laplace' or 'diagonal'".
std::string ctm_settings_error(const CtmSettings& s, std::string_view init);

// K topics, V words (the corpus vocabulary), D documents.
struct CtmState {
  CtmSettings settings;  // `variational` is saved after the topic names
  bool fitted = false;
  std::optional<SavedMatrix> topic_word;         // K x V
  std::optional<SavedMatrix> doc_topic;          // D x K
  std::optional<SavedMatrix> topic_correlation;  // K x K
  std::optional<SavedMatrix> eta_mean;           // D x (K-1)
  std::optional<WidenedArray3F32> eta_cov;       // D x (K-1) x (K-1), absent after keep_eta_cov=False
  std::vector<double> mu;                        // K-1
  std::vector<double> sigma;                     // (K-1)^2 row-major
  std::optional<Corpus> corpus;
  double bound = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> bound_history;             // one per EM iteration (SVI: epoch)
  bool converged = false;
  std::vector<std::string> topic_names;
  std::optional<std::string> initialization;

  // Never saved: after a fit with keep_eta_cov=False, the prior covariance and topic-word rows
  // of its last E-step, at which the covariances are recomputed on demand.
  std::vector<double> sigma_estep;
  std::optional<SavedMatrix> topic_word_estep;
};

template <class Archive>
void fields(Archive& a, CtmState& s) {
  CtmSettings& o = s.settings;
  a(o.num_topics, o.sigma_shrink, o.seed, o.init_spectral, s.fitted, s.topic_word, s.doc_topic, s.topic_correlation,
    s.eta_mean, s.eta_cov, s.mu, s.sigma, s.corpus, s.bound, s.bound_history, s.converged, s.topic_names,
    o.variational, s.initialization);
}

// The fields that every logistic-normal state record holds (pointers into the record).
struct EtaRecordView {
  std::uint64_t num_topics = 0;
  const std::optional<Corpus>* corpus = nullptr;
  const std::optional<SavedMatrix>* topic_word = nullptr;
  const std::optional<SavedMatrix>* doc_topic = nullptr;
  const std::optional<SavedMatrix>* topic_correlation = nullptr;
  const std::optional<SavedMatrix>* eta_mean = nullptr;
  const std::optional<WidenedArray3F32>* eta_cov = nullptr;
  std::span<const double> mu;
  std::span<const double> sigma;
  const std::vector<std::string>* topic_names = nullptr;
  const char* sigma_name = "sigma";  // the covariance field's name in messages
};

// A fitted record must be whole before any object is built from it: K >= 2, the training
// corpus, topic_word K x V, doc_topic D x K, topic_correlation K x K, eta_mean D x (K-1),
// eta_cov (when present) D x (K-1) x (K-1), mu of K-1 and sigma of (K-1)^2 values, and K topic
// names or none (then the defaults). Faults are DecodeErrors.
void validate_eta_record(const EtaRecordView& v);

// validate_eta_record of a fitted record; an unfitted one restores settings only and is not
// checked further.
void validate_record(const CtmState& s);

// What a logistic-normal class keeps of an engine result, whatever else its state holds:
// the plug-in proportions and their correlation across documents, the eta posterior (the
// covariances narrowed, when kept; else the last E-step's parameters, to recompute them),
// the bound trace and the default topic names.
struct EtaFitParts {
  SavedMatrix topic_word;         // K x V
  SavedMatrix doc_topic;          // D x K, softmax of (eta_mean, 0)
  SavedMatrix topic_correlation;  // K x K
  SavedMatrix eta_mean;           // D x (K-1)
  std::optional<WidenedArray3F32> eta_cov;
  std::vector<double> mu;
  std::vector<double> sigma;
  std::vector<double> sigma_estep;              // empty when eta_cov is kept
  std::optional<SavedMatrix> topic_word_estep;  // absent when eta_cov is kept
  double bound = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> bound_history;
  bool converged = false;
  std::vector<std::string> topic_names;
  std::string initialization;
};
EtaFitParts eta_fit_parts(CtmFitResult&& fit, bool keep_eta_cov);

// Fills the fields that CtmState and StmState share, by name, from the settings, the engine
// result and the corpus, and marks the record fitted; returns the parts whose fields the two
// records name differently (sigma, sigma_estep).
template <class State>
EtaFitParts put_eta_fit(State& s, const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus,
                        bool keep_eta_cov) {
  EtaFitParts p = eta_fit_parts(std::move(fit), keep_eta_cov);
  s.settings = settings;
  s.fitted = true;
  s.topic_word = std::move(p.topic_word);
  s.doc_topic = std::move(p.doc_topic);
  s.topic_correlation = std::move(p.topic_correlation);
  s.eta_mean = std::move(p.eta_mean);
  s.eta_cov = std::move(p.eta_cov);
  s.mu = std::move(p.mu);
  s.corpus = std::move(corpus);
  s.bound = p.bound;
  s.bound_history = std::move(p.bound_history);
  s.converged = p.converged;
  s.topic_names = std::move(p.topic_names);
  s.initialization = std::move(p.initialization);
  s.topic_word_estep = std::move(p.topic_word_estep);
  return p;
}

// The state a fit leaves: the settings, the engine result and the training corpus.
CtmState ctm_state_of(const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus, bool keep_eta_cov);

}  // namespace merova
