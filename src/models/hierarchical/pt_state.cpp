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
  check_estimates("PT", s.fitted, o.num_topics, s.topic_word, s.doc_topic, s.corpus, s.topic_names);
  check_sweep_order(s.fit_history, [](const auto& p) { return p.first; });
}

PtState pt_state_of(const PtSettings& settings, const PtFit& fit) {
  PtState s;
  s.settings = settings;
  s.fitted = true;
  s.topic_word = array2_to_saved(fit.topic_word);
  s.doc_topic = array2_to_saved(fit.doc_topic);
  s.corpus = fit.corpus;
  s.topic_names = fit.topic_names;
  s.fit_history = fit.fit_history;
  s.converged = fit.converged;
  return s;
}

std::optional<PtFit> pt_fit_of(PtState&& s) {
  std::optional<Matrix> topic_word = array2_from_saved(std::move(s.topic_word));
  std::optional<Matrix> doc_topic = array2_from_saved(std::move(s.doc_topic));
  if (!s.fitted) return std::nullopt;
  PtFit fit;
  fit.topic_word = std::move(*topic_word);
  fit.doc_topic = std::move(*doc_topic);
  fit.corpus = std::move(*s.corpus);
  fit.topic_names = s.topic_names.empty() ? default_topic_names(s.settings.num_topics) : std::move(s.topic_names);
  fit.fit_history = std::move(s.fit_history);
  fit.converged = s.converged;
  return fit;
}

}  // namespace merova
