// Limited-memory BFGS with a halving backtracking line search, keeping the last `history`
// correction pairs (7 unless a model states otherwise). The objective is a template parameter,
// bound statically at each use:
//     double objective(std::span<const double> x, std::span<double> gradient)
// returns f(x) and writes the gradient (length n). It is evaluated once at the start and once
// per trial step, never otherwise, and must be free of shared mutable state when calls run
// in parallel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/numeric/vector_ops.hpp"

namespace merova {

struct LbfgsResult {
  std::vector<double> x;
  bool converged = false;
};

namespace lbfgs_detail {


inline constexpr double kSufficientDecrease = 1e-4;
inline constexpr double kStepFactor = 0.5;
inline constexpr double kSmallestStep = 1e-12;
inline constexpr double kCurvature = 1e-10;

}  // namespace lbfgs_detail

// Correction pairs kept when the caller does not choose.
inline constexpr std::size_t kLbfgsHistory = 7;

// Buffers of one minimisation, kept by a caller that runs many (one per thread), so a run
// allocates nothing once they have grown to the problem's size.
struct LbfgsScratch {
  std::vector<double> g, d, q, xt, gt;
  std::vector<double> hist_s, hist_y;  // `history` rows of n, the ring of correction pairs
  std::vector<double> hist_rho, alpha;
};

// Minimises from `x` for at most `max_iterations` iterations. Stops converged when the gradient
// norm falls below `tolerance` or a step changes f by less than tolerance x (|f| + 1) (never on
// the first step when `cap_first_step`, which also caps that step's length at 1). `history`
// (at least 1) is the number of correction pairs the two-loop recursion uses. The result's x is
// the buffer `x` came in.
template <class Objective>
LbfgsResult lbfgs_minimize(Objective&& objective, std::vector<double> x, std::size_t max_iterations,
                           double tolerance, bool cap_first_step, std::size_t history, LbfgsScratch& scratch) {
  using namespace lbfgs_detail;
  ensure(history >= 1, "L-BFGS keeps at least one correction pair");
  const std::size_t n = x.size();
  std::vector<double>& g = scratch.g;
  std::vector<double>& d = scratch.d;
  std::vector<double>& q = scratch.q;
  std::vector<double>& xt = scratch.xt;
  std::vector<double>& gt = scratch.gt;
  for (std::vector<double>* v : {&g, &d, &q, &xt, &gt}) v->resize(n);
  double f = objective(std::span<const double>(x), std::span<double>(g));

  // Correction pairs in a ring, oldest at `head`; slot c is row c of hist_s and hist_y.
  scratch.hist_s.resize(history * n);
  scratch.hist_y.resize(history * n);
  scratch.hist_rho.assign(history, 0.0);
  scratch.alpha.assign(history, 0.0);
  const auto s_of = [&](std::size_t slot) { return scratch.hist_s.data() + slot * n; };
  const auto y_of = [&](std::size_t slot) { return scratch.hist_y.data() + slot * n; };
  const auto dot_n = [n](const double* a, const double* b) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
  };
  std::vector<double>& hist_rho = scratch.hist_rho;
  std::vector<double>& alpha = scratch.alpha;
  std::size_t head = 0, count = 0;
  // Ends at `from` (x or xt), handing back the caller's buffer.
  const auto finish = [&](std::vector<double>& from, bool converged) {
    if (&from != &x) std::copy(from.begin(), from.end(), x.begin());
    return LbfgsResult{std::move(x), converged};
  };

  for (std::size_t k = 0;; ++k) {
    if (k >= max_iterations) return finish(x, false);
    if (n == 0) return finish(x, true);
    if (std::sqrt(dot(g, g)) < tolerance) return finish(x, true);

    // Two-loop recursion.
    q = g;
    for (std::size_t c = count; c-- > 0;) {
      const std::size_t slot = (head + c) % history;
      alpha[c] = hist_rho[slot] * dot_n(s_of(slot), q.data());
      const double* ys = y_of(slot);
      for (std::size_t i = 0; i < n; ++i) q[i] -= alpha[c] * ys[i];
    }
    double gamma = 1.0;
    if (count > 0) {
      const std::size_t newest = (head + count - 1) % history;
      const double yy = dot_n(y_of(newest), y_of(newest));
      if (yy > 0.0) gamma = dot_n(s_of(newest), y_of(newest)) / yy;
    }
    for (std::size_t i = 0; i < n; ++i) q[i] *= gamma;  // q now holds r
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t slot = (head + c) % history;
      const double beta = hist_rho[slot] * dot_n(y_of(slot), q.data());
      const double* ss = s_of(slot);
      for (std::size_t i = 0; i < n; ++i) q[i] += (alpha[c] - beta) * ss[i];
    }
    for (std::size_t i = 0; i < n; ++i) d[i] = -q[i];
    double gd = dot(g, d);
    if (gd >= 0.0) {  // not a descent direction (a NaN product does not trigger this)
      for (std::size_t i = 0; i < n; ++i) d[i] = -g[i];
      gd = dot(g, d);
    }

    const bool capped = cap_first_step && k == 0;
    double a = 1.0;
    if (capped) a = std::fmin(1.0, 1.0 / std::sqrt(dot(g, g)));

    double ft;
    for (;;) {
      for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + a * d[i];
      ft = objective(std::span<const double>(xt), std::span<double>(gt));
      if (!std::isfinite(ft)) {
        if (a < kSmallestStep) return finish(x, false);
        a *= kStepFactor;
        continue;
      }
      if (ft <= f + kSufficientDecrease * a * gd || a < kSmallestStep) break;
      a *= kStepFactor;
    }

    // History update; pairs with too little curvature are not stored.
    double sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) sy += (xt[i] - x[i]) * (gt[i] - g[i]);
    if (sy > kCurvature) {
      std::size_t slot;
      if (count == history) {
        slot = head;
        head = (head + 1) % history;
      } else {
        slot = (head + count) % history;
        ++count;
      }
      double* ss = s_of(slot);
      double* ys = y_of(slot);
      for (std::size_t i = 0; i < n; ++i) {
        ss[i] = xt[i] - x[i];
        ys[i] = gt[i] - g[i];
      }
      hist_rho[slot] = 1.0 / sy;
    }

    if (!capped && std::fabs(f - ft) < tolerance * (std::fabs(f) + 1.0)) return finish(xt, true);
    // x takes xt's values (not its buffer, which stays the scratch's).
    std::copy(xt.begin(), xt.end(), x.begin());
    std::swap(g, gt);
    f = ft;
  }
}

// The same with buffers of its own.
template <class Objective>
LbfgsResult lbfgs_minimize(Objective&& objective, std::vector<double> x, std::size_t max_iterations,
                           double tolerance, bool cap_first_step, std::size_t history = kLbfgsHistory) {
  LbfgsScratch scratch;
  return lbfgs_minimize(objective, std::move(x), max_iterations, tolerance, cap_first_step, history, scratch);
}

}  // namespace merova
