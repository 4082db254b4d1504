// One topic of the dynamic topic model: for every word, a Gaussian random walk of its
// log-weight over T time slices (step variance chi = chain_variance), seen through T variational
// pseudo-observations per word (variance sigma2 = obs_variance). A variational Kalman filter and
// smoother turn the observations into posterior means and variances; slice t's word
// distribution is the softmax of the means at t. The M-step of a topic (fit_word_chain)
// re-optimises every word's observations against the E-step's expected counts by L-BFGS.
//
// The (T+1)-wide matrices hold the state before the first slice in column 0; slice t uses
// column t+1. After init_word_chain and fit_word_chain the means, variances, slice normalisers
// and expected log-probabilities all follow from the observations.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

struct WordChain {
  Matrix observations;       // V x T variational pseudo-observations
  Matrix mean;               // V x (T+1) smoothed posterior means
  Matrix filtered_mean;      // V x (T+1) forward means
  Matrix variance;           // V x (T+1) smoothed posterior variances
  Matrix filtered_variance;  // V x (T+1) forward variances
  std::vector<double> slice_normalizer;  // T: sum over words of exp(mean + variance / 2)
  Matrix expected_log_prob;  // V x T: mean[w][t+1] - ln slice_normalizer[t]
  std::size_t vocab_size = 0;
  std::size_t num_times = 0;
  double chain_variance = 0.0;
  double obs_variance = 0.0;
};

// A new chain from one column of V initial word weights (counts or probabilities): the weights
// normalised, smoothed by 1/V, renormalised and logged become every slice's observations. A
// column whose sum is not > 0 counts as uniform.
WordChain init_word_chain(std::span<const double> column, std::size_t num_times, double chain_variance,
                          double obs_variance);

// Filter and smoother of word w's variances (they do not depend on the observations).
void smooth_word_variance(WordChain& c, std::size_t w);
// Filter and smoother of word w's means from its observations.
void smooth_word_mean(WordChain& c, std::size_t w);
void update_slice_normalizers(WordChain& c);
void update_expected_log_prob(WordChain& c);

// The chain's bound for counts (V x T) with slice totals; first re-smooths every word's means
// and the slice normalisers. The entropy term multiplies by chi (0.5 chi sum(v0 - vT)).
double chain_bound(WordChain& c, const Matrix& counts, std::span<const double> totals);

// T x (T+1): row s is the derivative of word w's smoothed mean path with respect to its
// observation s; both passes weight with the smoothed variances.
Matrix word_mean_derivative(const WordChain& c, std::size_t w);

// What one word's observation objective reads, none of it written.
struct WordObjectiveContext {
  std::span<const double> filtered_variance;  // T+1
  std::span<const double> variance;           // T+1
  std::span<const double> counts;             // T
  std::span<const double> totals;             // T
  std::span<const double> normalizers;        // T, frozen for the pass
  const Matrix* derivative;                   // T x (T+1)
  double chain_variance = 0.0;
  double obs_variance = 0.0;
};

// Working rows of one objective evaluation, reused across evaluations.
struct WordObjectiveScratch {
  std::vector<double> filtered, path, rate, step;
};

// The negated bound of one word as a function of its observations x (T values); its gradient
// is written to `gradient` (T values).
double word_observation_objective(std::span<const double> x, std::span<double> gradient,
                                  const WordObjectiveContext& ctx, WordObjectiveScratch& scratch);

// One pass over the words (normalisers frozen at the pass's start): each word's observations
// re-optimised by L-BFGS (5 pairs, 50 iterations, tolerance 1e-3) against its counts, or
// against zeros when their norm is below 2; then the normalisers refreshed.
void update_observations(WordChain& c, const Matrix& counts, std::span<const double> totals);

// The M-step of one topic for its V x T expected counts: at most two observation passes,
// stopping after the first when the bound moves by a relative 1e-6. Returns the last bound.
double fit_word_chain(WordChain& c, const Matrix& counts);

// For each slice of [first, last) and each topic in order, the softmax over words of the
// chain's means at that slice: (last - first) x K x V.
Array3 topic_word_per_slice(std::span<const WordChain> chains, std::size_t first, std::size_t last);

}  // namespace merova
