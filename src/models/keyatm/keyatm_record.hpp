// What a KeyATM object keeps: its constructor settings, the results of its latest fit, and the
// model-file record (kind 19) that save writes and load reads.
//
// The record holds 20 fields in a layout that older readers know, then one extension (tag
// "KATMEXTS") with what those fields leave out: the keyword dictionary, estimate_alpha, the
// sampler and the covariate and time outputs. A file without the extension still loads; its
// object knows no keywords and refuses to be refitted (a refit would silently drop them).
//
//   KeyAtmState st = key_atm_state_of(settings, results);     // save
//   save_model_file(path, ModelKind::KeyAtm, st);
//   KeyAtmState back = load_model_file<KeyAtmState>(path, ModelKind::KeyAtm);  // validated
//   KeyAtmLoaded obj = key_atm_from_state(std::move(back));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/keyatm/keyatm_state.hpp"

namespace merova {

enum class KeyAtmSamplerKind : std::uint8_t { Sparse = 0, Cvb0 = 1 };
constexpr std::uint32_t enum_variants(KeyAtmSamplerKind) { return 2; }

// The constructor's settings, fixed for the object's life. Topics 0 .. L-1 are the keyword
// topics (L = keyword_names.size()), the rest regular topics.
struct KeyAtmSettings {
  std::vector<std::string> keyword_names;
  std::vector<std::vector<std::string>> keyword_lists;  // as the caller wrote them
  std::uint64_t num_topics = 2;
  double alpha = 0.5;
  double beta = 0.01;
  double beta_keyword = 0.1;
  double gamma1 = 1.0;
  double gamma2 = 1.0;
  std::uint64_t seed = 13;
  bool estimate_alpha = true;
  KeyAtmSamplerKind sampler = KeyAtmSamplerKind::Sparse;
  std::uint64_t num_threads = 1;
  // False for an object loaded from a file that does not store its keyword dictionary.
  bool keywords_known = true;
};

// The results of a fit. Covariate outputs are set only by a covariate fit, time outputs only
// by a dynamic one; each fit starts from an empty record, so a refit never keeps outputs of
// another variant.
struct KeyAtmResults {
  std::vector<std::string> topic_names;
  std::vector<double> keyword_rate;                  // K
  std::vector<KeyAtmFitPoint> log_likelihood_history;
  std::vector<KeyAtmHistoryPoint> alpha_history;     // K values each
  std::vector<KeyAtmHistoryPoint> pi_history;        // K values each
  std::optional<Corpus> corpus;                      // the training corpus, caller's order
  std::optional<std::vector<double>> alpha_vector;   // K
  Matrix topic_word;                                 // K x V
  Matrix doc_topic;                                  // D x K
  std::optional<Array3F32> theta_draws;         // draws x D x K
  bool converged = false;
  // Covariate fits.
  std::vector<std::string> feature_names;            // P, "intercept" first
  std::optional<Matrix> feature_effects;             // K x P
  std::optional<Matrix> feature_effect_se;           // K x P
  // Dynamic fits.
  std::vector<std::string> time_labels;              // T
  std::vector<std::uint64_t> time_state;             // T
  std::optional<Matrix> time_prevalence;             // T x K
  std::optional<Matrix> transition_matrix;           // S x S
};

// What the 20 fields of the file leave out.
struct KeyAtmExtension {
  std::vector<std::string> keyword_names;
  std::vector<std::vector<std::string>> keyword_lists;
  bool estimate_alpha = true;
  KeyAtmSamplerKind sampler = KeyAtmSamplerKind::Sparse;
  std::vector<std::string> feature_names;
  std::optional<SavedArray2> feature_effects;
  std::optional<SavedArray2> feature_effect_se;
  std::vector<std::string> time_labels;
  std::vector<std::uint64_t> time_state;
  std::optional<SavedArray2> time_prevalence;
  std::optional<SavedArray2> transition_matrix;
};

// The model file's record: the 20 fields in file order, then the extension.
struct KeyAtmState {
  std::uint64_t num_topics = 0;
  double alpha = 0.0;
  double beta = 0.0;
  double beta_keyword = 0.0;
  double gamma1 = 0.0;
  double gamma2 = 0.0;
  std::uint64_t seed = 0;
  bool fitted = false;
  std::vector<std::string> topic_names;
  std::vector<double> keyword_rate;
  std::optional<SavedArray2> topic_word;
  std::optional<SavedArray2> doc_topic;
  std::optional<Corpus> corpus;
  std::vector<KeyAtmFitPoint> log_likelihood_history;
  bool converged = false;
  std::vector<KeyAtmHistoryPoint> alpha_history;
  std::vector<KeyAtmHistoryPoint> pi_history;
  std::optional<std::vector<double>> alpha_vector;
  std::uint64_t num_threads = 0;
  std::optional<Array3F32> theta_draws;
  std::optional<KeyAtmExtension> extension;
};

template <class Archive>
void fields(Archive& a, KeyAtmFitPoint& p) {
  a(p.iteration, p.log_likelihood, p.perplexity);
}
template <class Archive>
void fields(Archive& a, KeyAtmHistoryPoint& p) {
  a(p.iteration, p.values);
}
template <class Archive>
void fields(Archive& a, KeyAtmExtension& e) {
  a(e.keyword_names, e.keyword_lists, e.estimate_alpha, e.sampler, e.feature_names, e.feature_effects,
    e.feature_effect_se, e.time_labels, e.time_state, e.time_prevalence, e.transition_matrix);
}
template <class Archive>
void fields(Archive& a, KeyAtmState& s) {
  a(s.num_topics, s.alpha, s.beta, s.beta_keyword, s.gamma1, s.gamma2, s.seed, s.fitted, s.topic_names,
    s.keyword_rate, s.topic_word, s.doc_topic, s.corpus, s.log_likelihood_history, s.converged, s.alpha_history,
    s.pi_history, s.alpha_vector, s.num_threads, s.theta_draws);
  a.extension("KATMEXTS", s.extension);
}

// Checks a decoded record before an object is built from it. First the value counts of the
// stored arrays (ValueError "corrupt saved 2-D array: ..." / "corrupt saved 3-D array: ..."),
// then, as "not a valid merova model file: ..." faults: num_topics >= 2, the five priors finite
// and > 0, num_threads >= 1, K topic names or none; when fitted the corpus, topic_word K x V
// (finite, >= 0) and doc_topic D x K over it, K keyword rates, K values in every history entry,
// an alpha vector of K finite values > 0, theta draws (draws, D, K); and in the extension at
// most K keyword topics with one list each, P feature names for K x P effects (and errors of
// that shape), T labels and states with a T x K prevalence, states below S of an S x S
// transition matrix.
void validate_record(const KeyAtmState& s);

// The record save writes: copies of the settings and results (extension included unless the
// keywords are unknown).
KeyAtmState key_atm_state_of(const KeyAtmSettings& settings, const KeyAtmResults& results);

// The object a validated record describes: the results only when the record is fitted.
// Without the extension, estimate_alpha and the sampler take their defaults, the keywords are
// empty and unknown, and the covariate and time outputs are absent.
struct KeyAtmLoaded {
  KeyAtmSettings settings;
  std::optional<KeyAtmResults> results;
};
KeyAtmLoaded key_atm_from_state(KeyAtmState&& s);

}  // namespace merova
