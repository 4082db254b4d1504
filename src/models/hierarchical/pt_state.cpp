/*
 * Rejects a decoded model record whose settings or stored estimates do not fit together, and turns
 * an accepted one into a usable fit.
 */
#include "models/hierarchical/pt_state.hpp"


#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/hierarchical/hierarchical_records.hpp"

namespace merova {

void validate_record(const PtState& s) {
  const PtSettings& o = s.settings;
  // Checked first because check_estimates below is given this count.
  if (o.num_topics < 2) invalid_model_file(fmt("num_topics is {} (at least 2)", o.num_topics));
  if (o.num_pseudo < 1) invalid_model_file("num_pseudo is 0 (at least 1)");
  expect_positive_finite({{"alpha", o.alpha}, {"beta", o.beta}, {"pseudo_doc_prior", o.pseudo_doc_prior}});
  check_estimates("PT", s, o.num_topics);
  check_sweep_order(s.fit_history, [](const auto& p) { return p.first; });
}

std::optional<PtState> pt_fit_of(PtState&& s) {
  s.settings = settings_read_back(s.settings);
  // The topic count is a plain integer, so moving the record leaves it readable.
  auto fit = held_topic_fit(std::move(s), s.settings.num_topics);
  if (fit) expect_finite_count_estimates(*fit);
  return fit;
}

}  // namespace merova
