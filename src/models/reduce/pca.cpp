/*
 * Projects points on their leading principal axes without forming the d x d covariance. pca_reduce
 * checks memory first, copies the points into a dense centred matrix x and compresses it through a
 * random sketch of l columns. The orthonormal basis q of that sketch reduces the problem to an l x
 * l eigenproblem, whose vectors are mapped back through q to give the scores.
 */
#include "models/reduce/pca.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/dense_products.hpp"
#include "core/numeric/sym_eigen.hpp"
#include "core/numeric/vector_ops.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace merova {

void check_pca_memory(std::size_t n, std::size_t d, std::uint64_t k, std::string_view argument,
                      std::string_view points_argument) {
  if (n == 0 || k == 0 || d == 0) return;
  MemoryPlan plan;
  plan.add(points_argument, {n, d}, sizeof(double));
  if (k >= d) {
    plan.add(argument, {n, k}, sizeof(double));
  } else {
    // Ten spare columns beyond k, capped by d and n because the rank cannot exceed either: d =
    // 768, k = 50 gives 60 for n = 1000 but 20 for n = 20. Keep this equal to l in pca_reduce.
    const std::uint64_t l = std::min<std::uint64_t>({d, k + 10, n});
    plan.add(argument, {n, l}, 4 * sizeof(double));  // sketch, its image, basis, transposed basis
    plan.add(argument, {d, l}, 2 * sizeof(double));
    plan.add(argument, {n, k}, sizeof(double));
  }
  plan.check();
}

Matrix pca_reduce(const PointRows& points, std::uint64_t n_components, std::uint64_t seed, Progress& progress,
                  int num_threads, std::string_view argument) {
  const std::size_t n = points.size();
  const std::size_t d = points.first_width();
  if (n == 0 || n_components == 0 || d == 0) return Matrix(n, 0);
  const std::uint64_t k = n_components;
  check_pca_memory(n, d, k, argument);
  const int threads = resolve_num_threads(num_threads);

  std::vector<double> mean(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = points.row(i);
    const std::size_t len = std::min(d, r.size());
    for (std::size_t c = 0; c < len; ++c) mean[c] += r[c];
  }
  const double inv_n = 1.0 / static_cast<double>(n);
  for (double& m : mean) m *= inv_n;
  Matrix x(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = points.row(i);
    double* xi = x.row(i).data();
    // Entries a short row lacks count as 0 here and in the mean, which divides every column by n.
    for (std::size_t c = 0; c < d; ++c) xi[c] = (c < r.size() ? r[c] : 0.0) - mean[c];
  }

  if (k >= d) {
    Matrix out(n, static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < n; ++i) std::copy_n(x.row(i).data(), d, out.row(i).data());
    return out;
  }
  const std::size_t kk = static_cast<std::size_t>(k);
  const std::size_t l = std::min({d, kk + 10, n});

  Matrix omega(d, l);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  for (double& w : omega.data) w = sample_normal(rng, kSmallestNormal);
  progress.poll();
  Matrix y = dense_matmul(x, omega, threads);
  // Each pass multiplies by x and its transpose, so a direction of singular value s ends up
  // weighted by s^5: a ratio of 2 between two directions becomes 32.
  for (int it = 0; it < 2; ++it) {
    progress.poll();
    const Matrix z = dense_t_matmul(x, y, threads);
    progress.poll();
    y = dense_matmul(x, z, threads);
  }
  progress.poll();
  const Matrix q = orthonormalize_columns(y, threads, ColumnCutoff::relative);
  y = Matrix();
  progress.poll();
  const Matrix b = dense_t_matmul(q, x, threads);  // l x d
  std::vector<double> g(l * l);
  for (std::size_t r = 0; r < l; ++r)
    for (std::size_t s = r; s < l; ++s) g[r * l + s] = g[s * l + r] = dot(b.row(r).data(), b.row(s).data(), d);
  const DescendingEigen eig = sym_eigen_desc(g, l);

  Matrix out(n, kk);
  for (std::size_t v = 0; v < std::min(l, kk); ++v) {
    // The eigenvalues of g are squared singular values of b. Rounding can push a zero one slightly
    // negative, which the clamp keeps from becoming NaN.
    const double scale = std::sqrt(std::max(eig.values[v], 0.0));
    const double* u = eig.vectors.row(v).data();
    for (std::size_t i = 0; i < n; ++i) out(i, v) = dot(q.row(i).data(), u, l) * scale;
  }
  return out;
}

}  // namespace merova
