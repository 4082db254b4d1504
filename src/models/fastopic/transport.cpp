/*
 * Computes squared-distance costs, solves the entropic transport problem over them and carries a
 * gradient of the plan back to the cost. sinkhorn_log records its potentials in the TransportPlan,
 * and fastopic_grad replays that history from the last iteration to the first, so it needs the
 * plan exactly as the solver returned it. Inside the parallel loops a body writes only to entries
 * of its own row or column.
 */
#include "models/fastopic/transport.hpp"

#include <cmath>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/softmax.hpp"

namespace merova {

Matrix pairwise_sq_dist(const Matrix& a, const Matrix& b, std::int64_t num_threads) {
  PollBudget idle = PollBudget::idle();
  return pairwise_sq_dist(a, b, num_threads, idle);
}

Matrix pairwise_sq_dist(const Matrix& a, const Matrix& b, std::int64_t num_threads, PollBudget& polls) {
  Matrix out(a.rows, b.rows);
  const std::size_t width = a.cols < b.cols ? a.cols : b.cols;
  // The factors are cast before multiplying, so the work estimate cannot wrap as an integer
  // product could.
  const double work = static_cast<double>(a.rows) * static_cast<double>(b.rows) * static_cast<double>(width);
  parallel_for_polled(
      a.rows, polls,
      [&](std::size_t i, int, PollBudget& budget) {
        // The extra 1 makes a row cost something even when there are no columns or no rows in b.
        budget.spend(b.rows * width + 1);
        const double* x = a.data.data() + i * a.cols;
        for (std::size_t j = 0; j < b.rows; ++j) {
          const double* y = b.data.data() + j * b.cols;
          double s = 0.0;
          for (std::size_t t = 0; t < width; ++t) {
            const double d = x[t] - y[t];
            s += d * d;
          }
          out(i, j) = s;
        }
      },
      threads_for_work(num_threads, work));
  return out;
}

namespace {

// The transpose of a rows x cols buffer, so that column loops read contiguous memory.
std::vector<double> transposed(const std::vector<double>& m, std::size_t rows, std::size_t cols) {
  std::vector<double> t(m.size());
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) t[j * rows + i] = m[i * cols + j];
  return t;
}

}  // namespace

TransportPlan sinkhorn_log(std::span<const double> cost, std::size_t rows, std::size_t cols,
                           std::span<const double> log_row_marginal, std::span<const double> log_col_marginal,
                           double alpha, std::uint64_t max_iters, double tol, std::int64_t num_threads) {
  ensure(cost.size() == rows * cols && log_row_marginal.size() == rows && log_col_marginal.size() == cols,
         "sinkhorn_log: input lengths disagree with the plan's shape");
  TransportPlan p;
  p.rows = rows;
  p.cols = cols;
  p.alpha = alpha;
  p.log_kernel.resize(cost.size());
  for (std::size_t k = 0; k < cost.size(); ++k) p.log_kernel[k] = -alpha * cost[k];
  // The column update walks whole columns, so it reads this second copy, where column j is the run
  // starting at j * rows.
  const std::vector<double> kernel_t = transposed(p.log_kernel, rows, cols);
  const double* lk = p.log_kernel.data();
  const double* lkt = kernel_t.data();
  std::vector<double> f(rows, 0.0), g(cols, 0.0), col_err(cols);
  // Storing the zero start makes row_potential(t) the f that iteration t's column update read,
  // which the reverse pass depends on.
  p.row_potentials = f;
  const std::int64_t threads = threads_for_work(num_threads, static_cast<double>(rows) * static_cast<double>(cols));
  // With a 2 x 2 zero cost and marginals of 1/2, g becomes log(1/2) - log 2 = -log 4, then f
  // becomes log(1/2) - log(1/2) = 0, and each plan entry is 1/4.
  for (std::uint64_t it = 0; it < max_iters; ++it) {
    parallel_for(
        cols,
        [&](std::size_t j) {
          const double* kj = lkt + j * rows;
          g[j] = log_col_marginal[j] - log_sum_exp_of(rows, [&](std::size_t i) { return kj[i] + f[i]; });
        },
        threads);
    parallel_for(
        rows,
        [&](std::size_t i) {
          const double* ki = lk + i * cols;
          f[i] = log_row_marginal[i] - log_sum_exp_of(cols, [&](std::size_t j) { return ki[j] + g[j]; });
        },
        threads);
    p.col_potentials.insert(p.col_potentials.end(), g.begin(), g.end());
    p.row_potentials.insert(p.row_potentials.end(), f.begin(), f.end());
    // A tol of 0 skips the error test, so exactly max_iters iterations run.
    if (!(tol > 0.0)) continue;
    parallel_for(
        cols,
        [&](std::size_t j) {
          const double* kj = lkt + j * rows;
          double s = 0.0;
          // Only column sums are tested: the row update ran last, so the row sums already match
          // their marginal up to rounding.
          for (std::size_t i = 0; i < rows; ++i) s += std::exp(f[i] + kj[i] + g[j]);
          col_err[j] = std::fabs(s - std::exp(log_col_marginal[j]));
        },
        threads);
    double err = 0.0;
    // The errors are added serially, so rounding, and with it the iteration that stops the loop,
    // does not vary with the thread count.
    for (double e : col_err) err += e;
    if (err < tol) break;
  }
  p.plan.resize(cost.size());
  parallel_for(
      rows,
      [&](std::size_t i) {
        for (std::size_t j = 0; j < cols; ++j) p.plan[i * cols + j] = std::exp(f[i] + lk[i * cols + j] + g[j]);
      },
      threads);
  return p;
}

