/*
 * Turns topic weights and design rows into per-document Dirichlet prior rows, and evaluates,
 * maximises and inverts the curvature of the log posterior of those weights. The matrix functions
 * check shapes, then walk the documents in order: nonzero_columns lists the design columns that
 * matter and doc_exponentials fills one row of e_dk and answers A_d. evaluate serves the objective
 * both with and without its gradient, and the optimiser feeds it trial points with the signs
 * flipped. The standard errors need a finite objective before the curvature is built. No state
 * outlives a call; the scratch vectors are local and reused from document to document.
 */
#include "models/dmr/covariate_prior.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/lbfgs.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/special.hpp"

namespace merova {

double dmr_digamma(double x) {
  if (!(x >= 0.0)) return std::nan("");
  double r = 0.0;
  // Each step uses psi(x) = psi(x + 1) - 1/x. From 4.5 the loop passes 5.5 and stops at 6.5 with r
  // = -(1/4.5 + 1/5.5). At x = 0 the first step divides by zero, so the result is minus infinity.
  while (x < 6.0) {
    r -= 1.0 / x;
    x += 1.0;
  }
  const double x2 = x * x, x4 = x2 * x2, x6 = x4 * x2;
  return r + (std::log(x) - 1.0 / (2.0 * x) - (1.0 / (12.0 * x2) - 1.0 / (120.0 * x4) + 1.0 / (252.0 * x6)));
}

double dmr_trigamma(double x) {
  // The negated comparison also catches NaN, which would otherwise slip past a plain x < 0 test.
  if (!(x >= 0.0)) return std::nan("");
  double r = 0.0;
  // Here psi1(x) = psi1(x + 1) + 1/x^2, so the terms are added: 5 gives r = 1/25 and the series
  // runs at 6.
  while (x < 6.0) {
    r += 1.0 / (x * x);
    x += 1.0;
  }
  const double x2 = x * x, x3 = x2 * x, x5 = x3 * x2, x7 = x5 * x2, x9 = x7 * x2;
  return r + (1.0 / x + 1.0 / (2.0 * x2) + 1.0 / (6.0 * x3) - 1.0 / (30.0 * x5) + 1.0 / (42.0 * x7) -
              1.0 / (30.0 * x9));
}

namespace {

// k and p are the rows and columns of lambda, not the widths of the counts or the design, which
// may be larger.
struct Shape {
  std::size_t k, p, d;
};

// Pass needs_full_rows when the prior mean and all P design columns will be read. The prior rows
// do without both; the curvature reads no mean and checks the design width itself.
Shape check_shapes(const Matrix& lambda, const Matrix& design, const DmrPrior& prior, const Matrix* counts,
                   bool needs_full_rows) {
  const Shape s{lambda.rows, lambda.cols, design.rows};
  ensure(lambda.data.size() == s.k * s.p && design.data.size() == design.rows * design.cols,
         "covariate prior: matrices hold their stated shapes");
  if (needs_full_rows) {
    ensure(design.cols >= s.p, "covariate prior: design rows hold P columns");
    ensure(prior.mean.size() >= s.p, "covariate prior: the prior mean holds P values");
  }
  if (counts) ensure(counts->rows == s.d && counts->cols >= s.k, "covariate prior: one count row of K per document");
  if (prior.offset)
    ensure(prior.offset->rows == s.d && prior.offset->cols >= s.k, "covariate prior: one offset row of K per document");
  return s;
}

// The design columns of row d that are not zero (one-hot designs make most of them zero).
void nonzero_columns(const Matrix& design, std::size_t d, std::size_t p, std::vector<std::uint32_t>& out) {
  out.clear();
  // The stride is the design's own width, so a design wider than p is still read at the right row.
  const double* x = design.data.data() + d * design.cols;
  for (std::size_t f = 0; f < p; ++f)
    if (x[f] != 0.0) out.push_back(static_cast<std::uint32_t>(f));
}

// e_dk for every k of document d, the clamped exponentials; answers A_d = sum_k (e_dk + epsilon).
// `cols` lists the non-zero design columns below min(P, design width).
double doc_exponentials(const Matrix& lambda, const Matrix& design, const DmrPrior& prior, std::size_t d,
                        std::span<const std::uint32_t> cols, double* e) {
  const double* x = design.data.data() + d * design.cols;
  const double* o = prior.offset ? prior.offset->data.data() + d * prior.offset->cols : nullptr;
  double a_sum = 0.0;
  for (std::size_t k = 0; k < lambda.rows; ++k) {
    const double* l = lambda.data.data() + k * lambda.cols;
    double eta = 0.0;
    for (std::uint32_t f : cols) eta += l[f] * x[f];
    if (o) eta += o[k];
    // With a NaN eta both comparisons are false and each call returns its first argument, so NaN
    // passes through instead of turning into a bound. The clamp keeps exp finite (about 1.4e217 at
    // most) and above zero, so alpha is positive even when epsilon is 0.
    e[k] = std::exp(std::min(std::max(eta, -kDmrExponentClamp), kDmrExponentClamp));
    // e keeps the bare exponential because that is the derivative of alpha in eta; epsilon enters
    // the sum alone. Two topics with eta 0 and epsilon 0.1 give e = (1, 1) and A_d = 2.2.
    a_sum += e[k] + prior.epsilon;
  }
  return a_sum;
}

// Reads the first k entries, since a count row may be wider. A NaN entry makes the sum NaN, which
// fails the callers' test against 0, so the document is not skipped.
double row_sum(const Matrix& m, std::size_t d, std::size_t k) {
  const double* n = m.data.data() + d * m.cols;
  double s = 0.0;
  for (std::size_t t = 0; t < k; ++t) s += n[t];
  return s;
}

// Runs once per evaluation, after the documents. A weight of 3 with mean 0 and variance 2 takes
// 9/4 = 2.25 from the value and 1.5 from its gradient entry.
void subtract_gaussian_prior(const Matrix& lambda, const DmrPrior& prior, double& value, Matrix* gradient) {
  for (std::size_t k = 0; k < lambda.rows; ++k)
    for (std::size_t f = 0; f < lambda.cols; ++f) {
      const double diff = lambda(k, f) - prior.mean[f];
      if (gradient) (*gradient)(k, f) -= diff / prior.variance;
      value -= diff * diff / (2.0 * prior.variance);
    }
}

// The objective with or without its gradient.
double evaluate(const Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior,
                Matrix* gradient) {
  const Shape s = check_shapes(lambda, design, prior, &counts, true);
  std::vector<double> e(s.k);
  std::vector<std::uint32_t> cols;
  if (gradient) *gradient = Matrix(s.k, s.p);
  double value = 0.0;
  for (std::size_t d = 0; d < s.d; ++d) {
    const double n_d = row_sum(counts, d, s.k);
    if (n_d == 0.0) continue;  // an empty document adds exactly 0 to the value and the gradient
    nonzero_columns(design, d, s.p, cols);
    const double a_d = doc_exponentials(lambda, design, prior, d, cols, e.data());
    value += ln_gamma_stirling10(a_d) - ln_gamma_stirling10(n_d + a_d);
    const double* n = counts.data.data() + d * counts.cols;
    const double* x = design.data.data() + d * design.cols;
    // Common to all topics of the document, because each alpha feeds A_d; the value-only mode
    // skips these two digammas.
    const double doc_term = gradient ? dmr_digamma(a_d) - dmr_digamma(n_d + a_d) : 0.0;
    for (std::size_t k = 0; k < s.k; ++k) {
      if (n[k] == 0.0) {
        // psi(n + alpha) - psi(alpha) and the log-gamma difference vanish.
        if (gradient) {
          double* g = gradient->data.data() + k * s.p;
          for (std::uint32_t f : cols) g[f] += x[f] * e[k] * doc_term;
        }
        continue;
      }
      const double alpha = e[k] + prior.epsilon;
      if (gradient) {
        const double g_dk = doc_term + (dmr_digamma(n[k] + alpha) - dmr_digamma(alpha));
        double* g = gradient->data.data() + k * s.p;
        // Chain rule: alpha moves with eta at rate e[k], and eta moves with lambda_kf at rate
        // x[f], so the zero columns have nothing to add.
        for (std::uint32_t f : cols) g[f] += x[f] * e[k] * g_dk;
      }
      // Kept outside the gradient branch so that both modes add the same terms in the same order
      // and agree to the last bit.
      value += ln_gamma_stirling10(n[k] + alpha) - ln_gamma_stirling10(alpha);
    }
  }
  subtract_gaussian_prior(lambda, prior, value, gradient);
  return value;
}

}  // namespace

void dmr_doc_alpha_into(const Matrix& lambda, const Matrix& design, const DmrPrior& prior, Matrix& out) {
  const Shape s = check_shapes(lambda, design, prior, nullptr, false);
  // A design narrower than lambda uses the leading weights alone; a one-column design reads just
  // the first weight of each topic.
  const std::size_t p = std::min(s.p, design.cols);
  out.rows = s.d;
  out.cols = s.k;
  // `out` must not be one of the inputs: it is resized and overwritten while they are still being
  // read.
  out.data.resize(checked_size("num_topics", {s.d, s.k}));
  std::vector<std::uint32_t> cols;
  for (std::size_t d = 0; d < s.d; ++d) {
    nonzero_columns(design, d, p, cols);
    double* row = out.data.data() + d * s.k;
    doc_exponentials(lambda, design, prior, d, cols, row);
    for (std::size_t k = 0; k < s.k; ++k) row[k] += prior.epsilon;
  }
}

Matrix dmr_doc_alpha(const Matrix& lambda, const Matrix& design, const DmrPrior& prior) {
  Matrix out;
  dmr_doc_alpha_into(lambda, design, prior, out);
  return out;
}

DmrObjective dmr_objective(const Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior) {
  DmrObjective out;
  out.value = evaluate(lambda, design, counts, prior, &out.gradient);
  return out;
}

double dmr_objective_value(const Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior) {
  return evaluate(lambda, design, counts, prior, nullptr);
}

bool optimize_dmr_lambda(Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior,
                         std::uint64_t max_iterations, bool cap_first_step) {
  // Checked up front so that a shape error surfaces before the minimiser starts; evaluate repeats
  // the check at each trial point.
  check_shapes(lambda, design, prior, &counts, true);
  Matrix point(lambda.rows, lambda.cols);
  Matrix gradient;
  // The minimiser sees -L over lambda flattened topic-major (the row-major data itself).
  auto objective = [&](std::span<const double> x, std::span<double> g) {
    std::copy(x.begin(), x.end(), point.data.begin());
    const double value = evaluate(point, design, counts, prior, &gradient);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = -gradient.data[i];
    return -value;
  };
  LbfgsResult r = lbfgs_minimize(objective, lambda.data, static_cast<std::size_t>(max_iterations), 1e-5,
                                 cap_first_step);
  lambda.data = std::move(r.x);
  return r.converged;
}

std::vector<double> dmr_lambda_hessian(const Matrix& lambda, const Matrix& design, const Matrix& counts,
                                       const DmrPrior& prior) {
  const Shape s = check_shapes(lambda, design, prior, &counts, false);
  ensure(design.cols >= s.p, "covariate prior: design rows hold P columns");
  ensure(dmr_hessian_fits(s.k, s.p), "covariate prior: the information matrix is within its size limit");
  const std::size_t n = s.k * s.p;
  std::vector<double> info(n * n, 0.0);
  std::vector<double> e(s.k), g(s.k), h(s.k * s.k);
  std::vector<std::uint32_t> cols;
  for (std::size_t d = 0; d < s.d; ++d) {
    const double n_d = row_sum(counts, d, s.k);
    if (n_d == 0.0) continue;  // every h_kl of an empty document is 0
    nonzero_columns(design, d, s.p, cols);
    const double a_d = doc_exponentials(lambda, design, prior, d, cols, e.data());
    const double* cnt = counts.data.data() + d * counts.cols;
    const double* x = design.data.data() + d * design.cols;
    const double doc_term = dmr_digamma(a_d) - dmr_digamma(n_d + a_d);
    const double doc_curv = dmr_trigamma(a_d) - dmr_trigamma(n_d + a_d);
    for (std::size_t k = 0; k < s.k; ++k) {
      const double alpha = e[k] + prior.epsilon;
      // g[k] is the bracket of the gradient without its e[k] factor, which the diagonal term below
      // multiplies in.
      g[k] = cnt[k] == 0.0 ? doc_term : doc_term + (dmr_digamma(cnt[k] + alpha) - dmr_digamma(alpha));
    }
    for (std::size_t k = 0; k < s.k; ++k)
      for (std::size_t l = 0; l < s.k; ++l) {
        // Different topics interact through A_d alone, so an off-diagonal entry has just this
        // term.
        double v = -e[k] * e[l] * doc_curv;
        if (k == l) {
          const double alpha = e[k] + prior.epsilon;
          const double own = cnt[k] == 0.0 ? 0.0 : dmr_trigamma(cnt[k] + alpha) - dmr_trigamma(alpha);
          v -= e[k] * (g[k] + e[k] * own);
        }
        h[k * s.k + l] = v;
      }
    for (std::size_t k = 0; k < s.k; ++k)
      for (std::size_t l = 0; l < s.k; ++l) {
        const double hkl = h[k * s.k + l];
        if (hkl == 0.0) continue;
        for (std::uint32_t f : cols) {
          // Points at row (k, f), at the start of topic l's block of columns. With K = 2 and P =
          // 3, k = 1, f = 2 and l = 1 give row 5 from column 3.
          double* row = info.data() + (k * s.p + f) * n + l * s.p;
          const double xf = x[f];
          for (std::uint32_t gc : cols) row[gc] += xf * x[gc] * hkl;
        }
      }
  }
  // The Gaussian prior adds to the diagonal alone. A column that is zero in all counted documents
  // keeps just this entry, so its inverse is the prior variance.
  for (std::size_t i = 0; i < n; ++i) info[i * n + i] += 1.0 / prior.variance;
  std::optional<std::vector<double>> inverse = spd_inverse(info, n);
  if (!inverse) return std::vector<double>(n * n, std::nan(""));
  return std::move(*inverse);
}

std::optional<Matrix> dmr_lambda_standard_errors(const Matrix& lambda, const Matrix& design, const Matrix& counts,
                                                 const DmrPrior& prior) {
  const std::size_t k = lambda.rows, p = lambda.cols;
  // Tested first because dmr_lambda_hessian treats an oversized K * P as an error, while here it
  // just means no standard errors.
  if (!dmr_hessian_fits(k, p)) return std::nullopt;
  const DmrObjective at = dmr_objective(lambda, design, counts, prior);
  if (!std::isfinite(at.value)) return std::nullopt;
  for (double g : at.gradient.data)
    if (!std::isfinite(g)) return std::nullopt;
  const std::vector<double> inverse = dmr_lambda_hessian(lambda, design, counts, prior);
  const std::size_t n = k * p;
  Matrix se(k, p);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = inverse[i * n + i];
    // The negated test is also true for NaN, which is how the all-NaN answer for a matrix that is
    // not positive definite ends as none.
    if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
    se.data[i] = std::sqrt(v);
  }
  return se;
}

}  // namespace merova
