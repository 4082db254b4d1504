/*
 * Checks a decoded HDP record's settings, then its arrays and trace against its topic count, and
 * separately moves a record out as the fit it holds.
 */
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
  // The bound is strict because resampling clamps both concentrations to [1e-3,
  // concentration_max], a range that would otherwise be a single point or empty.
  if (!(std::isfinite(o.concentration_max) && o.concentration_max > 1e-3))
    invalid_model_file(fmt("concentration_max {} is not finite and > 1e-3", o.concentration_max));
  const std::uint64_t k = s.num_topics;
  if (s.fitted) expect_positive_finite({{"fitted_alpha", s.alpha}, {"fitted_gamma", s.gamma}});
  check_estimates("HDP", s, k);
  check_sweep_order(s.trace, [](const HdpTracePoint& p) { return p.iteration; });
  // A fit of 0 sweeps records no trace point, so an empty trace has no K to compare.
  if (s.fitted && !s.trace.empty() && s.trace.back().num_topics != k)
    invalid_model_file(fmt("the last trace point has {} topics but num_topics is {}", s.trace.back().num_topics, k));
}

std::optional<HdpState> hdp_fit_of(HdpState&& s) {
  auto fit = held_topic_fit(std::move(s), s.num_topics);
  if (fit) expect_finite_count_estimates(*fit);
  return fit;
}

}  // namespace merova
