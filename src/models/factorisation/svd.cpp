#include "models/factorisation/svd.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/vector_clones.hpp"
#include "core/numeric/sym_eigen.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"

namespace merova {

namespace {

// Rows [r0, r1) of U = Q E: U[d, i] = sum over j ascending of Q[d, j] * E[j, i].
MEROVA_VECTOR_CLONES void u_rows(const Matrix& q, const Matrix& e, Matrix& u, std::size_t r0,
                                 std::size_t r1) {
  const std::size_t l = q.cols, r = e.cols;
  for (std::size_t row = r0; row < r1; ++row) {
    double* o = u.data.data() + row * r;
    for (std::size_t j = 0; j < l; ++j) {
      const double qv = q.data[row * l + j];
      const double* ej = e.data.data() + j * r;
      for (std::size_t i = 0; i < r; ++i) o[i] += qv * ej[i];
    }
  }
}

// Columns [c0, c1) of row i of V^T = (sum over j ascending of E[j, i] * B[j, :]) / sigma.
MEROVA_VECTOR_CLONES void vt_row_block(const Matrix& b, const Matrix& e, double sigma, Matrix& vt,
                                       std::size_t i, std::size_t c0, std::size_t c1) {
  const std::size_t v = b.cols, r = e.cols;
  double* o = vt.data.data() + i * v;
  for (std::size_t j = 0; j < b.rows; ++j) {
    const double ev = e.data[j * r + i];
    const double* bj = b.data.data() + j * v;
    for (std::size_t c = c0; c < c1; ++c) o[c] += ev * bj[c];
  }
  for (std::size_t c = c0; c < c1; ++c) o[c] /= sigma;
}

}  // namespace

void plan_randomized_svd(MemoryPlan& plan, std::string_view argument, std::uint64_t d, std::uint64_t v,
                         std::uint64_t k) {
  const std::uint64_t dv = std::min(d, v);
  const std::uint64_t l = k >= dv ? dv : std::min<std::uint64_t>(k + 10, dv);
  const std::uint64_t r = std::min(k, l);
  // Omega, Z and B (V x l each), Q and its orthonormal copy (D x l), the Gram matrix, its
  // rotations and the factors U (D x r) and V^T (r x V).
  plan.add(argument, {v, l}, 3 * sizeof(double));
  plan.add(argument, {d, l}, 2 * sizeof(double));
  plan.add(argument, {l, l + r}, sizeof(double));
  plan.add(argument, {d + v, r}, sizeof(double));
}

SvdFactors randomized_svd(const CsrMatrix& x, std::uint64_t k, std::uint64_t seed, Progress& progress,
                          int threads, const CsrTranspose* xt) {
  const std::size_t d = x.rows, v = x.cols;
  const std::uint64_t dv = std::min<std::uint64_t>(d, v);
  const std::size_t l = static_cast<std::size_t>(k >= dv ? dv : std::min<std::uint64_t>(k + 10, dv));
  const std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(k, l));
  ensure(l >= 1, "randomized_svd: the matrix has no rows or no columns");
  CsrTranspose local;
  if (!xt) {
    PollBudget polls(progress);
    local = transpose_pattern(x, &polls);
    xt = &local;
  }

  Matrix omega(v, l);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  for (double& z : omega.data) z = sample_normal_chacha(rng);

  // A poll between every two products: each is a small part of the whole on a large matrix.
  const std::vector<double> column_values = column_order_values(x, *xt, threads);  // read by every X^T product
  progress.poll();
  Matrix q = csr_matmul(x, omega, threads);
  progress.poll();
  q = orthonormalize_columns(q, threads);
  for (int it = 0; it < 4; ++it) {
    progress.poll();
    const Matrix z = csr_transpose_matmul(x, q, threads, xt, column_values);
    progress.poll();
    q = csr_matmul(x, z, threads);
    progress.poll();
    q = orthonormalize_columns(q, threads);
  }
  progress.poll();
  const Matrix b = dense_t_csr_matmul(q, x, threads, xt, column_values);  // l x V
  progress.poll();
  Matrix gram = dense_matmul_t(b, b, threads);              // l x l
  progress.poll();

