// L1-penalised Poisson regression with a per-row log offset along a geometric path of
// penalties (warm starts), returning the coefficients of smallest AIC. No intercept is added;
// every coefficient is penalised. The solver of the STS kappa M-step and of _sts_poisson_lasso.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"

namespace merova {

// x: n x p design; y, offset: n values (the caller guarantees the shapes). Empty when n or p is
// 0; p zeros when the largest gradient at 0 is not > 0 or nlambda is 0. Every coordinate pass
// spends its work on `polls` (a stop throws out), so a long path stays stoppable.
std::vector<double> sts_poisson_lasso_path(const Matrix& x, std::span<const double> y,
                                           std::span<const double> offset, std::size_t nlambda,
                                           double lambda_min_ratio, PollBudget& polls);

}  // namespace merova
