// The reply-tree field: a scalar Gaussian process on a reply forest, fitted per eta coordinate
// with the coordinates as replicates. A root's value is N(level, p0); a reply's value given its
// parent's x is N(a x + (1 - a) level, sigma2); each document observes its value with noise.
// The exact marginal likelihood comes from one upward pass of information-form messages, and
// (a, sigma2, p0) are fitted by Nelder-Mead in (logit a, ln sigma2, ln p0).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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

// ln p summed over every column. The forest is cut into fixed runs of whole threads that go to a
// team of `num_threads` and are added in run order: the value does not depend on the team.
double tree_field_log_likelihood(const ReplyTreeLayout& layout, const TreeFieldData& data,
                                 const TreeFieldParams& params, int num_threads = 0);

// A Nelder-Mead simplex of N + 1 vertices with their values. The fit's is three-dimensional
// (logit a, ln sigma2, ln p0); the profile of kappa's is two-dimensional (ln sigma2, ln p0).
template <std::size_t N>
struct SimplexOf {
  std::array<std::array<double, N>, N + 1> x;
  std::array<double, N + 1> f;
};
using SimplexPoint = std::array<double, 3>;
using Simplex = SimplexOf<3>;

// c + t (c - worst).
template <std::size_t N>
std::array<double, N> simplex_trial_point(const std::array<double, N>& centroid, const std::array<double, N>& worst,
                                          double t) {
  std::array<double, N> out;
  for (std::size_t j = 0; j < N; ++j) out[j] = centroid[j] + t * (centroid[j] - worst[j]);
  return out;
}
// Every vertex but the first moved halfway towards the first, then re-evaluated.
template <std::size_t N, class Objective>
void shrink_simplex(SimplexOf<N>& s, Objective&& objective) {
  for (std::size_t i = 1; i <= N; ++i) {
    for (std::size_t j = 0; j < N; ++j) s.x[i][j] = s.x[0][j] + 0.5 * (s.x[i][j] - s.x[0][j]);
    s.f[i] = objective(s.x[i]);
  }
}

// Up to `max_iterations` Nelder-Mead iterations on an evaluated simplex, `poll()` first in each:
// a stable insertion sort by value (a vertex moves left only past strictly greater values), the
// stop when |f_worst - f_best| < 1e-9, the centroid of all but the worst, then reflection (1),
// expansion (2), outside contraction (0.5), inside contraction (-0.5) or a shrink.
template <std::size_t N, class Objective, class Poll>
void run_nelder_mead(SimplexOf<N>& s, Objective&& objective, int max_iterations, Poll&& poll) {
  for (int iter = 0; iter < max_iterations; ++iter) {
    poll();
    for (std::size_t i = 1; i <= N; ++i)
      for (std::size_t j = i; j > 0 && s.f[j - 1] > s.f[j]; --j) {
        std::swap(s.f[j - 1], s.f[j]);
        std::swap(s.x[j - 1], s.x[j]);
      }
    if (std::fabs(s.f[N] - s.f[0]) < 1e-9) break;
    std::array<double, N> c{};
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j) c[j] += s.x[i][j];
    for (std::size_t j = 0; j < N; ++j) c[j] /= static_cast<double>(N);
    const auto xr = simplex_trial_point(c, s.x[N], 1.0);
    const double fr = objective(xr);
    if (fr < s.f[0]) {
      const auto xe = simplex_trial_point(c, s.x[N], 2.0);
      const double fe = objective(xe);
      if (fe < fr) {
        s.x[N] = xe;
        s.f[N] = fe;
      } else {
        s.x[N] = xr;
        s.f[N] = fr;
      }
    } else if (fr < s.f[N - 1]) {
      s.x[N] = xr;
      s.f[N] = fr;
    } else if (fr < s.f[N]) {
      const auto xc = simplex_trial_point(c, s.x[N], 0.5);
      const double fc = objective(xc);
      if (fc <= fr) {
        s.x[N] = xc;
        s.f[N] = fc;
      } else {
        shrink_simplex(s, objective);
      }
    } else {
      const auto xcc = simplex_trial_point(c, s.x[N], -0.5);
      const double fcc = objective(xcc);
      if (fcc < s.f[N]) {
        s.x[N] = xcc;
        s.f[N] = fcc;
      } else {
        shrink_simplex(s, objective);
      }
    }
  }
}

// (a, sigma2, p0) maximising the likelihood from `start` (level fixed at 0). Polls `progress`
// once per simplex iteration.
TreeFieldFit fit_tree_field(const TreeFieldData& data, const TreeFieldParams& start, Progress& progress,
                            int num_threads = 0);

// One point of kappa's profile likelihood: the largest likelihood over (sigma2, p0) with `a`
// held fixed, by a two-dimensional Nelder-Mead in (ln sigma2, ln p0) of up to 200 iterations from
// (ln sigma2_0, ln p0_0) (each floored at 1e-6), the columns evaluated in order on the calling
// thread. Returns (a, profile log-likelihood).
std::pair<double, double> profile_kappa_grid_job(double a, const ReplyTreeLayout& layout, const TreeFieldData& data,
                                                 double sigma2_0, double p0_0);

}  // namespace merova