  std::vector<double> et;  // row i: the eigenvector of the Gram matrix's diagonal entry i
  cyclic_jacobi(gram.data, et, l, kJacobiRootStop);
  std::vector<std::size_t> order(l);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
    return total_order_key(gram.data[a * l + a]) > total_order_key(gram.data[c * l + c]);
  });
  // Reordered rotations: column i of `er` is the eigenvector of the i-th largest eigenvalue.
  Matrix er(l, r);
  SvdFactors out;
  out.singular.resize(r);
  for (std::size_t i = 0; i < r; ++i) {
    out.singular[i] = std::sqrt(std::max(gram.data[order[i] * l + order[i]], 0.0));
    for (std::size_t j = 0; j < l; ++j) er.data[j * r + i] = et[order[i] * l + j];
  }
  out.u = Matrix(d, r);
  out.vt = Matrix(r, v);
  if (r == 0) return out;
  progress.poll();
  // U[d, i] = sum over j of Q[d, j] * E[j, i] (j ascending), one document row per job.
  parallel_for(
      (d + 63) / 64, [&](std::size_t blk) { u_rows(q, er, out.u, blk * 64, std::min(d, blk * 64 + 64)); }, threads);
  progress.poll();
  // Row i of V^T = (sum over j of E[j, i] * B[j, :]) / sigma_i, over column blocks.
  constexpr std::size_t kBlock = 2048;
  const std::size_t blocks = (v + kBlock - 1) / kBlock;
  parallel_for(
      r * blocks,
      [&](std::size_t job) {
        const std::size_t i = job / blocks, c0 = (job % blocks) * kBlock, c1 = std::min(v, c0 + kBlock);
        if (out.singular[i] > 1e-12) vt_row_block(b, er, out.singular[i], out.vt, i, c0, c1);
      },
      threads);
  return out;
}

NndsvdFactors nndsvd_init(const CsrMatrix& x, std::uint64_t k_in, Progress& progress, int threads,
                          const CsrTranspose* xt) {
  const std::size_t d = x.rows, v = x.cols;
  ensure(k_in >= 1 && k_in <= std::min(d, v), "nndsvd_init: K must be between 1 and min(D, V)");
  const std::size_t k = static_cast<std::size_t>(k_in);
  const SvdFactors svd = randomized_svd(x, k, kNndsvdSvdSeed, progress, threads, xt);
  ensure(svd.singular.size() == k, "nndsvd_init: the SVD returned too few components");
  NndsvdFactors f{Matrix(d, k), Matrix(k, v)};
  const double g = std::sqrt(std::max(svd.singular[0], 0.0));
  for (std::size_t i = 0; i < d; ++i) f.w.data[i * k] = std::fabs(svd.u.data[i * k]) * g;
  for (std::size_t j = 0; j < v; ++j) f.h.data[j] = std::fabs(svd.vt.data[j]) * g;

  auto norm = [](const std::vector<double>& a) {
    double s = 0.0;
    for (double t : a) s += t * t;
    return std::sqrt(s);
  };
  // Each component fills its own column of W and row of H, so the components run on the team
  // with one set of sign-split buffers per worker.
  const int team_threads = thread_request(threads, static_cast<double>(k) * static_cast<double>(d + v));
  const std::size_t workers = static_cast<std::size_t>(team_size(team_threads, k));
  std::vector<std::vector<double>> xp(workers), xn(workers), yp(workers), yn(workers);
  parallel_for_workers(
      k - 1,
      [&](std::size_t job, int worker) {
        const std::size_t j = job + 1;
        std::vector<double>& xpw = xp[worker];
        std::vector<double>& xnw = xn[worker];
        std::vector<double>& ypw = yp[worker];
        std::vector<double>& ynw = yn[worker];
        xpw.resize(d);
        xnw.resize(d);
        ypw.resize(v);
        ynw.resize(v);
        for (std::size_t i = 0; i < d; ++i) {
          const double t = svd.u.data[i * k + j];
          xpw[i] = t > 0.0 ? t : 0.0;
          xnw[i] = t > 0.0 ? 0.0 : -t;
        }
        for (std::size_t c = 0; c < v; ++c) {
          const double t = svd.vt.data[j * v + c];
          ypw[c] = t > 0.0 ? t : 0.0;
          ynw[c] = t > 0.0 ? 0.0 : -t;
        }
        const double nxp = norm(xpw), nyp = norm(ypw), nxn = norm(xnw), nyn = norm(ynw);
        const double mp = nxp * nyp, mn = nxn * nyn;
        const bool positive = mp >= mn;
        const std::vector<double>& xs = positive ? xpw : xnw;
        const std::vector<double>& ys = positive ? ypw : ynw;
        const double nx = positive ? nxp : nxn, ny = positive ? nyp : nyn, m = positive ? mp : mn;
        if (!(nx > 1e-12 && ny > 1e-12)) return;
        const double lambda = std::sqrt(m * std::max(svd.singular[j], 0.0));
        for (std::size_t i = 0; i < d; ++i) f.w.data[i * k + j] = xs[i] * lambda / nx;
        for (std::size_t c = 0; c < v; ++c) f.h.data[j * v + c] = ys[c] * lambda / ny;
      },
      team_threads);

  double total = 0.0;
  for (double t : x.values) total += t;
  const double cells = static_cast<double>(d) * static_cast<double>(v);
  const double mu = total / (cells == 0.0 ? 1.0 : cells);
  for (double& t : f.w.data)
    if (t == 0.0) t = mu;
  for (double& t : f.h.data)
    if (t == 0.0) t = mu;
  return f;
}

}  // namespace merova
