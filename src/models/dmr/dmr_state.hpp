// What a fitted DMR keeps, as one record: nine constructor settings, the averaged estimates,
// the covariate weights with their names and standard errors, the training corpus, the
// trace and the retained theta draws. The field list below is also the layout of the DMR
// model file (kind 2). The sampler and the thread count only steer a fit and are not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

enum class DmrSampler { Sparse, Warp, Cvb0 };

// "sparse", "warp"/"warplda", "cvb"/"cvb0" (exact spelling), or none.
std::optional<DmrSampler> dmr_sampler_from_name(std::string_view name);
const char* dmr_sampler_name(DmrSampler s);

// The constructor's settings, fixed for the object's life.
struct DmrSettings {
  std::uint64_t num_topics = 1;
  double beta = 0.01;
  std::uint64_t optimize_interval = 50;
  std::uint64_t burn_in = 200;
  std::uint64_t seed = 13;
  double prior_variance = 1.0;
  double alpha = 0.1;
  double alpha_epsilon = 1e-10;
  std::uint64_t lbfgs_iters = 20;
  DmrSampler sampler = DmrSampler::Sparse;
  std::uint64_t num_threads = 1;
  bool operator==(const DmrSettings&) const = default;
};

// The constructor's checks in their order, on its keywords (the sampler by name) and on the
// settings a file held: num_topics >= 1, beta, alpha and prior_variance positive finite,
// alpha_epsilon finite and >= 0, a known sampler; then num_threads 0 is stored as 1.
DmrSettings checked_dmr_settings(DmrSettings s, std::string_view sampler, SettingsFrom from = SettingsFrom::Keywords);

struct DmrState {
  DmrSettings settings;  // the file keeps no sampler or thread count: "sparse" and one thread
  bool fitted = false;
  // The matrices are kept flat.
  std::optional<Matrix> topic_word;       // K x V
  std::optional<Matrix> doc_topic;        // D x K
  std::optional<Matrix> feature_effects;  // K x P, column 0 the intercept
  std::vector<std::string> feature_names;      // P names, "intercept" first
  std::optional<Corpus> corpus;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
  std::optional<Array3F32> theta_draws;     // draws x D x K
  std::optional<Matrix> feature_effect_se;  // K x P

  bool operator==(const DmrState&) const = default;
};

template <class Archive>
void fields(Archive& a, DmrState& s) {
  DmrSettings& o = s.settings;
  // Value counts are checked in validate_record, after the settings.
  OptionalAs<Matrix, MatrixFlat> topic_word{&s.topic_word}, doc_topic{&s.doc_topic}, feature_effects{&s.feature_effects},
      feature_effect_se{&s.feature_effect_se};
  a(o.num_topics, o.beta, o.optimize_interval, o.burn_in, o.seed, o.prior_variance, o.lbfgs_iters, s.fitted,
    topic_word, doc_topic, feature_effects, s.feature_names, s.corpus, s.topic_names, s.fit_history, s.converged,
    s.theta_draws, feature_effect_se, o.alpha, o.alpha_epsilon);
}

// Checks a decoded state before an object is built from it: the settings as the constructor
// accepts them; and, when it is fitted, the corpus and the three estimates present, topic_word
// K x V and doc_topic D x K over the corpus, feature_effects K x P (P >= 1, finite) with P
// feature names, the standard errors K x P, theta draws (draws, D, K), and K topic names
// (or none). Faults are DecodeErrors.
void validate_record(const DmrState& s);

// A state holding the settings the file keeps (the sampler "sparse", one thread) and nothing
// fitted.
DmrState dmr_state_with_settings(const DmrSettings& st);

}  // namespace merova
