// The TopicsOverTime model file (kind 51): the record's 17 fields in file order, its checks,
// and the conversions between it and a fitted object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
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
};

struct TopicsOverTimeState {
  TopicsOverTimeSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names;
  double time_min = 0.0;
  double time_max = 1.0;
  std::optional<Corpus> corpus;
  std::optional<std::vector<double>> alpha_vector;
  std::optional<Matrix> topic_word;  // K rows of V
  std::optional<Matrix> doc_topic;   // D rows of K
  std::optional<std::vector<std::pair<double, double>>> topic_time;
  std::optional<std::vector<double>> topic_peak_normalized;
  std::optional<std::vector<double>> topic_mean_normalized;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> fit_history;
  std::optional<bool> converged;

  bool operator==(const TopicsOverTimeState&) const = default;
};

template <class Archive>
void fields(Archive& a, TopicsOverTimeState& s) {
  a(s.settings.num_topics, s.settings.alpha, s.settings.beta, s.settings.seed, s.fitted, s.topic_names, s.time_min, s.time_max, s.corpus,
    s.alpha_vector, s.topic_word, s.doc_topic, s.topic_time, s.topic_peak_normalized, s.topic_mean_normalized,
    s.fit_history, s.converged);
}

// Checks a decoded record before any object is built from it: K >= 1, alpha and beta finite
// and > 0, finite times with time_min <= time_max, K topic names (or none); present results
// shaped against K, V and D (from the corpus), finite positive alpha_vector entries and Beta
// pairs. A fitted record holds its corpus and every result but the history and the flag.
// Faults are DecodeErrors.
void validate_record(const TopicsOverTimeState& s);

// The record of a fitted object.
TopicsOverTimeState topics_over_time_state_of(const TopicsOverTimeSettings& settings,
                                              const TopicsOverTimeObjectFit& fit);

// The fit a fitted record holds (nullopt for an unfitted one): an absent history becomes
// empty, an absent flag false, empty topic names the defaults.
std::optional<TopicsOverTimeObjectFit> topics_over_time_fit_of(TopicsOverTimeState&& s);

}  // namespace merova
