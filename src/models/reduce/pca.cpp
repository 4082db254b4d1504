#include "models/reduce/pca.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/sym_eigen.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace merova {

namespace {

// Flat row-major buffer with its shape.
struct Flat {
  std::size_t rows = 0, cols = 0;
  std::vector<double> v;
  Flat() = default;
  Flat(std::size_t r, std::size_t c) : rows(r), cols(c), v(r * c, 0.0) {}
  double* row(std::size_t i) { return v.data() + i * cols; }
  const double* row(std::size_t i) const { return v.data() + i * cols; }
};

constexpr std::size_t kRowsPerTask = 256;
constexpr std::size_t kTileRows = 16;
constexpr std::size_t kTileCols = 32;

// A (p x m) times B (m x q): each result row adds a * (row of B) for the entries a of A's row
// in order, skipping zeros. Rows are independent, so blocks of them go to the team.
Flat pca_matmul(const Flat& a, const Flat& b, int threads) {
  Flat c(a.rows, b.cols);
  const std::size_t q = b.cols;
  parallel_for(
      (a.rows + kRowsPerTask - 1) / kRowsPerTask,
      [&](std::size_t blk) {
        const std::size_t end = std::min(a.rows, (blk + 1) * kRowsPerTask);
        for (std::size_t i = blk * kRowsPerTask; i < end; ++i) {
          double* out = c.row(i);
          const double* ai = a.row(i);
          for (std::size_t t = 0; t < a.cols; ++t) {
            const double x = ai[t];
            if (x == 0.0) continue;
            const double* bt = b.row(t);
            for (std::size_t s = 0; s < q; ++s) out[s] += x * bt[s];
          }
        }
      },
      threads);
  return c;
}

// A^T (A p x m) times B (p x q): result row t adds A[i][t] * (row i of B) for i ascending,
// skipping zeros. The m x q result is cut into fixed tiles, each scanning all rows i, so
// every entry keeps that order whatever the team size.
Flat pca_transpose_matmul(const Flat& a, const Flat& b, int threads) {
  const std::size_t m = a.cols, q = b.cols;
  Flat c(m, q);
  const std::size_t row_tiles = (m + kTileRows - 1) / kTileRows, col_tiles = (q + kTileCols - 1) / kTileCols;
  parallel_for(
      row_tiles * col_tiles,
      [&](std::size_t tile) {
        const std::size_t t0 = (tile / col_tiles) * kTileRows, t1 = std::min(m, t0 + kTileRows);
        const std::size_t s0 = (tile % col_tiles) * kTileCols, s1 = std::min(q, s0 + kTileCols);
        for (std::size_t i = 0; i < a.rows; ++i) {
          const double* ai = a.row(i);
          const double* bi = b.row(i);
          for (std::size_t t = t0; t < t1; ++t) {
            const double x = ai[t];
            if (x == 0.0) continue;
            double* out = c.row(t);
            for (std::size_t s = s0; s < s1; ++s) out[s] += x * bi[s];
          }
        }
      },
      threads);
  return c;
}

double dot(const double* x, const double* y, std::size_t n) {
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += x[i] * y[i];
  return acc;
}

// Orthonormal basis of Y's columns by modified Gram-Schmidt, returned as n x l; a column
// whose residual is negligible against its original norm becomes zero.
Flat orthonormal_basis(const Flat& y) {
  const std::size_t n = y.rows, l = y.cols;
  Flat qt(l, n);  // basis columns as rows
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < l; ++j) qt.row(j)[i] = y.row(i)[j];
  for (std::size_t j = 0; j < l; ++j) {
    double* v = qt.row(j);
    const double before = dot(v, v, n);
    for (std::size_t p = 0; p < j; ++p) {
      const double* u = qt.row(p);
      const double proj = dot(u, v, n);
      for (std::size_t i = 0; i < n; ++i) v[i] -= proj * u[i];
    }
    const double norm = std::sqrt(dot(v, v, n));
    if (norm > std::max(std::sqrt(before), 1.0) * 1e-10) {
      for (std::size_t i = 0; i < n; ++i) v[i] /= norm;
    } else {
      std::fill(v, v + n, 0.0);
    }
  }
  Flat q(n, l);
  for (std::size_t j = 0; j < l; ++j)
    for (std::size_t i = 0; i < n; ++i) q.row(i)[j] = qt.row(j)[i];
  return q;
}

}  // namespace

void check_pca_memory(std::size_t n, std::size_t d, std::uint64_t k, std::string_view argument,
                      std::string_view points_argument) {
  if (n == 0 || k == 0 || d == 0) return;
  MemoryPlan plan;
  plan.add(points_argument, {n, d}, sizeof(double));
  if (k >= d) {
    plan.add(argument, {n, k}, sizeof(double));
  } else {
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
  Flat x(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = points.row(i);
    double* xi = x.row(i);
    for (std::size_t c = 0; c < d; ++c) xi[c] = (c < r.size() ? r[c] : 0.0) - mean[c];
  }

  if (k >= d) {
    Matrix out(n, static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < n; ++i) std::copy_n(x.row(i), d, out.row(i).data());
    return out;
  }
  const std::size_t kk = static_cast<std::size_t>(k);
  const std::size_t l = std::min({d, kk + 10, n});

  Flat omega(d, l);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  for (double& w : omega.v) w = sample_normal(rng, kSmallestNormal);
  progress.poll();
  Flat y = pca_matmul(x, omega, threads);
  for (int it = 0; it < 2; ++it) {
    progress.poll();
    const Flat z = pca_transpose_matmul(x, y, threads);
    progress.poll();
    y = pca_matmul(x, z, threads);
  }
  progress.poll();
  const Flat q = orthonormal_basis(y);
  y = Flat();
  progress.poll();
  const Flat b = pca_transpose_matmul(q, x, threads);  // l x d
  std::vector<double> g(l * l);
  for (std::size_t r = 0; r < l; ++r)
    for (std::size_t s = r; s < l; ++s) g[r * l + s] = g[s * l + r] = dot(b.row(r), b.row(s), d);
  const DescendingEigen eig = sym_eigen_desc(g, l);

  Matrix out(n, kk);
  for (std::size_t v = 0; v < std::min(l, kk); ++v) {
    const double scale = std::sqrt(std::max(eig.values[v], 0.0));
    const double* u = eig.vectors.row(v).data();
    for (std::size_t i = 0; i < n; ++i) out(i, v) = dot(q.row(i), u, l) * scale;
  }
  return out;
}

}  // namespace merova
