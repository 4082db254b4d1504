// What a fitted SupervisedLDA keeps, as one record: the four constructor settings, the
// response regression (coefficients, residual variance and its normal-equations matrix), the
// topics in both forms (probabilities and their logarithms, which prediction reads), the
// document-topic proportions, the training corpus and the fit's trace. The field list below is
// also the layout of the SupervisedLDA model file (kind 10). The theta draws live beside the
// record in memory only: they are not part of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

enum class SldaInference { Variational, Gibbs };

// "variational" or "gibbs" (exact spelling), or none.
std::optional<SldaInference> slda_inference_from_name(std::string_view name);
const char* slda_inference_name(SldaInference inference);

// The constructor's settings, fixed for the object's life.
struct SldaSettings {
  std::uint64_t num_topics = 2;
  double alpha = 0.1;
  std::uint64_t seed = 13;
  SldaInference inference = SldaInference::Variational;
  bool operator==(const SldaSettings&) const = default;
};

// The constructor's checks in their order, on its keywords (the inference by name) and on the
// settings a file held: num_topics >= 2, alpha positive finite, inference "variational" or
// "gibbs".
SldaSettings checked_slda_settings(SldaSettings s, std::string_view inference,
                                   SettingsFrom from = SettingsFrom::Keywords);

struct SldaState {
  SldaSettings settings;  // the inference kept by its name
  std::optional<std::string> unknown_inference;  // not stored: a name the file holds that no inference has
  bool fitted = false;
  double sigma2 = 0.0;
  std::optional<std::vector<double>> eta;                   // K coefficients
  std::optional<Matrix> topic_word;                         // K x V, kept flat
  std::optional<Matrix> doc_topic;                          // D x K, kept flat
  std::optional<std::vector<std::vector<double>>> log_beta;  // K rows of V
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  std::optional<std::vector<double>> coef_gram;  // K x K, row-major, ridge included

  // Not saved: (draws, D, K) Dirichlet draws of the document proportions made by the fit.
  std::optional<Array3F32> theta_draws;

  bool operator==(const SldaState&) const = default;
};

template <class Archive>
void fields(Archive& a, SldaState& s) {
  SldaSettings& o = s.settings;
  StoredName<SldaInference> inference{&o.inference, &s.unknown_inference, slda_inference_name, slda_inference_from_name};
  // Value counts are checked in validate_record, after the settings.
  OptionalAs<Matrix, MatrixFlat> topic_word{&s.topic_word}, doc_topic{&s.doc_topic};
  a(o.num_topics, o.alpha, o.seed, s.fitted, s.sigma2, s.eta, topic_word, doc_topic, s.log_beta, s.corpus,
    s.topic_names, s.fit_history, s.converged, s.coef_gram, inference);
}

// Checks a decoded record before an object is built from it: the settings as the constructor
// accepts them (K >= 2, alpha finite and > 0, a known inference name) and K topic names (or
// none); when it is fitted, a finite positive sigma2, the corpus, eta of K, topic_word (finite,
// >= 0) and log_beta K x V, doc_topic D x K over the corpus, and a coef_gram, when present, of
// K x K. Faults are DecodeErrors, except a saved array whose value count disagrees with its
// shape ("corrupt saved 2-D array: ...").
void validate_record(const SldaState& s);

// The standard errors of the coefficients: sqrt(sigma2 * inverse(coef_gram)[k][k]), NaN where
// that variance is not positive and everywhere when coef_gram is not positive definite;
// nullopt when the record holds no coef_gram.
std::optional<std::vector<double>> slda_coefficient_se(const SldaState& s);

}  // namespace merova
