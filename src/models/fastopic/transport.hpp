// Entropic transport plans between two sets of embedding rows: the squared-distance cost, a
// log-domain Sinkhorn solver that keeps every iteration's potentials, and the exact reverse
// pass through those iterations (cost and log column marginal gradients).
//
// Every loop is split so that each row's or column's log-sum-exp (and each accumulated
// gradient entry) is computed wholly on one thread in the serial loop's order, so the results
// have the same bits on any team size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

// Entry (i, j) = sum over t < min(a.cols, b.cols) of (a(i, t) - b(j, t))^2, as direct
// differences (the |a|^2 + |b|^2 - 2ab form cancels for nearby points). No columns give 0.
Matrix pairwise_sq_dist(const Matrix& a, const Matrix& b, std::int64_t num_threads = 0);
// The same, the rows of `a` spending their work on `polls` (parallel_for_polled).
Matrix pairwise_sq_dist(const Matrix& a, const Matrix& b, std::int64_t num_threads, PollBudget& polls);

struct TransportPlan {
  std::vector<double> plan;        // rows x cols, P(i, j) = exp(f(i) + log_kernel(i, j) + g(j))
  std::vector<double> log_kernel;  // rows x cols, -alpha x cost
  // The row potential before the first iteration (zeros), then after each of the T iterations:
  // (T + 1) x rows values, grown as the iterations run.
  std::vector<double> row_potentials;
  std::vector<double> col_potentials;  // T x cols: the column potential after each iteration
  std::size_t rows = 0;
  std::size_t cols = 0;
  double alpha = 0.0;

  std::size_t iterations() const { return cols == 0 ? 0 : col_potentials.size() / cols; }
  std::span<const double> row_potential(std::size_t t) const { return {row_potentials.data() + t * rows, rows}; }
  std::span<const double> col_potential(std::size_t t) const { return {col_potentials.data() + t * cols, cols}; }
};

struct TransportPlanGrad {
  std::vector<double> grad_cost;              // rows x cols
  std::vector<double> grad_log_col_marginal;  // cols
};

// Log-domain Sinkhorn on cost (rows x cols) with the log marginals given: per iteration the
// column update, then the row update with the new g; with tol > 0 it stops after the first
// iteration whose L1 column error (summed in column order) is below tol. At most max_iters
// iterations; the histories grow with the iterations that run, nothing is sized from the cap.
TransportPlan sinkhorn_log(std::span<const double> cost, std::size_t rows, std::size_t cols,
                           std::span<const double> log_row_marginal, std::span<const double> log_col_marginal,
                           double alpha, std::uint64_t max_iters, double tol, std::int64_t num_threads = 0);

// The reverse pass of sinkhorn_log for dL/dP = grad_plan (rows x cols): dL/dcost and dL/d(log
// column marginal); the row marginal is held fixed and the stopping test is not differentiated.
TransportPlanGrad fastopic_grad(const TransportPlan& plan, std::span<const double> grad_plan,
                                std::int64_t num_threads = 0);

}  // namespace merova
