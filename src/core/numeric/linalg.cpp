#include "core/numeric/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/vector_clones.hpp"

namespace merova {
namespace {

void need(std::span<const double> a, std::size_t rows, std::size_t cols) {
  ensure(a.size() >= saturating_mul(rows, cols), "matrix sequence is shorter than its dimensions");
}

// The factorisation proper into an n x n buffer (upper triangle left zero on success); false on
// a pivot <= 0. Right-looking: column k is final once the columns before it are applied, so each
// entry (i, j) still takes its subtractions l_ik l_jk in ascending k from a_ij, then the division
// by l_jj (the square root on the diagonal). Row k above the diagonal holds column k while it is
// applied, so the updates read it contiguously.
MEROVA_VECTOR_CLONES bool cholesky_into(const double* a, std::size_t n, double* l) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) l[i * n + j] = a[i * n + j];
  for (std::size_t k = 0; k < n; ++k) {
    const double pivot = l[k * n + k];
    if (0.0 >= pivot) return false;
    const double lkk = std::sqrt(pivot);
    l[k * n + k] = lkk;
    double* col = l + k * n;
    for (std::size_t i = k + 1; i < n; ++i) {
      l[i * n + k] = l[i * n + k] / lkk;
      col[i] = l[i * n + k];
    }
    for (std::size_t i = k + 1; i < n; ++i) {
      const double lik = col[i];
      double* li = l + i * n;
      for (std::size_t j = k + 1; j <= i; ++j) li[j] -= lik * col[j];
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) l[i * n + j] = 0.0;
  return true;
}

// L^-T L^-1 into out, M = L^-1 in m (lower triangle). Entry (i, j) of M sums l_ik m_kj over k
// ascending from j, and entry (j, k) of the product m_rj m_rk over r ascending from j; both loops
// run over the independent entries of a row innermost.
MEROVA_VECTOR_CLONES void cholesky_inverse_kernel(const double* l, std::size_t n, double* m, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double lii = l[i * n + i];
    double* mi = m + i * n;
    for (std::size_t j = 0; j < i; ++j) mi[j] = 0.0;
    for (std::size_t k = 0; k < i; ++k) {
      const double lik = l[i * n + k];
      const double* mk = m + k * n;
      for (std::size_t j = 0; j <= k; ++j) mi[j] += lik * mk[j];
    }
    for (std::size_t j = 0; j < i; ++j) mi[j] = -mi[j] / lii;
    mi[i] = 1.0 / lii;
  }
  for (std::size_t j = 0; j < n; ++j) {
    double* oj = out + j * n;
    for (std::size_t k = 0; k <= j; ++k) oj[k] = 0.0;
    for (std::size_t r = j; r < n; ++r) {
      const double mrj = m[r * n + j];
      const double* mr = m + r * n;
      for (std::size_t k = 0; k <= j; ++k) oj[k] += mrj * mr[k];
    }
    for (std::size_t k = 0; k < j; ++k) out[k * n + j] = oj[k];
  }
}

}  // namespace

std::optional<std::vector<double>> cholesky(std::span<const double> a, std::size_t n) {
  need(a, n, n);
  std::vector<double> l(n * n, 0.0);
  if (!cholesky_into(a.data(), n, l.data())) return std::nullopt;
  return l;
}

bool cholesky_factor_into(std::span<const double> a, std::size_t n, std::span<double> l) {
  need(a, n, n);
  need(l, n, n);
  return cholesky_into(a.data(), n, l.data());
}

std::vector<double> cholesky_inverse(std::span<const double> l, std::size_t n) {
  std::vector<double> m(n * n), out(n * n);
  cholesky_inverse_into(l, n, m, out);
  return out;
}

void cholesky_inverse_into(std::span<const double> l, std::size_t n, std::span<double> scratch,
                           std::span<double> out) {
  need(l, n, n);
  need(scratch, n, n);
  need(out, n, n);
  cholesky_inverse_kernel(l.data(), n, scratch.data(), out.data());
}

