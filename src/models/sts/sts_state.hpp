// The STS model file (kind 7): the 21 fields of StsState in file order (files may end at any
// field boundary from `bound` on; the later fields then keep their defaults), the fields that
// live only in memory, and the checks of a decoded record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"

namespace merova {

// The constructor's settings (also the first fields of the model file).
struct StsSettings {
  std::uint64_t num_topics = 2;
  std::uint64_t seed = 13;
  bool init_spectral = true;  // init "spectral" (true) or "random"
  bool operator==(const StsSettings&) const = default;
};

// K topics, L = 2K-1 latent components, V words (the corpus vocabulary), D documents, F design
// columns (the intercept first).
struct StsState {
  StsSettings settings{0};  // a blank record's num_topics is 0
  bool fitted = false;
  std::optional<SavedMatrix> topic_word;         // K x V, the rows at sentiment 0
  std::optional<SavedMatrix> doc_topic;          // D x K
  std::optional<SavedMatrix> sentiment;          // D x K
  std::optional<SavedMatrix> gamma;              // F x L, absent without a prevalence design
  std::optional<SavedMatrix> eta_mean;           // D x L
  std::optional<WidenedArray3F32> eta_cov;       // D x L x L, absent after keep_eta_cov=False
  std::vector<std::string> feature_names;        // F: "(Intercept)" first; empty without a design
  std::vector<std::vector<double>> kappa_topic;      // K rows of V
  std::vector<std::vector<double>> kappa_sentiment;  // K rows of V
  std::vector<double> background;                // V
  std::vector<double> sigma;                     // L x L row-major
  std::optional<Corpus> corpus;
  // Files may end here.
  double bound = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> bound_history;
  bool converged = false;
  std::vector<std::string> topic_names;
  std::optional<std::string> initialization;

  // Never saved: the Sigma and kappa rows of the last E-step (kept by a fit with
  // keep_eta_cov=False), at which the covariances are recomputed on demand.
  std::vector<double> sigma_estep;
  std::vector<std::vector<double>> kappa_topic_estep;
  std::vector<std::vector<double>> kappa_sentiment_estep;
};

template <class Archive>
void fields(Archive& a, StsState& s) {
  a(s.settings.num_topics, s.settings.seed, s.settings.init_spectral, s.fitted, s.topic_word, s.doc_topic, s.sentiment, s.gamma, s.eta_mean,
    s.eta_cov, s.feature_names, s.kappa_topic, s.kappa_sentiment, s.background, s.sigma, s.corpus);
  a.may_end_here();
  a(s.bound, s.bound_history, s.converged, s.topic_names, s.initialization);
}

// A fitted record agrees with its sizes: K >= 2, a corpus of V words and D documents,
// topic_word K x V, doc_topic and sentiment D x K, eta_mean D x L, eta_cov D x L x L when
// present, gamma F x L with F feature names (none without gamma), kappa rows K x V, background
// V, sigma L x L, topic names K or none. An unfitted record restores settings only. Faults are
// DecodeErrors.
void validate_record(const StsState& s);

}  // namespace merova

#include "models/sts/fit_sts.hpp"

namespace merova {

// The state a fit leaves: the settings, the engine result, the training corpus and the design's
// column names. The covariances are narrowed to 32 bits with keep_eta_cov; without it the last
// E-step's globals are kept instead, to recompute them on demand. Topic names reset to
// "topic_{}".
StsState sts_state_of(const StsSettings& settings, StsFitResult&& fit, Corpus&& corpus, bool keep_eta_cov,
                      std::vector<std::string>&& feature_names);

std::vector<std::vector<double>> rows_of(const Matrix& m);
Matrix matrix_of_rows(const std::vector<std::vector<double>>& rows);

}  // namespace merova
