// The TopicsOverTime model file (kind 51): a fit with its settings, as the 17 fields of the
// file, its checks, and the fit a loaded record holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "core/modelfile/validate.hpp"
#include "models/short_text/topics_over_time.hpp"

namespace merova {

// A fitted TopicsOverTime object: the sampler's result with the training corpus, the raw
// time range and the topic labels.
struct TopicsOverTimeObjectFit {
  TopicsOverTimeFit result;
  Corpus corpus;
  double time_min = 0.0;
  double time_max = 1.0;
  std::vector<std::string> topic_names;
  bool operator==(const TopicsOverTimeObjectFit&) const = default;
};

// A TopicsOverTime object's fit as its file keeps it: the fit, the constructor's settings and
// the `fitted` flag (the result's num_topics and beta are the settings', not kept). The file
// keeps the corpus and the estimates as optional values; `held` says which it held (a fit holds
// them all). The history and the flag are always written; files without them read back an
// empty history and false.
struct TopicsOverTimeState : TopicsOverTimeObjectFit {
  TopicsOverTimeSettings settings;
  bool fitted = false;
  HeldFields held{};

  bool operator==(const TopicsOverTimeState&) const = default;
};

template <class Archive>
void fields(Archive& a, TopicsOverTimeState& s) {
  TopicsOverTimeSettings& o = s.settings;
  TopicsOverTimeFit& r = s.result;
  Held<Corpus> corpus{&s.corpus, &s.held};
  Held<std::vector<double>> alpha_vector{&r.alpha_vector, &s.held};
  Held<Matrix, MatrixRows> topic_word{&r.topic_word, &s.held};
  Held<Matrix, MatrixRows> doc_topic{&r.doc_topic, &s.held};
  Held<std::vector<std::pair<double, double>>> topic_time{&r.topic_time, &s.held};
  Held<std::vector<double>> topic_peak{&r.topic_peak_normalized, &s.held};
  Held<std::vector<double>> topic_mean{&r.topic_mean_normalized, &s.held};
  AlwaysHeld<std::vector<std::pair<std::uint64_t, double>>> fit_history{&r.fit_history};
  AlwaysHeld<bool> converged{&r.converged};
  a(o.num_topics, o.alpha, o.beta, o.seed, s.fitted, s.topic_names, s.time_min, s.time_max, corpus, alpha_vector,
    topic_word, doc_topic, topic_time, topic_peak, topic_mean, fit_history, converged);
}

// Checks a decoded record before any object is built from it: K >= 1, alpha and beta finite
// and > 0, finite times with time_min <= time_max, K topic names (or none); present results
// shaped against K, V and D (from the corpus), finite positive alpha_vector entries and Beta
// pairs. A fitted record holds its corpus and every result but the history and the flag.
// Faults are DecodeErrors.
void validate_record(const TopicsOverTimeState& s);

// The constructor's checks in their order, on its keywords and on the settings a file held:
// alpha (`alpha` as given, else 50 / K) and beta finite and > 0 (and K >= 1, which the
// constructor converts as a count).
TopicsOverTimeSettings checked_topics_over_time_settings(TopicsOverTimeSettings s, std::optional<double> alpha,
                                                         SettingsFrom from = SettingsFrom::Keywords);

// The fit a fitted record holds (nullopt for an unfitted one): empty topic names become the
// defaults, the result's num_topics and beta those of the settings.
std::optional<TopicsOverTimeState> topics_over_time_fit_of(TopicsOverTimeState&& s);

}  // namespace merova