void make_diagonally_dominant(std::span<double> a, std::size_t n) {
  need(a, n, n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) s += std::fabs(a[i * n + j]);
    // Off-diagonal entries are never written, so the row sums see the original values.
    if (s > a[i * n + i]) a[i * n + i] = s;
  }
}

std::vector<double> cholesky_jittered(std::span<const double> a, std::size_t n) {
  need(a, n, n);
  std::vector<double> l(n * n, 0.0);
  if (cholesky_into(a.data(), n, l.data())) return l;
  std::vector<double> copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  double diag_abs = 0.0;
  for (std::size_t i = 0; i < n; ++i) diag_abs += std::fabs(a[i * n + i]);
  const double c0 = (diag_abs / static_cast<double>(std::max<std::size_t>(n, 1)) + 1.0) * 1e-10;
  for (int t = 0; t < 16; ++t) {
    const double step = c0 * std::pow(10.0, t);  // 10^t is exact for these t
    for (std::size_t i = 0; i < n; ++i) copy[i * n + i] += step;
    std::fill(l.begin(), l.end(), 0.0);
    if (cholesky_into(copy.data(), n, l.data())) return l;
  }
  std::fill(l.begin(), l.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) l[i * n + i] = std::sqrt(std::fmax(std::fabs(a[i * n + i]), 1e-8));
  return l;
}

std::optional<std::vector<double>> spd_inverse(std::span<const double> a, std::size_t n) {
  auto l = cholesky(a, n);
  if (!l) return std::nullopt;
  return cholesky_inverse(*l, n);
}

std::vector<double> spd_inverse_jittered(std::span<const double> a, std::size_t n) {
  return cholesky_inverse(cholesky_jittered(a, n), n);
}

InverseLogdet spd_inverse_logdet(std::span<const double> a, std::size_t n) {
  auto l = cholesky(a, n);
  std::vector<double> factor;
  if (l) {
    factor = std::move(*l);
  } else {
    std::vector<double> copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
    make_diagonally_dominant(copy, n);
    factor = cholesky_jittered(copy, n);
  }
  InverseLogdet out{cholesky_inverse(factor, n), 0.0};
  for (std::size_t i = 0; i < n; ++i) out.half_logdet += std::log(factor[i * n + i]);
  return out;
}

double sum_log_diagonal(std::span<const double> a, std::size_t n) {
  need(a, n, n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::log(a[i * n + i]);
  return s;
}

QrResult qr_decompose(std::span<const double> a, std::size_t m, std::size_t n) {
  need(a, m, n);
  std::vector<double> w(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m * n));
  QrResult out{std::vector<double>(m * n, 0.0), std::vector<double>(n * n, 0.0)};
  std::vector<double>& q = out.q;
  std::vector<double>& r = out.r;
  for (std::size_t i = 0; i < n; ++i) {
    double ss = 0.0;
    for (std::size_t row = 0; row < m; ++row) ss += w[row * n + i] * w[row * n + i];
    const double norm = std::sqrt(ss);
    r[i * n + i] = norm;
    if (norm > 1e-12)
      for (std::size_t row = 0; row < m; ++row) q[row * n + i] = w[row * n + i] / norm;
    for (std::size_t j = i + 1; j < n; ++j) {
      double d = 0.0;
      for (std::size_t row = 0; row < m; ++row) d += q[row * n + i] * w[row * n + j];
      r[i * n + j] = d;
      for (std::size_t row = 0; row < m; ++row) w[row * n + j] -= d * q[row * n + i];
    }
  }
  return out;
}

