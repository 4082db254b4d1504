#include "models/hierarchical/hdp_state.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

void validate_record(const HdpState& s) {
  const HdpSettings& o = s.settings;
  expect_positive_finite({{"alpha", o.alpha}, {"gamma", o.gamma}, {"beta", o.beta}});
  if (!(std::isfinite(o.concentration_max) && o.concentration_max > 1e-3))
    invalid_model_file(fmt("concentration_max {} is not finite and > 1e-3", o.concentration_max));
  const std::uint64_t k = s.num_topics;
  if (s.fitted) expect_positive_finite({{"fitted_alpha", s.fitted_alpha}, {"fitted_gamma", s.fitted_gamma}});
  check_estimates("HDP", s.fitted, k, s.topic_word, s.doc_topic, s.corpus, s.topic_names);
  check_sweep_order(s.trace, [](const HdpTracePoint& p) { return p.iteration; });
  if (s.fitted && !s.trace.empty() && s.trace.back().num_topics != k)
    invalid_model_file(fmt("the last trace point has {} topics but num_topics is {}", s.trace.back().num_topics, k));
}

HdpState hdp_state_of(const HdpSettings& settings, const HdpFit& fit) {
  HdpState s;
  s.settings = settings;
  s.fitted = true;
  s.num_topics = fit.num_topics;
  s.fitted_alpha = fit.alpha;
  s.fitted_gamma = fit.gamma;
  s.topic_word = array2_to_saved(fit.topic_word);
  s.doc_topic = array2_to_saved(fit.doc_topic);
  s.corpus = fit.corpus;
  s.trace = fit.trace;
  s.topic_names = fit.topic_names;
  return s;
}

std::optional<HdpFit> hdp_fit_of(HdpState&& s) {
  std::optional<Matrix> topic_word = array2_from_saved(std::move(s.topic_word));
  std::optional<Matrix> doc_topic = array2_from_saved(std::move(s.doc_topic));
  if (!s.fitted) return std::nullopt;
  HdpFit fit;
  fit.num_topics = s.num_topics;
  fit.alpha = s.fitted_alpha;
  fit.gamma = s.fitted_gamma;
  fit.topic_word = std::move(*topic_word);
  fit.doc_topic = std::move(*doc_topic);
  fit.corpus = std::move(*s.corpus);
  fit.trace = std::move(s.trace);
  fit.topic_names = s.topic_names.empty() ? default_topic_names(s.num_topics) : std::move(s.topic_names);
  return fit;
}

}  // namespace merova
