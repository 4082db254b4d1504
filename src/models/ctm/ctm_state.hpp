// The CTM model file (kind 5): the 19 fields of CtmState in file order, the checks of a decoded
// record, and the record of a fit that every logistic-normal class holds alike: the engine's
// result with the settings, the corpus and what the file keeps beside them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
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
// The constructor's checks of stored settings, which a load runs too: ValueError with the
// message of ctm_settings_error.
CtmSettings checked_ctm_settings(CtmSettings s);

// What every logistic-normal state holds (CtmState, StmState): the engine's result as its fit
// (K topics, V words the corpus vocabulary, D documents), with the settings, the training
// corpus, the proportions and their correlation that the file keeps beside it, and the topic
// names. The file keeps the result's arrays and the derived ones as optional values; `held` says
// which it held (a fit holds them all). Never saved: the result's sizes, iteration count and
// last-E-step parameters (kept only by a fit with keep_eta_cov=False, at which the covariances
// are recomputed on demand).
struct EtaState : CtmFitResult {
  CtmSettings settings;  // `variational` is saved after the topic names
  bool fitted = false;
  Matrix doc_topic;          // D x K
  Matrix topic_correlation;  // K x K
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  HeldFields held;
};

// The fields of the file that hold the fit's arrays (in file order: topic_word, doc_topic,
// topic_correlation, eta_mean), written while the record holds its fit.
struct EtaArrays {
  FitField<Matrix, CheckedAsRead<MatrixFlat>> topic_word, doc_topic, topic_correlation, eta_mean;
  explicit EtaArrays(EtaState& s)
      : topic_word{&s.topic_word, &s.fitted, &s.held},
        doc_topic{&s.doc_topic, &s.fitted, &s.held},
        topic_correlation{&s.topic_correlation, &s.fitted, &s.held},
        eta_mean{&s.eta_mean, &s.fitted, &s.held} {}
};

struct CtmState : EtaState {};

template <class Archive>
void fields(Archive& a, CtmState& s) {
  CtmSettings& o = s.settings;
  EtaArrays m(s);
  a(o.num_topics, o.sigma_shrink, o.seed, o.init_spectral, s.fitted, m.topic_word, m.doc_topic, m.topic_correlation,
    m.eta_mean, s.eta_cov, s.mu, s.sigma, s.corpus, s.last_bound, s.bound_history, s.converged, s.topic_names,
    o.variational, s.initialization);
}

// A fitted record must be whole before any object is built from it: K >= 2, the training
// corpus, topic_word K x V, doc_topic D x K, topic_correlation K x K, eta_mean D x (K-1),
// eta_cov (when present) D x (K-1) x (K-1), mu of K-1 and sigma of (K-1)^2 values (`sigma_name`
// in messages), and K topic names or none (then the defaults). Faults are DecodeErrors.
void validate_eta_record(const EtaState& s, const char* sigma_name = "sigma");

// validate_eta_record of a fitted record; then every record's settings pass checked_ctm_settings
// ("settings: {message}").
void validate_record(const CtmState& s);

// Makes `s` the fitted record of `fit`: the result taken over whole, the settings and the
// training corpus, the plug-in proportions and their correlation across documents, the default
// topic names; the last-E-step parameters are dropped where the fit kept the covariances.
void hold_eta_fit(EtaState& s, const CtmSettings& settings, CtmFitResult&& fit, Corpus&& corpus);

}  // namespace merova
