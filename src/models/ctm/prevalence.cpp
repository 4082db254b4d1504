/*
 * Fits three regressions of per-document values on a design matrix. The elastic net walks a
 * falling path of penalties by coordinate descent and keeps the fit with the lowest AIC, while the
 * pooled estimator alternates between coefficients and precisions until the coefficients settle;
 * both treat each output column as a separate problem. The plain least squares solves its output
 * columns with one shared inverse. The pooled and least-squares fits reduce the documents to cross
 * products first and then work on P x P systems through the same inversion helper. No state
 * survives a call.
 */
#include "models/ctm/prevalence.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/base/error.hpp"
#include "core/numeric/linalg.hpp"

namespace merova {
namespace {

constexpr std::size_t kPathLength = 50;
// Bounds two loops: the coordinate sweeps at one penalty and the variational passes of one
// component. Either keeps its latest iterate when the bound is reached, without an error.
constexpr std::size_t kMaxPasses = 1000;
// Natural log of the largest finite double. Its negative stands in for log(rss / n) when the
// residual sum is zero, which keeps the AIC finite.
constexpr double kLogMaxDouble = 709.782712893384;

// Inverse of an SPD system through its Cholesky factor, retried once on a diagonally dominant
// copy; absent when that has no factor either.
std::optional<std::vector<double>> inverse_with_repair(const std::vector<double>& a, std::size_t n) {
  if (auto l = cholesky(a, n)) return cholesky_inverse(*l, n);
  // The repair edits a copy, so the caller's matrix stays as it was; the result is then the
  // inverse of the altered matrix, not of `a`.
  std::vector<double> copy = a;
  make_diagonally_dominant(copy, n);
  if (auto l = cholesky(copy, n)) return cholesky_inverse(*l, n);
  return std::nullopt;
}

// X'X over the first n rows, P x P, each entry summed in row order.
std::vector<double> gram(const Matrix& x, std::size_t n) {
  const std::size_t p = x.cols;
  // Both triangles are filled, since the pooled estimator reads the whole matrix for its quadratic
  // form and trace.
  std::vector<double> a(p * p, 0.0);
  for (std::size_t d = 0; d < n; ++d) {
    const double* row = x.data.data() + d * p;
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) a[i * p + j] += row[i] * row[j];
  }
  return a;
}

}  // namespace

