#include "models/short_text/topics_over_time_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

void check_matrix(const char* what, const Matrix& m, std::optional<std::uint64_t> rows,
                  std::optional<std::uint64_t> cols) {
  if (rows) expect_rows(what, m, *rows);
  if (cols) expect_cols(what, m, *cols);
}

}  // namespace

void validate_record(const TopicsOverTimeState& s) {
  const TopicsOverTimeSettings& o = s.settings;
  const std::uint64_t k = o.num_topics;
  if (k < 1) invalid_model_file("num_topics is 0");
  if (!positive_finite(o.alpha)) invalid_model_file(fmt("alpha {} is not a positive finite number", o.alpha));
  if (!positive_finite(o.beta)) invalid_model_file(fmt("beta {} is not a positive finite number", o.beta));
  if (!(std::isfinite(s.time_min) && std::isfinite(s.time_max) && s.time_min <= s.time_max))
    invalid_model_file(fmt("time range {} .. {} is not an ordered pair of finite times", s.time_min, s.time_max));
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (s.fitted) {
    if (!s.corpus) invalid_model_file("a fitted TopicsOverTime has no training corpus");
    if (!s.alpha_vector || !s.topic_word || !s.doc_topic || !s.topic_time || !s.topic_peak_normalized ||
        !s.topic_mean_normalized)
      invalid_model_file("a fitted TopicsOverTime lacks part of its fit");
  }

  std::optional<std::uint64_t> v, d;
  if (s.corpus) {
    v = s.corpus->vocabulary.size();
    d = s.corpus->docs.size();
  }
  if (s.alpha_vector) {
    expect_length("alpha_vector", s.alpha_vector->size(), k);
    for (double a : *s.alpha_vector)
      if (!positive_finite(a)) invalid_model_file(fmt("alpha_vector holds {}", a));
  }
  // A matrix without rows carries no width: a K x 0 topic_word reads back as 0 x 0.
  if (s.topic_word) check_matrix("topic_word", *s.topic_word, k, v);
  if (s.doc_topic) check_matrix("doc_topic", *s.doc_topic, d, k);
  if (s.topic_time) {
    expect_length("topic_time", s.topic_time->size(), k);
    for (const auto& [a, b] : *s.topic_time)
      if (!positive_finite(a) || !positive_finite(b)) invalid_model_file(fmt("topic_time holds the pair ({}, {})", a, b));
  }
  if (s.topic_peak_normalized) expect_length("topic_peak_normalized", s.topic_peak_normalized->size(), k);
  if (s.topic_mean_normalized) expect_length("topic_mean_normalized", s.topic_mean_normalized->size(), k);
}

TopicsOverTimeState topics_over_time_state_of(const TopicsOverTimeSettings& settings,
                                              const TopicsOverTimeObjectFit& fit) {
  TopicsOverTimeState s;
  s.settings = settings;
  s.fitted = true;
  s.topic_names = fit.topic_names;
  s.time_min = fit.time_min;
  s.time_max = fit.time_max;
  s.corpus = fit.corpus;
  const TopicsOverTimeFit& r = fit.result;
  s.alpha_vector = r.alpha_vector;
  s.topic_word = r.topic_word;
  s.doc_topic = r.doc_topic;
  s.topic_time = r.topic_time;
  s.topic_peak_normalized = r.topic_peak_normalized;
  s.topic_mean_normalized = r.topic_mean_normalized;
  s.fit_history = r.fit_history;
  s.converged = r.converged;
  return s;
}

std::optional<TopicsOverTimeObjectFit> topics_over_time_fit_of(TopicsOverTimeState&& s) {
  if (!s.fitted) return std::nullopt;
  TopicsOverTimeObjectFit fit;
  fit.corpus = std::move(*s.corpus);
  fit.time_min = s.time_min;
  fit.time_max = s.time_max;
  fit.topic_names = s.topic_names.empty() ? default_topic_names(s.settings.num_topics) : std::move(s.topic_names);
  TopicsOverTimeFit& r = fit.result;
  r.num_topics = s.settings.num_topics;
  r.beta = s.settings.beta;
  r.alpha_vector = std::move(*s.alpha_vector);
  r.topic_word = std::move(*s.topic_word);
  r.doc_topic = std::move(*s.doc_topic);
  r.topic_time = std::move(*s.topic_time);
  r.topic_peak_normalized = std::move(*s.topic_peak_normalized);
  r.topic_mean_normalized = std::move(*s.topic_mean_normalized);
  r.fit_history = s.fit_history ? std::move(*s.fit_history) : std::vector<std::pair<std::uint64_t, double>>{};
  r.converged = s.converged.value_or(false);
  return fit;
}

}  // namespace merova
