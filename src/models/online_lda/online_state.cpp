#include "models/online_lda/online_state.hpp"

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

bool online_keeps_fit(const OnlineLdaState& s) { return s.fitted && s.held(s.lambda); }

void validate_record(const OnlineLdaState& s) {
  stored_settings_check([&] { check_online_lda_settings(s.settings, SettingsFrom::File); });
  const std::uint64_t k = s.settings.num_topics;
  if (!online_keeps_fit(s)) return;  // the fitted-state fields are dropped
  const std::uint64_t v = s.held(s.vocab_size) ? s.vocab_size : s.lambda.cols;
  if (s.corpus && s.corpus->vocabulary.size() != v)
    invalid_model_file(fmt("vocab_size is {}, but the corpus has {} words", v, s.corpus->vocabulary.size()));
  expect_matrix_shape("lambda", s.lambda, true, k, v);
  if (s.held(s.topic_word)) expect_matrix_shape("topic_word", s.topic_word, true, k, v);
  if (s.held(s.alpha)) expect_length("alpha", s.alpha.size(), k);
  expect_cols("doc_topic", s.doc_topic, k);
  expect_length("doc_lengths", s.doc_lengths.size(), s.doc_topic.rows);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  // lambda mixes beta with scaled expected counts and the estimates normalise lambda and the
  // documents' gammas, all finite unless a prior is within reach of the largest double.
  const bool moderate_priors =
      s.settings.beta <= kModeratePrior && (!s.settings.alpha_sum || *s.settings.alpha_sum <= kModeratePrior);
  if (moderate_priors) {
    expect_finite("lambda", s.lambda);
    if (s.held(s.topic_word)) expect_finite("topic_word", s.topic_word);
    expect_finite("doc_topic", s.doc_topic);
  }
}

std::optional<OnlineLdaState> online_fit_of(OnlineLdaState&& s) {
  if (!online_keeps_fit(s)) return std::nullopt;
  s.num_topics = s.settings.num_topics;
  if (!s.held(s.vocab_size)) s.vocab_size = s.lambda.cols;
  if (!s.held(s.alpha)) s.alpha = online_alpha(s.settings);
  if (!s.held(s.topic_word)) refresh_topic_word(s);
  s.held.set_all(true);  // the members it lacked are rebuilt
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.num_topics);
  return std::move(s);
}

}  // namespace merova
