#include "core/numeric/sym_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"

namespace merova {

namespace {

// (x, y) <- (c x - s y, s x + c y) entry by entry over two contiguous rows.
void rotate_rows(double* x, double* y, std::size_t n, double c, double s) {
  for (std::size_t r = 0; r < n; ++r) {
    const double xr = x[r], yr = y[r];
    x[r] = c * xr - s * yr;
    y[r] = s * xr + c * yr;
  }
}

// One Jacobi rotation of the pair (p, q), p < q, on A (n x n) and on the eigenvector columns,
// kept transposed in vt (row p of vt is column p of V) so that their update is contiguous.
void rotate(std::vector<double>& a, std::vector<double>& vt, std::size_t n, std::size_t p, std::size_t q,
            const CyclicJacobiRule& rule) {
  const double apq = a[p * n + q];
  const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
  double t = 1.0;
  if (theta != 0.0 || !rule.unsigned_zero_theta)
    t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  for (std::size_t r = 0; r < n; ++r) {
    const double x = a[r * n + p], y = a[r * n + q];
    a[r * n + p] = c * x - s * y;
    a[r * n + q] = s * x + c * y;
  }
  rotate_rows(a.data() + p * n, a.data() + q * n, n, c, s);
  if (rule.clear_pivot) {
    a[p * n + q] = 0.0;
    a[q * n + p] = 0.0;
  }
  rotate_rows(vt.data() + p * n, vt.data() + q * n, n, c, s);
}

}  // namespace

void cyclic_jacobi(std::vector<double>& a, std::vector<double>& vt, std::size_t n, const CyclicJacobiRule& rule) {
  vt.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (rule.squared_stop ? off <= 1e-30 : std::sqrt(off) < 1e-14) break;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double size = std::fabs(a[p * n + q]);
        if (rule.rotate_at_limit ? size >= 1e-300 : size > 1e-300) rotate(a, vt, n, p, q, rule);
      }
  }
}

DescendingEigen sym_eigen_desc(std::span<const double> input, std::size_t n) {
  DescendingEigen out;
  if (n == 0) return out;
  ensure(input.size() / n >= n, "sym_eigen_desc: fewer than n*n values");
  if (n == 1) {
    out.values = {input[0]};
    out.vectors = Matrix(1, 1, 1.0);
    return out;
  }
  std::vector<double> a(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> vt;
  cyclic_jacobi(a, vt, n, kJacobiSquaredStop);

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Adding +0 turns -0 into +0, so the two zeros tie and keep diagonal order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return total_order_key(a[x * n + x] + 0.0) > total_order_key(a[y * n + y] + 0.0);
  });
  out.values.resize(n);
  out.vectors = Matrix(n, n);
  for (std::size_t k = 0; k < n; ++k) {
    out.values[k] = a[order[k] * n + order[k]];
    std::copy_n(vt.data() + order[k] * n, n, out.vectors.row(k).data());
  }
  return out;
}

}  // namespace merova
