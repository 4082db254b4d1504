// What a KeyATM object keeps: its constructor settings, the results of its latest fit, and the
// model-file record (kind 19) that save writes and load reads: the results with the settings.
//
// The record holds 20 fields in a layout that older readers know, then one extension (tag
// "KATMEXTS") with what those fields leave out: the keyword dictionary, estimate_alpha, the
// sampler and the covariate and time outputs. A file without the extension still loads; its
// object knows no keywords and refuses to be refitted (a refit would silently drop them).
//
//   save_model_file(path, ModelKind::KeyAtm, KeyAtmState{std::move(results), settings, true});
//   KeyAtmState back = load_model_file<KeyAtmState>(path, ModelKind::KeyAtm);  // validated
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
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

// The model file's record: the results of a fit with the constructor's settings and the
// `fitted` flag. The file keeps topic_word and doc_topic as optional values; `held` says which
// it held (a fit holds both).
struct KeyAtmState : KeyAtmResults {
  KeyAtmSettings settings;
  bool fitted = false;
  HeldFields held;
};

// What the 20 fields of the file leave out, placed from the record's settings and results: the
// payload of its extension.
struct KeyAtmExtension {
  KeyAtmState* s;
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
  KeyAtmState& s = *e.s;
  KeyAtmSettings& o = s.settings;
  OptionalAs<Matrix, MatrixFlat> feature_effects{&s.feature_effects};
  OptionalAs<Matrix, MatrixFlat> feature_effect_se{&s.feature_effect_se};
  OptionalAs<Matrix, MatrixFlat> time_prevalence{&s.time_prevalence};
  OptionalAs<Matrix, MatrixFlat> transition_matrix{&s.transition_matrix};
  a(o.keyword_names, o.keyword_lists, o.estimate_alpha, o.sampler, s.feature_names, feature_effects,
    feature_effect_se, s.time_labels, s.time_state, time_prevalence, transition_matrix);
}
// The extension is there when the keywords are known.
template <class Archive>
void fields(Archive& a, KeyAtmState& s) {
  KeyAtmSettings& o = s.settings;
  Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
  Held<Matrix, MatrixFlat> doc_topic{&s.doc_topic, &s.held};
  a(o.num_topics, o.alpha, o.beta, o.beta_keyword, o.gamma1, o.gamma2, o.seed, s.fitted, s.topic_names,
    s.keyword_rate, topic_word, doc_topic, s.corpus, s.log_likelihood_history, s.converged, s.alpha_history,
    s.pi_history, s.alpha_vector, o.num_threads, s.theta_draws);
  KeyAtmExtension more{&s};
  // A setting, not a held mark: the extension is written with the keywords and read back as
  // whether the file had them.
  Held<KeyAtmExtension> extension{&more, &o.keywords_known};
  a.extension("KATMEXTS", extension);
}

// The constructor's checks in their order, on its keywords and on the settings a file held:
// K (`num_topics` as given, else L) at least L (a file's keyword topics are checked with its
// record) and at least 2; then `alpha_ignored` is called when estimate_alpha is set and an
// `alpha` was given; alpha (none given: 1/K) and the four other priors positive finite; a known
// sampler (by name); then num_threads 0 is stored as 1 (a file's 0 is refused).
KeyAtmSettings checked_keyatm_settings(KeyAtmSettings s, std::optional<std::uint64_t> num_topics,
                                       std::optional<double> alpha, std::string_view sampler,
                                       const std::function<void()>& alpha_ignored = {},
                                       SettingsFrom from = SettingsFrom::Keywords);
const char* keyatm_sampler_name(KeyAtmSamplerKind s);
// The settings of a KeyATM without keyword topics (weighted_lda): "need at least 2 topics",
// "alpha and beta must be > 0".
KeyAtmSettings weighted_lda_settings(std::uint64_t num_topics, double alpha, double beta, std::uint64_t seed);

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

}  // namespace merova
