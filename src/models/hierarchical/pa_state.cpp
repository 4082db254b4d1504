/*
 * Checks a decoded PA record and turns it into a usable fit. validate_record rejects settings,
 * dimensions and sweep orders that do not fit together; pa_fit_of checks the stored values, fills
 * in default topic names and hands the same record back by move.
 */
#include "models/hierarchical/pa_state.hpp"


#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

void validate_record(const PaState& s) {
  const PaSettings& o = s.settings;
  if (o.num_super < 1) invalid_model_file("num_super is 0 (at least 1)");
  if (o.num_topics < 2) invalid_model_file(fmt("num_sub is {} (at least 2)", o.num_topics));
  expect_positive_finite({{"alpha", o.alpha}, {"beta", o.beta}});
  check_estimates("PA", s, o.num_topics);
  if (s.fitted && !s.held(s.super_sub)) invalid_model_file("a fitted PA has no super_sub");
  if (s.held(s.super_sub)) expect_saved_dims("super_sub", s.super_sub, o.num_super, o.num_topics);
  // Without a held corpus there is no document count to compare with, so the rows are matched
  // against themselves and only the column count is tested.
  if (s.doc_super)
    expect_saved_dims("doc_super", *s.doc_super, s.held(s.corpus) ? s.corpus.num_docs() : s.doc_super->rows,
                      o.num_super);
  check_sweep_order(s.fit_history, [](const auto& p) { return p.first; });
}

std::optional<PaState> pa_fit_of(PaState&& s) {
  check_held_matrix(s.topic_word, s.held(s.topic_word));
  check_held_matrix(s.doc_topic, s.held(s.doc_topic));
  check_held_matrix(s.super_sub, s.held(s.super_sub));
  check_held_matrix(s.doc_super);
  // The held-array checks above also run for unfitted records; the finiteness checks below do not.
  if (!s.fitted) return std::nullopt;
  expect_finite_count_estimates(s);
  expect_finite("super_sub", s.super_sub);
  if (s.doc_super) expect_finite("doc_super", *s.doc_super);
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.settings.num_topics);
  s.settings = settings_read_back(s.settings);
  return std::move(s);
}

}  // namespace merova