std::optional<EigenResult> symmetric_eigen(std::span<const double> a, std::size_t n,
                                           std::size_t max_rotations) {
  need(a, n, n);
  if (max_rotations == 0) return std::nullopt;
  std::vector<double> w(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  // The pivot is the first upper-triangle entry, in row-major order, of strictly largest
  // magnitude (NaN never chosen). Each row keeps its largest magnitude right of the diagonal
  // and the first column holding it, so a search costs n, and a rotation rescans only the
  // rows whose entries it changed where it must.
  std::vector<double> row_max(n, 0.0);
  std::vector<std::size_t> row_arg(n, n);  // n: no entry above 0
  auto rescan = [&](std::size_t i) {
    double m = 0.0;
    std::size_t at = n;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double x = std::fabs(w[i * n + j]);
      if (x > m) {
        m = x;
        at = j;
      }
    }
    row_max[i] = m;
    row_arg[i] = at;
  };
  // Row i's entry in column c changed (c > i): keep the row's first largest entry.
  auto changed = [&](std::size_t i, std::size_t c) {
    const double x = std::fabs(w[i * n + c]);
    if (x > row_max[i] || (x == row_max[i] && row_max[i] > 0.0 && c < row_arg[i])) {
      row_max[i] = x;
      row_arg[i] = c;
    }
  };
  for (std::size_t i = 0; i < n; ++i) rescan(i);
  for (std::size_t iter = 1;; ++iter) {
    double best = 0.0;
    std::size_t p = 0, q = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (row_max[i] > best) {  // strictly larger: first row wins ties
        best = row_max[i];
        p = i;
        q = row_arg[i];
      }
    if (best < 1e-12) break;
    const double apq = w[p * n + q];
    const double theta = (w[q * n + q] - w[p * n + p]) / (2.0 * apq);
    const double root = std::sqrt(theta * theta + 1.0);
    const double t = theta >= 0.0 ? 1.0 / (theta + root) : -1.0 / (root - theta);
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    const double tau = s / (1.0 + c);
    w[p * n + p] -= t * apq;
    w[q * n + q] += t * apq;
    w[p * n + q] = 0.0;
    w[q * n + p] = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == p || r == q) continue;
      const double x = w[r * n + p], y = w[r * n + q];
      const double nx = x - s * (y + tau * x);
      const double ny = y + s * (x - tau * y);
      w[r * n + p] = nx;
      w[p * n + r] = nx;
      w[r * n + q] = ny;
      w[q * n + r] = ny;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double x = v[k * n + p], y = v[k * n + q];
      v[k * n + p] = x - s * (y + tau * x);
      v[k * n + q] = y + s * (x - tau * y);
    }
    // Rows p and q changed whole; a row r above them changed in columns p (r < p) and q.
    rescan(p);
    rescan(q);
    for (std::size_t r = 0; r < q; ++r) {
      if (r == p) continue;
      if (row_arg[r] == p || row_arg[r] == q) {
        rescan(r);
      } else {
        if (r < p) changed(r, p);
        changed(r, q);
      }
    }
    if (iter == max_rotations) return std::nullopt;
  }
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) {
    return total_order_key(w[x * n + x]) > total_order_key(w[y * n + y]);
  });
  EigenResult out{std::vector<double>(n), std::vector<double>(n * n)};
  for (std::size_t b = 0; b < n; ++b) {
    out.values[b] = w[idx[b] * n + idx[b]];
    for (std::size_t k = 0; k < n; ++k) out.vectors[k * n + b] = v[k * n + idx[b]];
  }
  return out;
}

std::vector<double> transpose(std::span<const double> a, std::size_t m, std::size_t n) {
  need(a, m, n);
  std::vector<double> out(m * n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) out[j * m + i] = a[i * n + j];
  return out;
}

std::vector<double> matmul(std::span<const double> a, std::span<const double> b, std::size_t p, std::size_t m,
             std::size_t n) {
  need(a, p, m);
  need(b, m, n);
  std::vector<double> out(p * n, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    double* oi = out.data() + i * n;
    for (std::size_t k = 0; k < m; ++k) {
      const double aik = a[i * m + k];
      if (aik == 0.0) continue;  // NaN compares unequal, so it is not skipped
      const double* bk = b.data() + k * n;
      for (std::size_t j = 0; j < n; ++j) oi[j] += aik * bk[j];
    }
  }
  return out;
}

}  // namespace merova
