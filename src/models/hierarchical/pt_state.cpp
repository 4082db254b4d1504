#include "models/hierarchical/pt_state.hpp"


#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

void validate_record(const PtState& s) {
  const PtSettings& o = s.settings;
  if (o.num_topics < 2) invalid_model_file(fmt("num_topics is {} (at least 2)", o.num_topics));
  if (o.num_pseudo < 1) invalid_model_file("num_pseudo is 0 (at least 1)");
  expect_positive_finite({{"alpha", o.alpha}, {"beta", o.beta}, {"pseudo_doc_prior", o.pseudo_doc_prior}});
  check_estimates("PT", s.fitted, o.num_topics, s.held_topic_word ? &s.topic_word : nullptr,
                  s.held_doc_topic ? &s.doc_topic : nullptr, s.held_corpus ? &s.corpus : nullptr, s.topic_names);
  check_sweep_order(s.fit_history, [](const auto& p) { return p.first; });
}

std::optional<PtState> pt_fit_of(PtState&& s) {
  check_held_matrix(s.topic_word, s.held_topic_word);
  check_held_matrix(s.doc_topic, s.held_doc_topic);
  if (!s.fitted) return std::nullopt;
  if (s.topic_names.empty()) s.topic_names = default_topic_names(s.settings.num_topics);
  s.settings = settings_read_back(s.settings);
  return std::move(s);
}

}  // namespace merova
