// The STS model file (kind 7): the 21 fields of StsState in file order (files may end at any
// field boundary from `bound` on; the later fields then keep their defaults), the fields that
// live only in memory, the checks of a decoded record, and the record of a fit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/sts/fit_sts.hpp"

namespace merova {

class ReadArchive;

// The constructor's settings (also the first fields of the model file).
struct StsSettings {
  std::uint64_t num_topics = 2;
  std::uint64_t seed = 13;
  bool init_spectral = true;  // init "spectral" (true) or "random"
  bool operator==(const StsSettings&) const = default;
};

// The constructor's check of stored settings, which a load runs too: ValueError "num_topics
// must be >= 2".
StsSettings checked_sts_settings(StsSettings s);

// Rows of a matrix as the file keeps them: the row count, then each row as a counted sequence
// (the bytes of MatrixRows). They are read back as rows of any length, as the
// record's checks expect: rows of one length become the matrix; rows of unequal lengths leave
// it empty and their lengths in `*ragged`, which the checks then refuse.
struct RowsOf {
  Matrix* value;
  std::vector<std::uint64_t>* ragged;
};
void take_rows(std::vector<std::vector<double>>&& rows, Matrix& value, std::vector<std::uint64_t>& ragged);
template <class Archive>
void fields(Archive& a, RowsOf& r) {
  if constexpr (std::is_same_v<Archive, ReadArchive>) {
    std::vector<std::vector<double>> rows;
    a(rows);
    take_rows(std::move(rows), *r.value, *r.ragged);
  } else {
    MatrixRows rows{r.value};
    a(rows);
  }
}

// K topics, L = 2K-1 latent components, V words (the corpus vocabulary), D documents, F design
// columns (the intercept first). The engine's result is the record's fit; the file keeps beside
// it the topic-word rows at sentiment 0, the proportions and sentiments derived from eta_mean,
// the covariances narrowed to 32 bits (the fit's 64-bit ones are released), the design's column
// names, the corpus and the topic names. Never saved: the result's sizes and iteration count,
// and the last E-step's Sigma and deviations (kept by a fit with keep_eta_cov=False, at which
// the covariances are recomputed on demand).
struct StsState : StsFitResult {
  StsSettings settings{0};  // a blank record's num_topics is 0
  bool fitted = false;
  Matrix topic_word;                            // K x V, the rows at sentiment 0
  Matrix doc_topic;                             // D x K
  Matrix sentiment;                             // D x K
  std::optional<WidenedArray3F32> kept_eta_cov;  // D x L x L, absent after keep_eta_cov=False
  std::vector<std::string> feature_names;       // F: "(Intercept)" first; empty without a design
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  HeldFields held;  // which of the four matrices the file held (a fit holds them all)
  // Read back only: the row lengths of kappa rows of unequal lengths (RowsOf).
  std::vector<std::uint64_t> ragged_kappa_topic, ragged_kappa_sentiment;
};

template <class Archive>
void fields(Archive& a, StsState& s) {
  StsSettings& o = s.settings;
  FitField<Matrix, CheckedAsRead<MatrixFlat>> topic_word{&s.topic_word, &s.fitted, &s.held};
  FitField<Matrix, CheckedAsRead<MatrixFlat>> doc_topic{&s.doc_topic, &s.fitted, &s.held};
  FitField<Matrix, CheckedAsRead<MatrixFlat>> sentiment{&s.sentiment, &s.fitted, &s.held};
  FitField<Matrix, CheckedAsRead<MatrixFlat>> eta_mean{&s.eta_mean, &s.fitted, &s.held};
  RowsOf kappa_topic{&s.kappa_topic, &s.ragged_kappa_topic};
  RowsOf kappa_sentiment{&s.kappa_sentiment, &s.ragged_kappa_sentiment};
  OptionalAs<Matrix, CheckedAsRead<MatrixFlat>> gamma{&s.gamma};
  a(o.num_topics, o.seed, o.init_spectral, s.fitted, topic_word, doc_topic, sentiment, gamma, eta_mean,
    s.kept_eta_cov, s.feature_names, kappa_topic, kappa_sentiment, s.background, s.sigma, s.corpus);
  a.may_end_here();
  a(s.last_bound, s.bound_history, s.converged, s.topic_names, s.initialization);
}

// A fitted record agrees with its sizes: K >= 2, a corpus of V words and D documents,
// topic_word K x V, doc_topic and sentiment D x K, eta_mean D x L, eta_cov D x L x L when
// present, gamma F x L with F feature names (none without gamma), kappa rows K x V, background
// V, sigma L x L, topic names K or none. Then every record's settings pass checked_sts_settings
// ("settings: {message}"). Faults are DecodeErrors.
void validate_record(const StsState& s);

// Makes `s` the fitted record of `fit`: the result taken over whole, the settings, the training
// corpus and the design's column names, the derived arrays, the covariances narrowed to 32 bits
// with keep_eta_cov (else the last E-step's globals stay, to recompute them on demand), and
// the default topic names "topic_{}".
void hold_sts_fit(StsState& s, const StsSettings& settings, StsFitResult&& fit, Corpus&& corpus, bool keep_eta_cov,
                  std::vector<std::string>&& feature_names);

}  // namespace merova
