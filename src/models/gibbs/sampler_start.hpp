// The priors an LDA sampler state (CVB0's, WarpLDA's) starts from.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/error.hpp"

namespace merova {

// s.alpha = the K values of `alpha` and s.alpha_sum their sum in index order; s.num_topics = K,
// s.num_words = V, s.beta = beta and s.beta_sum = V beta. `what` is the internal error raised
// unless K >= 1 and alpha holds K values.
template <class State>
void start_sampler_priors(State& s, std::uint64_t num_words, std::uint64_t k, std::span<const double> alpha,
                          double beta, const char* what) {
  ensure(k >= 1 && alpha.size() == k, what);
  s.alpha.assign(alpha.begin(), alpha.end());
  s.alpha_sum = 0.0;
  for (double a : s.alpha) s.alpha_sum += a;
  s.num_topics = k;
  s.num_words = num_words;
  s.beta = beta;
  s.beta_sum = static_cast<double>(num_words) * beta;
}

}  // namespace merova
