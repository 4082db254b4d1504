// The CTM model file (kind 5): the 19 fields of CtmState in file order, the two E-step fields
// that live only in memory, the checks of a decoded record, and the fields of a fitted state
// that every logistic-normal class holds and fills from an engine result alike.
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

// What every logistic-normal state holds (CtmState, StmState): K topics, V words (the corpus
// vocabulary), D documents.
struct EtaState {
  CtmSettings settings;  // `variational` is saved after the topic names
  bool fitted = false;
  std::optional<SavedMatrix> topic_word;         // K x V
  std::optional<SavedMatrix> doc_topic;          // D x K
  std::optional<SavedMatrix> topic_correlation;  // K x K
  std::optional<SavedMatrix> eta_mean;           // D x (K-1)
  std::optional<WidenedArray3F32> eta_cov;       // D x (K-1) x (K-1), absent after keep_eta_cov=False
  std::vector<double> mu;                        // K-1; zeros with a prevalence design
  std::vector<double> sigma;                     // (K-1)^2 row-major, the prior (topic) covariance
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

struct CtmState : EtaState {};

template <class Archive>
void fields(Archive& a, CtmState& s) {
  CtmSettings& o = s.settings;
  a(o.num_topics, o.sigma_shrink, o.seed, o.init_spectral, s.fitted, s.topic_word, s.doc_topic, s.topic_correlation,
    s.eta_mean, s.eta_cov, s.mu, s.sigma, s.corpus, s.bound, s.bound_history, s.converged, s.topic_names,
    o.variational, s.initialization);
}

// A fitted record must be whole before any object is built from it: K >= 2, the training
// corpus, topic_word K x V, doc_topic D x K, topic_correlation K x K, eta_mean D x (K-1),
// eta_cov (when present) D x (K-1) x (K-1), mu of K-1 and sigma of (K-1)^2 values (`sigma_name`
// in messages), and K topic names or none (then the defaults). Faults are DecodeErrors.
void validate_eta_record(const EtaState& s, const char* sigma_name = "sigma");

// validate_eta_record of a fitted record; an unfitted one restores settings only and is not
// checked further.
void validate_record(const CtmState& s);

// Fills what every logistic-normal class keeps of an engine result: the settings, the plug-in
// proportions and their correlation across documents, the eta posterior (the covariances
// narrowed, when kept; else the last E-step's parameters, to recompute them), the bound trace,
// the default topic names and the training corpus; marks the record fitted. The result's
// covariate parts are left in `fit`.
void put_eta_fit(EtaState& s, const CtmSettings& settings, CtmFitResult& fit, Corpus&& corpus, bool keep_eta_cov);

// The state a fit leaves: the settings, the engine result and the training corpus.
CtmState ctm_state_of(const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus, bool keep_eta_cov);

}  // namespace merova
