/*
 * Fits a penalised Poisson regression for a falling sequence of penalties and keeps the
 * coefficients with the best AIC. For each penalty the outer loop replaces the likelihood by a
 * weighted least-squares problem at the current fit, and the inner loop solves that by coordinate
 * descent. beta and the linear predictor xb carry over between penalties and must always change
 * together.
 */
#include "models/sts/poisson_lasso.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/error.hpp"

namespace merova {

namespace {

// Keeps exp of the result between about 1e-13 and 1e13, so means neither overflow nor reach zero.
double clamp30(double e) { return std::min(30.0, std::max(-30.0, e)); }

}  // namespace

std::vector<double> sts_poisson_lasso_path(const Matrix& x, std::span<const double> y,
                                           std::span<const double> offset, std::size_t nlambda,
                                           double lambda_min_ratio, PollBudget& polls) {
  const std::size_t n = x.rows, p = x.cols;
  if (n == 0 || p == 0) return {};
  ensure(y.size() >= n && offset.size() >= n, "Poisson lasso: responses or offsets shorter than the design");
  // The non-zero entries of every column, rows ascending: the coordinate updates visit only those.
  std::vector<std::vector<std::size_t>> nz_rows(p);
  std::uint64_t pass_work = p;  // one pass touches every non-zero entry once
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j)
      if (x(i, j) != 0.0) nz_rows[j].push_back(i), ++pass_work;

  // The largest absolute gradient at beta = 0 is the penalty at which coefficients begin to leave
  // zero: gradients 4 and -7 give 7.
  double lambda_max = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    double g = 0.0;
    for (std::size_t i : nz_rows[j]) g += x(i, j) * (y[i] - std::exp(clamp30(offset[i])));
    lambda_max = std::max(lambda_max, std::fabs(g));
  }
  std::vector<double> best(p, 0.0);
  if (!(lambda_max > 0.0)) return best;

  std::vector<double> beta(p, 0.0), xb(n, 0.0), w(n), z(n);
  double best_aic = std::numeric_limits<double>::infinity();
  // The minimum of 2 avoids dividing by zero for a single penalty. With nlambda 5 and ratio 0.01
  // the factors are 1, 0.316, 0.1, 0.032 and 0.01.
  const double span = static_cast<double>(std::max<std::size_t>(nlambda, 2) - 1);
  for (std::size_t m = 0; m < nlambda; ++m) {
    const double lambda = lambda_max * std::pow(lambda_min_ratio, static_cast<double>(m) / span);
    for (int outer = 0; outer < 25; ++outer) {
      polls.spend(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double mu = std::exp(clamp30(offset[i] + xb[i]));
        w[i] = std::max(mu, 1e-6);
        // Working response without the offset: xb 0.1, y 5 and mu 2 give 0.1 + 3 / 2 = 1.6.
        z[i] = xb[i] + (y[i] - mu) / w[i];
      }
      double outer_step = 0.0;
      for (int pass = 0; pass < 50; ++pass) {
        polls.spend(pass_work);
        double pass_step = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
          double a = 0.0, b = 0.0;
          for (std::size_t i : nz_rows[j]) {
            const double xij = x(i, j);
            a += w[i] * xij * xij;
            // Adds back the coordinate's own contribution, so b measures the residual left by the
            // other coefficients.
            b += w[i] * xij * (xij * beta[j] + z[i] - xb[i]);
          }
          // A column with no weighted entries cannot be updated, as the step below divides by a.
          if (a < 1e-12) continue;
          // Soft threshold: with lambda 2 and a 1.5, b = 5 gives 3 / 1.5 = 2, while b = 1 gives
          // exactly 0.
          const double soft = b > lambda ? b - lambda : (b < -lambda ? b + lambda : 0.0);
          const double next = soft / a;
          if (next != beta[j]) {
            const double delta = next - beta[j];
            for (std::size_t i : nz_rows[j]) xb[i] += x(i, j) * delta;
            beta[j] = next;
            pass_step = std::max(pass_step, std::fabs(delta));
          }
        }
        // Leaves before outer_step is raised, so a problem that is already solved ends the outer
        // loop as well.
        if (pass_step < 1e-7) break;
        outer_step = std::max(outer_step, pass_step);
      }
      if (outer_step < 1e-6) break;
    }
    double dev = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = std::exp(clamp30(offset[i] + xb[i]));
      // Half the Poisson deviance; a row with y = 0 contributes just mu, which avoids log(0).
      dev += (y[i] > 0.0 ? y[i] * std::log(y[i] / mu) : 0.0) - (y[i] - mu);
    }
    std::size_t df = 0;
    for (double b : beta) df += b != 0.0 ? 1 : 0;
    const double aic = 2.0 * dev + 2.0 * static_cast<double>(df);
    // On a tie the earlier penalty on the path wins.
    if (aic < best_aic) {
      best_aic = aic;
      best = beta;
    }
  }
  return best;
}

}  // namespace merova
