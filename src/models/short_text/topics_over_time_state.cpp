/*
 * Decides whether a decoded TopicsOverTime record is consistent and turns an accepted one into a
 * usable fit. validate_record checks the settings first, because K from them and V and D from the
 * corpus are the sizes that the later array checks compare with. topics_over_time_fit_of makes no
 * checks of its own, so it relies on a record that has already passed.
 */
#include "models/short_text/topics_over_time_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// An absent dimension is not checked, so the caller can pass V or D before knowing whether a
// corpus was held.
void check_matrix(const char* what, const Matrix& m, std::optional<std::uint64_t> rows,
                  std::optional<std::uint64_t> cols) {
  if (rows) expect_rows(what, m, *rows);
  if (cols) expect_cols(what, m, *cols);
}

}  // namespace

TopicsOverTimeSettings checked_topics_over_time_settings(TopicsOverTimeSettings s, std::optional<double> alpha,
                                                         SettingsFrom from) {
  s.alpha = checked_topic_priors(s.num_topics, alpha, s.beta, from);
  return s;
}

void validate_record(const TopicsOverTimeState& s) {
  const TopicsOverTimeSettings& o = s.settings;
  const TopicsOverTimeFit& r = s.result;
  const std::uint64_t k = o.num_topics;
  // The stored alpha is passed as a given value, so the default for a missing alpha does not come
  // into play; the returned settings are dropped, as only the checks matter.
  stored_settings_check([&] { checked_topics_over_time_settings(o, o.alpha, SettingsFrom::File); });
  if (!(std::isfinite(s.time_min) && std::isfinite(s.time_max) && s.time_min <= s.time_max))
    invalid_model_file(fmt("time range {} .. {} is not an ordered pair of finite times", s.time_min, s.time_max));
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  if (s.fitted) {
    if (!s.held(s.corpus)) invalid_model_file("a fitted TopicsOverTime has no training corpus");
    if (!s.held(r.alpha_vector) || !s.held(r.topic_word) || !s.held(r.doc_topic) || !s.held(r.topic_time) ||
        !s.held(r.topic_peak_normalized) || !s.held(r.topic_mean_normalized))
      invalid_model_file("a fitted TopicsOverTime lacks part of its fit");
  }

  // V and D stay empty without a corpus; an unfitted record may then hold matrices that are
  // checked against K alone.
  std::optional<std::uint64_t> v, d;
  if (s.held(s.corpus)) {
    v = s.corpus.vocabulary.size();
    d = s.corpus.docs.size();
  }
  if (s.held(r.alpha_vector)) {
    expect_length("alpha_vector", r.alpha_vector.size(), k);
    for (double a : r.alpha_vector)
      if (!positive_finite(a)) invalid_model_file(fmt("alpha_vector holds {}", a));
  }
  // A matrix without rows carries no width: a K x 0 topic_word reads back as 0 x 0.
  if (s.held(r.topic_word)) check_matrix("topic_word", r.topic_word, k, v);
  if (s.held(r.doc_topic)) check_matrix("doc_topic", r.doc_topic, d, k);
  if (s.held(r.topic_time)) {
    expect_length("topic_time", r.topic_time.size(), k);
    for (const auto& [a, b] : r.topic_time)
      if (!positive_finite(a) || !positive_finite(b)) invalid_model_file(fmt("topic_time holds the pair ({}, {})", a, b));
  }
  if (s.held(r.topic_peak_normalized)) expect_length("topic_peak_normalized", r.topic_peak_normalized.size(), k);
  if (s.held(r.topic_mean_normalized)) expect_length("topic_mean_normalized", r.topic_mean_normalized.size(), k);
  if (s.fitted) {  // count ratios, and the means a / (a + b) of the topics' Beta times
    expect_finite("topic_word", r.topic_word);
    expect_finite("doc_topic", r.doc_topic);
    expect_finite("topic_mean_normalized", r.topic_mean_normalized);
  }
}

// An unfitted record gives nullopt and is left unmoved.
std::optional<TopicsOverTimeState> topics_over_time_fit_of(TopicsOverTimeState&& s) {
  if (!s.fitted) return std::nullopt;
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.settings.num_topics);
  // The file does not store these two in the result, so they are copied from the settings.
  s.result.num_topics = s.settings.num_topics;
  s.result.beta = s.settings.beta;
  return std::move(s);
}

}  // namespace merova
