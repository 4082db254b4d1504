// The reply-tree field: a scalar Gaussian process on a reply forest, fitted per eta coordinate
// with the coordinates as replicates. A root's value is N(level, p0); a reply's value given its
// parent's x is N(a x + (1 - a) level, sigma2); each document observes its value with noise.
// The exact marginal likelihood comes from one upward pass of information-form messages, and
// (a, sigma2, p0) are fitted by Nelder-Mead in (logit a, ln sigma2, ln p0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/progress.hpp"

namespace merova {

struct TreeFieldParams {
  double a = 0.7;       // persistence, in (0, 1)
  double sigma2 = 1.0;  // per-edge step variance
  double level = 0.0;   // reversion level (every caller passes 0: columns are anchor-centred)
  double p0 = 1.0;      // root variance
};

struct TreeFieldFit {
  double a = 0.0, sigma2 = 0.0, level = 0.0, p0 = 0.0;
  double log_likelihood = 0.0;
  std::uint64_t evaluations = 0;  // likelihood evaluations the fit made
};

// The observations (borrowed): `columns` holds K-1 columns of D values, `noise` D variances.
struct TreeFieldData {
  std::span<const std::int64_t> parents;
  std::span<const std::vector<double>> columns;
  std::span<const double> noise;
};

struct ReplyTreeLayout {
  std::vector<std::vector<std::uint64_t>> children;  // ascending per document
  std::vector<std::uint64_t> post_order;             // every reply before its parent
};

ReplyTreeLayout build_reply_tree(std::span<const std::int64_t> parents);

// ln p of every column, summed in column order; the columns run on a team of `num_threads`.
double tree_field_log_likelihood(const ReplyTreeLayout& layout, const TreeFieldData& data,
                                 const TreeFieldParams& params, int num_threads = 0);

// The simplex of the fit: four vertices in (logit a, ln sigma2, ln p0) with their values.
using SimplexPoint = std::array<double, 3>;
struct Simplex {
  std::array<SimplexPoint, 4> x;
  std::array<double, 4> f;
};

// c + t (c - worst).
SimplexPoint simplex_trial_point(const SimplexPoint& centroid, const SimplexPoint& worst, double t);
// Every vertex but the first moved halfway towards the first, then re-evaluated.
template <class Objective>
void shrink_simplex(Simplex& s, Objective&& objective) {
  for (std::size_t i = 1; i < 4; ++i) {
    for (std::size_t j = 0; j < 3; ++j) s.x[i][j] = s.x[0][j] + 0.5 * (s.x[i][j] - s.x[0][j]);
    s.f[i] = objective(s.x[i]);
  }
}

// (a, sigma2, p0) maximising the likelihood from `start` (level fixed at 0). Polls `progress`
// once per simplex iteration.
TreeFieldFit fit_tree_field(const TreeFieldData& data, const TreeFieldParams& start, Progress& progress,
                            int num_threads = 0);

}  // namespace merova