Matrix fit_gamma_elastic_net(const Matrix& design, const Matrix& eta_mean, double gamma_enet) {
  ensure(design.rows == eta_mean.rows, "elastic net: design and eta means differ in rows");
  const std::size_t n = design.rows, p = design.cols, k1 = eta_mean.cols;
  Matrix gamma(p, k1, 0.0);
  if (p == 0) return gamma;
  // Covariate j below is design column j + 1 and coefficient b[j + 1]; slot 0 belongs to the
  // intercept.
  const std::size_t c = p - 1;
  const double nf = static_cast<double>(n);

  // Standardised covariate columns, column-major (c x n).
  std::vector<double> mean(c, 0.0), sd(c, 1.0), norm(c, 1.0), z(c * n, 0.0);
  for (std::size_t j = 0; j < c; ++j) {
    double s = 0.0;
    for (std::size_t d = 0; d < n; ++d) s += design(d, j + 1);
    mean[j] = s / nf;
    double var = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
      const double e = design(d, j + 1) - mean[j];
      var += e * e;
    }
    var = var / nf;
    // A column that hardly varies keeps scale 1, so it is centred but not blown up by a tiny
    // divisor. For ordinary columns norm[j] comes out as n up to rounding.
    sd[j] = var > 1e-12 ? std::sqrt(var) : 1.0;
    double sq = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
      const double v = (design(d, j + 1) - mean[j]) / sd[j];
      z[j * n + d] = v;
      sq += v * v;
    }
    norm[j] = sq < 1e-12 ? 1.0 : sq;
  }
  // lambda_max divides by alpha, so a share of 0 would make it infinite.
  const double alpha = gamma_enet < 1e-6 ? 1e-6 : gamma_enet;

  std::vector<double> r(n), b(p), best(p);
  for (std::size_t k = 0; k < k1; ++k) {
    double ysum = 0.0;
    for (std::size_t d = 0; d < n; ++d) ysum += eta_mean(d, k);
    const double ybar = ysum / nf;
    for (std::size_t d = 0; d < n; ++d) r[d] = eta_mean(d, k) - ybar;
    std::fill(best.begin(), best.end(), 0.0);
    best[0] = ybar;

    // The smallest penalty at which no covariate enters. With alpha 0.5, n 10 and a largest
    // |z_j'r| of 20, lambda_max is 4, and the threshold alpha * lambda is 2, just equal to that
    // covariate's q.
    double lambda_max = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
      double s = 0.0;
      for (std::size_t d = 0; d < n; ++d) s += z[j * n + d] * r[d];
      const double v = std::fabs(s) / (alpha * nf);
      if (v > lambda_max) lambda_max = v;
    }
    // Without covariates, or with none correlated with the response, the mean-only fit already in
    // `best` stands.
    if (c > 0 && lambda_max >= 1e-12) {
      // b and r are set once per component and carried from one penalty to the next as a warm
      // start. Along the whole path r is the response minus the fit of b, so a change to b must be
      // applied to r as well.
      std::fill(b.begin(), b.end(), 0.0);
      b[0] = ybar;
      double best_aic = std::numeric_limits<double>::infinity();
      const double log_hi = std::log(lambda_max), log_lo = std::log(1e-4 * lambda_max);
      for (std::size_t step = 0; step < kPathLength; ++step) {
        const double frac = static_cast<double>(step) / static_cast<double>(kPathLength - 1);
        // Evenly spaced in log: step 0 gives lambda_max, step 49 gives 1e-4 lambda_max, and each
        // penalty is about 0.83 times the one before.
        const double lambda = std::exp((1.0 - frac) * log_hi + frac * log_lo);
        const double threshold = alpha * lambda;
        for (std::size_t pass = 0; pass < kMaxPasses; ++pass) {
          double rs = 0.0;
          for (std::size_t d = 0; d < n; ++d) rs += r[d];
          const double delta = rs / nf;
          double largest = 0.0;
          if (std::fabs(delta) > 1e-14) {
            b[0] += delta;
            for (std::size_t d = 0; d < n; ++d) r[d] -= delta;
            largest = std::fabs(delta);
          }
          for (std::size_t j = 0; j < c; ++j) {
            const double* zj = z.data() + j * n;
            const double bj = b[j + 1];
            double s = 0.0;
            // Adding bj * zj back to r gives the residual without covariate j, so q is its
            // least-squares coefficient with the others held fixed.
            for (std::size_t d = 0; d < n; ++d) s += (bj * zj[d] + r[d]) * zj[d];
            const double q = s / norm[j];
            const double denom = lambda * (1.0 - alpha) * nf / norm[j] + 1.0;
            double u = 0.0;
            // Soft threshold, then ridge shrinkage: with threshold 0.2 and denom 1.25, q = 0.7
            // gives 0.4, while q = -0.1 lies inside the band and gives exactly 0.
            if (q > threshold)
              u = (q - threshold) / denom;
            else if (q < -threshold)
              u = (q + threshold) / denom;
            const double change = u - bj;
            if (std::fabs(change) > 1e-14) {
              b[j + 1] = u;
              for (std::size_t d = 0; d < n; ++d) r[d] -= zj[d] * change;
              if (std::fabs(change) > largest) largest = std::fabs(change);
            }
          }
          if (largest < 1e-7) break;
        }
        double rss = 0.0;
        for (std::size_t d = 0; d < n; ++d) rss += r[d] * r[d];
        std::size_t df = 0;
        for (std::size_t j = 1; j < p; ++j)
          if (std::fabs(b[j]) > 1e-10) ++df;
        const double aic = rss > 0.0 ? 2.0 * static_cast<double>(df) + nf * std::log(rss / nf)
                                     : 2.0 * static_cast<double>(df) - kLogMaxDouble * nf;
        if (aic < best_aic) {  // ties keep the larger penalty; NaN never wins
          best_aic = aic;
          best = b;
        }
      }
    }
    // Back to the covariates' own units. A standardised coefficient of 0.6 with sd 2 and mean 5
    // becomes 0.3 and takes 1.5 off the intercept.
    double intercept = best[0];
    for (std::size_t j = 0; j < c; ++j) {
      const double g = best[j + 1] / sd[j];
      gamma(j + 1, k) = g;
      intercept -= g * mean[j];
    }
    gamma(0, k) = intercept;
  }
  return gamma;
}

