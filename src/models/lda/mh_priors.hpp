// Priors re-estimated on the packed count state, copied back into a Metropolis-Hastings
// sampler state (WarpLDA, LightLDA): alpha and its alias table, beta and beta_sum.
#pragma once

#include "core/base/error.hpp"
#include "models/lda/alias.hpp"
#include "models/lda/topic_model.hpp"

namespace merova {

template <class Sampler>
void copy_priors_to_sampler(Sampler& s, const TopicModel& m) {
  ensure(m.alpha.size() == s.alpha.size(), "re-estimated alpha has K values");
  s.alpha = m.alpha;
  s.alpha_sum = 0.0;
  for (double a : s.alpha) s.alpha_sum += a;
  s.beta = m.beta;
  s.beta_sum = static_cast<double>(s.num_words) * s.beta;
  s.alpha_alias = build_alias_table(s.alpha);
}

}  // namespace merova
