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
  check_estimates("PA", s.fitted, o.num_topics, s.topic_word, s.doc_topic, s.corpus, s.topic_names);
  if (s.fitted && !s.super_sub) invalid_model_file("a fitted PA has no super_sub");
  if (s.super_sub) expect_saved_dims("super_sub", *s.super_sub, o.num_super, o.num_topics);
  if (s.doc_super)
    expect_saved_dims("doc_super", *s.doc_super, s.corpus ? s.corpus->num_docs() : s.doc_super->rows, o.num_super);
  check_sweep_order(s.fit_history, [](const auto& p) { return p.first; });
}

PaState pa_state_of(const PaSettings& settings, const PaFit& fit) {
  PaState s;
  s.settings = settings;
  s.fitted = true;
  s.topic_word = array2_to_saved(fit.topic_word);
  s.doc_topic = array2_to_saved(fit.doc_topic);
  s.super_sub = array2_to_saved(fit.super_sub);
  if (fit.doc_super) s.doc_super = array2_to_saved(*fit.doc_super);
  s.corpus = fit.corpus;
  s.topic_names = fit.topic_names;
  s.fit_history = fit.fit_history;
  s.converged = fit.converged;
  return s;
}

std::optional<PaFit> pa_fit_of(PaState&& s) {
  std::optional<Matrix> topic_word = array2_from_saved(std::move(s.topic_word));
  std::optional<Matrix> doc_topic = array2_from_saved(std::move(s.doc_topic));
  std::optional<Matrix> super_sub = array2_from_saved(std::move(s.super_sub));
  std::optional<Matrix> doc_super = array2_from_saved(std::move(s.doc_super));
  if (!s.fitted) return std::nullopt;
  PaFit fit;
  fit.topic_word = std::move(*topic_word);
  fit.doc_topic = std::move(*doc_topic);
  fit.super_sub = std::move(*super_sub);
  fit.doc_super = std::move(doc_super);
  fit.corpus = std::move(*s.corpus);
  fit.topic_names = s.topic_names.empty() ? default_topic_names(s.settings.num_topics) : std::move(s.topic_names);
  fit.fit_history = std::move(s.fit_history);
  fit.converged = s.converged;
  return fit;
}

}  // namespace merova
