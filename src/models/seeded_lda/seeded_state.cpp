/*
 * Checks a decoded record against its own settings, then turns it into a fit. validate_record has
 * to run first, because seeded_fit_of looks at the arrays without comparing them to K, V or D.
 */
#include "models/seeded_lda/seeded_state.hpp"

#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const SeededState& s) {
  const SeededSettings& o = s.settings;
  stored_settings_check([&] {
    checked_seeded_settings(o, s.unknown_sampler_flags ? "" : gibbs_sampler_name(o.sampler), SettingsFrom::File);
  });
  const std::uint64_t k = o.num_topics();
  expect_length("topic_names", s.topic_names.size(), k);
  expect_estimate_extents(k, s.corpus, s.topic_word, s.doc_topic, s.theta_draws);
}

SeededState seeded_fit_of(SeededState&& s) {
  check_held_matrix(s.topic_word);
  check_held_matrix(s.doc_topic);
  s.theta_draws = checked_array3_f32(std::move(s.theta_draws));
  // Scans the values last, once each array has passed its own check.
  expect_finite_estimates(s.topic_word, s.doc_topic, s.theta_draws);
  return std::move(s);
}

}  // namespace merova
