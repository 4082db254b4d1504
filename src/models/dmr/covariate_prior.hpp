// The covariate prior of Dirichlet-multinomial regression: every document d has its own
// Dirichlet prior over the K topics, log-linear in a design row x_d,
//     alpha_dk = exp(clamp(lambda_k . x_d + o_dk, -500, 500)) + epsilon,
// and the weights lambda (K rows of P) are the maximum a posteriori estimate given the current
// document-topic counts under an independent Gaussian prior N(mu_f, sigma^2) on every weight.
//
// These are pure functions of their arguments, single-threaded, shared by DMR (design rows
// with an intercept column first) and by KeyATM's covariate form (its own standardised design).
//   Matrix alpha = dmr_doc_alpha(lambda, design, prior);                  // D x K prior rows
//   bool ok = optimize_dmr_lambda(lambda, design, counts, prior, 20, true);
//   auto se = dmr_lambda_standard_errors(lambda, design, counts, prior);  // K x P or none
//
// Shapes: lambda K x P; design D x P' (the exponent uses the first min(P, P') columns; the
// gradient and the curvature need P' >= P); counts D x K' with K' >= K; prior.mean >= P
// values; an offset D x K' with K' >= K. A violation is an InternalError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

// What stays fixed while lambda moves.
struct DmrPrior {
  std::span<const double> mean;   // mu: P values (DMR: ln alpha, then zeros)
  double variance = 1.0;          // sigma^2 > 0
  double epsilon = 0.0;           // added to every prior entry, >= 0
  const Matrix* offset = nullptr; // D x K term inside the exponent, or none
};

// Exponents are clamped to this range before exp is taken.
inline constexpr double kDmrExponentClamp = 500.0;

// The digamma and trigamma series of the covariate prior (upward recurrence to x >= 6, then
// the asymptotic series). Their evaluation order fixes the objective's last bits, so they are
// kept here rather than shared. Arguments are non-negative; a negative or NaN one gives NaN.
double dmr_digamma(double x);
double dmr_trigamma(double x);

// D x K prior rows alpha_dk (epsilon and offset from `prior`; the mean and variance unused).
Matrix dmr_doc_alpha(const Matrix& lambda, const Matrix& design, const DmrPrior& prior);
// The same into `out` (resized to D x K), reusing its storage.
void dmr_doc_alpha_into(const Matrix& lambda, const Matrix& design, const DmrPrior& prior, Matrix& out);

// The log posterior of lambda up to a constant, to be maximised:
//   L = sum_d [lnG(A_d) - lnG(N_d + A_d) + sum_k (lnG(n_dk + alpha_dk) - lnG(alpha_dk))]
//       - sum_{k,f} (lambda_kf - mu_f)^2 / (2 sigma^2),
// A_d = sum_k alpha_dk, N_d = sum_k n_dk, and its gradient
//   dL/dlambda_kf = sum_d x_df e_dk (psi(A_d) - psi(N_d + A_d) + psi(n_dk + alpha_dk) - psi(alpha_dk))
//                   - (lambda_kf - mu_f) / sigma^2,
// with e_dk the clamped exponential (also where the clamp is active). Documents are summed in
// order; a document without tokens contributes exactly 0. NaN counts give a NaN value.
struct DmrObjective {
  double value = 0.0;
  Matrix gradient;  // K x P
};
DmrObjective dmr_objective(const Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior);
// The value alone (no digamma evaluations); bit-identical to dmr_objective(...).value.
double dmr_objective_value(const Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior);

// Maximises L from the current lambda by L-BFGS on -L (7 correction pairs, Armijo
// backtracking from step 1 halved down to 1e-12, gradient-norm and relative-decrease
// tolerances 1e-5, at most `max_iterations` iterations). With `cap_first_step` the first
// trial step is min(1, 1/|g|) and the relative-decrease stop skips that first step (DMR passes
// true, KeyATM false). The final point is written back into lambda whether or not it
// converged; answers the converged flag (false at the iteration cap or a failed line search).
bool optimize_dmr_lambda(Matrix& lambda, const Matrix& design, const Matrix& counts, const DmrPrior& prior,
                         std::uint64_t max_iterations, bool cap_first_step);

// Largest K * P for which the information matrix (K * P)^2 doubles is built: 2048 parameters
// (32 MiB). Above it callers skip the standard errors instead of allocating.
inline constexpr std::uint64_t kDmrMaxHessianParameters = 2048;
inline bool dmr_hessian_fits(std::uint64_t num_topics, std::uint64_t num_columns) {
  return num_columns == 0 || num_topics <= kDmrMaxHessianParameters / num_columns;
}

// The inverse of the information matrix I = -Hessian of L at lambda, (K * P) x (K * P)
// row-major over the flat positions k * P + f:
//   I[(k,f),(l,g)] = sum_d x_df x_dg h_kl + [k = l, f = g] / sigma^2,
//   h_kl = -e_dk e_dl (psi1(A_d) - psi1(N_d + A_d))
//          - [k = l] e_dk (g_dk + e_dk (psi1(n_dk + alpha_dk) - psi1(alpha_dk))),
// inverted by Cholesky. When I is not positive definite every entry is NaN (no repaired copy
// is inverted: its inverse would describe another matrix). Needs dmr_hessian_fits(K, P).
std::vector<double> dmr_lambda_hessian(const Matrix& lambda, const Matrix& design, const Matrix& counts,
                                       const DmrPrior& prior);

// Standard errors of lambda, K x P: sqrt of the diagonal of dmr_lambda_hessian. None when the
// objective's value or gradient is not finite, when the information matrix is not positive
// definite, when any diagonal entry is not positive, or when K * P exceeds the hessian limit.
std::optional<Matrix> dmr_lambda_standard_errors(const Matrix& lambda, const Matrix& design, const Matrix& counts,
                                                 const DmrPrior& prior);

}  // namespace merova
