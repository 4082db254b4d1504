/*
 * Takes a decoded LabeledLDA record to a usable fit in two steps. validate_record tests settings,
 * labels and array extents without changing the record; labeled_fit_of then takes the record over,
 * fills in missing topic names and checks the arrays' contents.
 */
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
  // Tested before the lengths, since with K = 0 an empty label list would match K.
  if (k < 1) invalid_model_file("num_topics is 0");
  expect_length("labels", s.labels.size(), k);
  // Holds views into s.labels, which outlives it.
  std::unordered_set<std::string_view> seen;
  for (const std::string& l : s.labels)
    if (!seen.insert(l).second) invalid_model_file(fmt("labels lists {} twice", quote_escaped(l)));
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
  expect_estimate_extents(k, s.corpus, s.topic_word, s.doc_topic, s.theta_draws);
}

LabeledState labeled_fit_of(LabeledState&& s) {
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.num_topics);
  check_held_matrix(s.topic_word);
  check_held_matrix(s.doc_topic);
  s.theta_draws = checked_array3_f32(std::move(s.theta_draws));
  expect_finite_estimates(s.topic_word, s.doc_topic, s.theta_draws);
  return std::move(s);
}

}  // namespace merova