// gf, gg and gk hold the loss gradient with respect to the current row potential, column potential
// and log kernel; gb collects the one for the log column marginal. Each half-step is undone by
// moving the gradient of its output onto its inputs.
TransportPlanGrad fastopic_grad(const TransportPlan& plan, std::span<const double> grad_plan,
                                std::int64_t num_threads) {
  const std::size_t rows = plan.rows, cols = plan.cols;
  ensure(grad_plan.size() == rows * cols && plan.plan.size() == rows * cols, "fastopic_grad: shape mismatch");
  const double* lk = plan.log_kernel.data();
  std::vector<double> gf(rows, 0.0), gg(cols, 0.0), gk(rows * cols, 0.0), gb(cols, 0.0);
  // Each product once, then every sum taken by the thread that owns its entry, in the order of
  // the serial loop (rows for Gf, columns for Gg).
  std::vector<double> terms(rows * cols);
  const std::int64_t threads = threads_for_work(num_threads, static_cast<double>(rows) * static_cast<double>(cols));
  const auto add_into_rows = [&](std::vector<double>& acc, double sign) {
    parallel_for(
        rows,
        [&](std::size_t i) {
          for (std::size_t j = 0; j < cols; ++j) acc[i] += sign * terms[i * cols + j];
        },
        threads);
  };
  const auto add_into_cols = [&](std::vector<double>& acc, double sign) {
    parallel_for(
        cols,
        [&](std::size_t j) {
          for (std::size_t i = 0; i < rows; ++i) acc[j] += sign * terms[i * cols + j];
        },
        threads);
  };
  // P is the exponential of f + K + g, so its derivative in each of the three is P itself, and one
  // product P * dL/dP seeds them all.
  for (std::size_t k = 0; k < rows * cols; ++k) {
    terms[k] = plan.plan[k] * grad_plan[k];
    gk[k] += terms[k];
  }
  add_into_rows(gf, 1.0);
  add_into_cols(gg, 1.0);
  for (std::size_t t = plan.iterations(); t-- > 0;) {
    // Row half-step of iteration t: f(i) = a(i) - LSE_j(K(i, j) + g_t(j)).
    const std::span<const double> g = plan.col_potential(t);
    parallel_for(
        rows,
        [&](std::size_t i) {
          const double* ki = lk + i * cols;
          const double lse = log_sum_exp_of(cols, [&](std::size_t j) { return ki[j] + g[j]; });
          for (std::size_t j = 0; j < cols; ++j) {
            // The derivative of a log-sum-exp is a softmax: row i's weights over j sum to 1 and
            // share out gf[i], with a minus sign because the log-sum-exp is subtracted.
            const double a = std::exp(ki[j] + g[j] - lse) * gf[i];
            terms[i * cols + j] = a;
            gk[i * cols + j] -= a;
          }
          // This f was produced by the row half-step, so its gradient is now used up; the column
          // half-step below refills gf for the f of the iteration before.
          gf[i] = 0.0;
        },
        threads);
    // Must finish before the column half-step, which needs the complete gg and overwrites terms.
    add_into_cols(gg, -1.0);
    // Column half-step: g(j) = b(j) - LSE_i(K(i, j) + f_t(i)), f_t as it stood before iteration t.
    const std::span<const double> f = plan.row_potential(t);
    parallel_for(
        cols,
        [&](std::size_t j) {
          const double lse = log_sum_exp_of(rows, [&](std::size_t i) { return lk[i * cols + j] + f[i]; });
          // The log marginal is added afresh in each column update, so its gradient sums gg over
          // the iterations.
          gb[j] += gg[j];
          for (std::size_t i = 0; i < rows; ++i) {
            const double b = std::exp(lk[i * cols + j] + f[i] - lse) * gg[j];
            terms[i * cols + j] = b;
            gk[i * cols + j] -= b;
          }
          gg[j] = 0.0;
        },
        threads);
    add_into_rows(gf, -1.0);
  }
  TransportPlanGrad out;
  out.grad_cost.resize(rows * cols);
  // The kernel is -alpha * cost, so the chain rule turns the kernel gradient into the cost
  // gradient by that factor.
  for (std::size_t k = 0; k < rows * cols; ++k) out.grad_cost[k] = -plan.alpha * gk[k];
  out.grad_log_col_marginal = std::move(gb);
  return out;
}

}  // namespace merova
