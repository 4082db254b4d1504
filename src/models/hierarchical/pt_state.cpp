#include "models/hierarchical/pt_state.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

PtSettings checked_pt_settings(PtSettings s, SettingsFrom from) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  s.num_threads = std::max<std::uint64_t>(s.num_threads, 1);
  if (s.num_topics < 2)
    refuse_setting(from, "num_topics must be >= 2", fmt("num_topics is {} (at least 2)", s.num_topics));
  if (s.num_pseudo < 1) refuse_setting(from, at_least_one_message("num_pseudo", 0), "num_pseudo is 0 (at least 1)");
  for (const auto& [name, value] : {std::pair{"alpha", s.alpha}, std::pair{"beta", s.beta}})
    if (!positive(value)) refuse_setting(from, "alpha and beta must be > 0", not_positive_finite(name, value));
  if (!positive(s.pseudo_doc_prior))
    refuse_setting(from, "pseudo_doc_prior must be > 0", not_positive_finite("pseudo_doc_prior", s.pseudo_doc_prior));
  return s;
}

void validate_record(const PtState& s) {
  const PtSettings& o = s.settings;
  stored_settings_check([&] { checked_pt_settings(o, SettingsFrom::File); });
  check_estimates("PT", s, o.num_topics);
  check_sweep_order(s.fit_history, [](const auto& p) { return p.first; });
}

std::optional<PtState> pt_fit_of(PtState&& s) {
  s.settings = settings_read_back(s.settings);
  auto fit = held_topic_fit(std::move(s), s.settings.num_topics);
  if (fit) expect_finite_count_estimates(*fit);
  return fit;
}

}  // namespace merova
