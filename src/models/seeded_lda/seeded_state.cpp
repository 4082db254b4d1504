#include "models/seeded_lda/seeded_state.hpp"

#include <cmath>
#include <limits>

#include "core/base/format.hpp"
#include "core/corpus/seed_patterns.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

void check_setting(bool ok, const char* name, double value) {
  if (!ok) invalid_model_file(fmt("{} {} is out of range", name, value));
}

}  // namespace

void validate_record(const SeededState& s) {
  const SeededSettings& o = s.settings;
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  check_setting(positive(o.alpha), "alpha", o.alpha);
  check_setting(positive(o.beta), "beta", o.beta);
  check_setting(std::isfinite(o.weight) && o.weight >= 0.0 && o.weight <= 1.0, "weight", o.weight);
  if (!seed_prior_from_name(o.seed_prior)) invalid_model_file(fmt("unknown seed_prior {}", quote_escaped(o.seed_prior)));
  if (o.seed_match != "fixed" && o.seed_match != "glob" && o.seed_match != "regex")
    invalid_model_file(fmt("unknown seed_match {}", quote_escaped(o.seed_match)));
  if (s.unknown_sampler_flags) invalid_model_file("both sampler flags are set");
  expect_length("seed_words", o.seed_words.size(), o.seed_names.size());
  const std::uint64_t seeded = o.seed_names.size();
  if (seeded == 0) invalid_model_file("no seeded topics");
  if (o.residual > std::numeric_limits<std::uint64_t>::max() - seeded || seeded + o.residual < 2)
    invalid_model_file(fmt("residual {} with {} seeded topics is not a valid topic count", o.residual, seeded));
  const std::uint64_t k = seeded + o.residual;
  expect_length("topic_names", s.topic_names.size(), k);
  expect_estimate_extents(k, s.corpus, s.topic_word, s.doc_topic, s.theta_draws);
}

SeededState seeded_fit_of(SeededState&& s) {
  check_held_matrix(s.topic_word);
  check_held_matrix(s.doc_topic);
  s.theta_draws = checked_array3_f32(std::move(s.theta_draws));
  expect_finite_estimates(s.topic_word, s.doc_topic, s.theta_draws);
  return std::move(s);
}

}  // namespace merova
