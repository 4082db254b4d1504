/*
 * Checks the stored deviation blocks against each other alone: V comes from m, K and G from the
 * row counts of kappa_topic and kappa_cov.
 */
#include "models/ctm/content_kappa.hpp"

#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const ContentKappa& c) {
  const std::size_t v = c.m.size();
  expect_cols("content kappa_topic", c.kappa_topic, v);
  expect_cols("content kappa_cov", c.kappa_cov, v);
  expect_cols("content kappa_interaction", c.kappa_interaction, v);
  expect_rows("content kappa_interaction", c.kappa_interaction,
              static_cast<std::uint64_t>(c.kappa_topic.rows) * c.kappa_cov.rows);
}

}  // namespace merova
