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
  stored_settings_check([&] { checked_hdp_settings(o, SettingsFrom::File); });
  const std::uint64_t k = s.num_topics;
  if (s.fitted) expect_positive_finite({{"fitted_alpha", s.alpha}, {"fitted_gamma", s.gamma}});
  check_estimates("HDP", s, k);
  check_sweep_order(s.trace, [](const HdpTracePoint& p) { return p.iteration; });
  if (s.fitted && !s.trace.empty() && s.trace.back().num_topics != k)
    invalid_model_file(fmt("the last trace point has {} topics but num_topics is {}", s.trace.back().num_topics, k));
}

std::optional<HdpState> hdp_fit_of(HdpState&& s) {
  auto fit = held_topic_fit(std::move(s), s.num_topics);
  if (fit) expect_finite_count_estimates(*fit);
  return fit;
}

}  // namespace merova