Matrix update_gamma_pooled(const Matrix& design, const Matrix& eta_mean) {
  ensure(design.rows == eta_mean.rows, "pooled prevalence: design and eta means differ in rows");
  const std::size_t n = design.rows, p = design.cols, k1 = eta_mean.cols;
  Matrix gamma(p, k1, 0.0);
  if (p == 0) return gamma;
  const std::vector<double> a0 = gram(design, n);
  const double a_shape = (static_cast<double>(n) + 1.0) / 2.0;
  const double pf = static_cast<double>(p);

  std::vector<double> xy(p), m(p), m_new(p);
  std::vector<double> a(p * p);
  for (std::size_t k = 0; k < k1; ++k) {
    // Together with X'X, xy and yy hold all that the passes below need from the documents, so the
    // cost of a pass does not grow with n.
    std::fill(xy.begin(), xy.end(), 0.0);
    double yy = 0.0;
    for (std::size_t d = 0; d < n; ++d) {
      const double y = eta_mean(d, k);
      const double* row = design.data.data() + d * p;
      for (std::size_t j = 0; j < p; ++j) xy[j] += row[j] * y;
      yy += y * y;
    }
    std::fill(m.begin(), m.end(), 0.0);
    double tau = 1.0, a_c = pf, rate = 1.0;
    double distance = std::numeric_limits<double>::infinity();
    std::size_t passes = 1;
    while (distance > 1e-4) {
      for (std::size_t e = 0; e < p * p; ++e) a[e] = tau * a0[e];
      // Starts at 1 to leave the intercept unshrunk.
      for (std::size_t j = 1; j < p; ++j) a[j * p + j] += a_c;
      const auto s = inverse_with_repair(a, p);
      if (!s) throw InternalError("VB prevalence covariance not invertible after repair");
      for (std::size_t i = 0; i < p; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < p; ++j) v += (*s)[i * p + j] * xy[j];
        m_new[i] = tau * v;
      }
      double mxy = 0.0, quad = 0.0, trace = 0.0;
      for (std::size_t i = 0; i < p; ++i) mxy += m_new[i] * xy[i];
      for (std::size_t i = 0; i < p; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < p; ++j) v += a0[i * p + j] * m_new[j];
        quad += m_new[i] * v;
      }
      for (std::size_t e = 0; e < p * p; ++e) trace += a0[e] * (*s)[e];
      // Expected residual sum under the current posterior: the residual sum at m_new plus tr(X'X
      // S) for the coefficients' uncertainty. Summing the elementwise product gives that trace
      // because both matrices are symmetric.
      const double expected_rss = yy - 2.0 * mxy + quad + trace;
      distance = 0.0;
      for (std::size_t j = 0; j < p; ++j) distance += std::fabs(m_new[j] - m[j]);
      m = m_new;
      if (++passes > kMaxPasses) break;
      // tau uses the previous rate, and rate then uses the new tau. With n = 9, rate = 1 and
      // expected_rss = 8, tau is 5 / (1 + 4) = 1 and rate becomes 0.5.
      tau = a_shape / (rate + expected_rss / 2.0);
      rate = 1.0 / (tau + 1.0);
      double spread = 0.0;
      for (std::size_t j = 1; j < p; ++j) spread += m[j] * m[j] + (*s)[j * p + j];
      // One precision is shared by the covariate coefficients, and the right-hand side reads its
      // old value: p = 3, a_c = 3 and spread = 0.5 give 3 / (1 + 0.5) = 2.
      a_c = pf / (4.0 / (a_c + 1.0) + spread);
    }
    for (std::size_t j = 0; j < p; ++j) gamma(j, k) = m[j];
  }
  return gamma;
}

Matrix regress_eta_on_covariates(const Matrix& design, const Matrix& responses) {
  const std::size_t n = std::min(design.rows, responses.rows), p = design.cols, w = responses.cols;
  std::vector<double> a = gram(design, n);
  Matrix b(p, w, 0.0);
  for (std::size_t d = 0; d < n; ++d) {
    const double* x = design.data.data() + d * p;
    const double* y = responses.data.data() + d * w;
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < w; ++j) b(i, j) += x[i] * y[j];
  }
  // Lets collinear columns, or fewer rows than columns, still have an inverse. The intercept gets
  // the same tiny ridge here, unlike in the pooled fit.
  for (std::size_t j = 0; j < p; ++j) a[j * p + j] += 1e-6;
  const auto s = inverse_with_repair(a, p);
  if (!s) throw InternalError("covariate regression: X'X not invertible after repair");
  Matrix out(p, w, 0.0);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < w; ++j) {
      double v = 0.0;
      for (std::size_t l = 0; l < p; ++l) v += (*s)[i * p + l] * b(l, j);
      out(i, j) = v;
    }
  return out;
}

}  // namespace merova
