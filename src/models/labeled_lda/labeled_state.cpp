#include "models/labeled_lda/labeled_state.hpp"

#include <cmath>
#include <unordered_set>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const LabeledState& s) {
  expect_positive_finite("alpha", s.settings.alpha);
  expect_positive_finite("beta", s.settings.beta);
  const std::uint64_t k = s.num_topics;
  if (k < 1) invalid_model_file("num_topics is 0");
  expect_length("labels", s.labels.size(), k);
  std::unordered_set<std::string_view> seen;
  for (const std::string& l : s.labels)
    if (!seen.insert(l).second) invalid_model_file(fmt("labels lists {} twice", quote_escaped(l)));
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  expect_estimate_extents(k, s.corpus, s.topic_word, s.doc_topic, s.theta_draws);
}

LabeledState labeled_state_of(const LabeledSettings& settings, const LabeledFit& fit) {
  LabeledState s;
  s.settings = LabeledSettings{settings.alpha, settings.beta, settings.seed};
  s.fitted = true;
  s.num_topics = fit.num_topics;
  s.topic_word = array2_to_saved(fit.topic_word);
  s.doc_topic = array2_to_saved(fit.doc_topic);
  s.labels = fit.labels;
  s.corpus = fit.corpus;
  s.topic_names = fit.topic_names;
  s.fit_history = fit.fit_history;
  s.converged = fit.converged;
  s.theta_draws = fit.theta_draws;
  return s;
}

LabeledFit labeled_fit_of(LabeledState&& s) {
  LabeledFit fit;
  fit.num_topics = s.num_topics;
  fit.topic_names = s.topic_names.empty() ? default_topic_names(s.num_topics) : std::move(s.topic_names);
  fit.topic_word = array2_from_saved(std::move(s.topic_word));
  fit.doc_topic = array2_from_saved(std::move(s.doc_topic));
  fit.theta_draws = checked_array3_f32(std::move(s.theta_draws));
  fit.labels = std::move(s.labels);
  fit.corpus = std::move(s.corpus);
  fit.fit_history = std::move(s.fit_history);
  fit.converged = s.converged;
  return fit;
}

}  // namespace merova
