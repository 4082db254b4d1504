// Checks shared by the model-file records of the hierarchical family (HDP, PT and the classes
// that join them). Each record keeps the same fitted surface: topic_word (K x V), doc_topic
// (D x K), the training corpus, K topic names (or none, for the defaults) and a trace of
// sweeps; its validate_record calls these before any object is built, so transform,
// top_words and coherence can index the vocabulary by topic_word's columns. Faults are
// DecodeErrors ("not a valid merova model file: {detail}").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"

namespace merova {

// Every (name, value) finite and > 0: "{name} {value} is not a positive finite number".
void expect_positive_finite(std::initializer_list<std::pair<std::string_view, double>> values);

// The fitted surface of a record, its arrays and corpus passed as nullptr where its file did
// not hold them: a fitted record holds its corpus and both arrays; present arrays are
// num_topics x V and D x num_topics (V and D from the corpus when it is present); `topic_names`
// holds num_topics names or none. `model` names the class in messages.
void check_estimates(std::string_view model, bool fitted, std::uint64_t num_topics, const Matrix* topic_word,
                     const Matrix* doc_topic, const Corpus* corpus, const std::vector<std::string>& topic_names);
// The same for a record that is its fit (topic_word, doc_topic, corpus, topic_names) with the
// `fitted` flag and `held`, which of the three its file held.
template <class Record>
void check_estimates(std::string_view model, const Record& s, std::uint64_t num_topics) {
  check_estimates(model, s.fitted, num_topics, s.held(s.topic_word) ? &s.topic_word : nullptr,
                  s.held(s.doc_topic) ? &s.doc_topic : nullptr, s.held(s.corpus) ? &s.corpus : nullptr,
                  s.topic_names);
}

// Settings as a record restores them: a stored thread count of 0 reads back as 1.
template <class Settings>
Settings settings_read_back(Settings settings) {
  if (settings.num_threads == 0) settings.num_threads = 1;
  return settings;
}

// Sweep numbers of a trace, `sweep(point)` for each, strictly increasing from 1.
void expect_sweep_order(const std::vector<std::uint64_t>& sweeps);
template <class Point, class Sweep>
void check_sweep_order(const std::vector<Point>& trace, Sweep sweep) {
  std::vector<std::uint64_t> sweeps;
  sweeps.reserve(trace.size());
  for (const Point& p : trace) sweeps.push_back(sweep(p));
  expect_sweep_order(sweeps);
}

}  // namespace merova
