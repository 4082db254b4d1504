// The structural topic and sentiment-discourse family: the module function
// _sts_poisson_lasso, the Poisson lasso path of the STS kappa M-step on a caller's design.
#include <nanobind/nanobind.h>

#include "core/base/error.hpp"
#include "models/sts/poisson_lasso.hpp"
#include "python/bindings.hpp"
#include "python/frame/args.hpp"
#include "python/frame/arrays.hpp"
#include "python/frame/converters.hpp"
#include "python/frame/registry.hpp"

namespace merova::py {

namespace {

// Arguments are converted in the order x, y, offset, nlambda, lambda_min_ratio, so the first one
// that fails to convert decides the error. The shape checks follow, and the solver sees only a
// full rectangular design.
nb::object sts_poisson_lasso_impl(nb::args args, nb::kwargs kwargs) {
  static constexpr ParamList params{
      "_sts_poisson_lasso", {"x", "y", "offset", "nlambda", "lambda_min_ratio"}, 3};
  auto a = bind_args(params, args, kwargs);
  const Rows x = to_f64_rows("x", a["x"]);
  const std::vector<double> y = to_f64_list("y", a["y"]);
  const std::vector<double> offset = to_f64_list("offset", a["offset"]);
  // This default and the one below are the values used; the signature text in add_sts_functions
  // repeats them by hand and has to be changed with them.
  const std::uint64_t nlambda = a.given_or("nlambda", to_u64, std::uint64_t{250});
  const double ratio = a.given_or("lambda_min_ratio", to_f64, 0.001);
  if (y.size() != x.size() || offset.size() != y.size())
    throw Error(ErrorKind::ValueError, "x, y, and offset must have the same number of rows");
  // The first row sets the column count. With no rows p is 0, because x[0] may not be read, and
  // the design is 0 x 0.
  const std::size_t p = x.empty() ? 0 : x[0].size();
  Matrix design(x.size(), p);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The width is tested before the copy, since a row longer than p would write past its design
    // row.
    if (x[i].size() != p) throw Error(ErrorKind::ValueError, "all rows of x must have equal length");
    std::copy(x[i].begin(), x[i].end(), design.row(i).begin());
  }
  return to_numpy(sts_poisson_lasso_path(design, y, offset, nlambda, ratio));
}

}  // namespace

void add_sts_functions(nb::module_& m) {
  add_function<sts_poisson_lasso_impl>(
      m, "_sts_poisson_lasso", "_sts_poisson_lasso(x, y, offset, nlambda=250, lambda_min_ratio=0.001)",
      "L1-penalised Poisson regression of `y` on the rows of `x` with per-row log `offset`, along a geometric "
      "path of `nlambda` penalties from the largest useful one down to `lambda_min_ratio` times it; returns the "
      "coefficients (float64 array) of the smallest AIC. No intercept is added.");
}

}  // namespace merova::py
