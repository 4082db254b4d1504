/*
 * Fits a non-negative factorisation by alternating multiplicative updates of H and W, starting
 * from random or NNDSVD factors. W H is evaluated only at the stored entries of X, so the full D x
 * V product is not formed here. In a sweep H is updated first and W then uses the new H, after
 * which the loss is recorded and compared with the previous one. Both losses share this loop but
 * keep different state: Frobenius carries Gram matrices and a transposed H, Kullback-Leibler a
 * matrix of ratios. After the loop the raw factors are turned into topic and document
 * distributions.
 */
#include "models/factorisation/nmf.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/convergence.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "models/factorisation/nmf_kernels.hpp"
#include "models/factorisation/svd.hpp"

namespace merova {

namespace {

std::vector<double> column_sums(const Matrix& a) {
  std::vector<double> s(a.cols, 0.0);
  for (std::size_t i = 0; i < a.rows; ++i) {
    const double* r = a.data.data() + i * a.cols;
    for (std::size_t k = 0; k < a.cols; ++k) s[k] += r[k];
  }
  return s;
}

std::vector<double> row_sums(const Matrix& a) {
  std::vector<double> s(a.rows, 0.0);
  for (std::size_t i = 0; i < a.rows; ++i) {
    double t = 0.0;
    const double* r = a.data.data() + i * a.cols;
    for (std::size_t k = 0; k < a.cols; ++k) t += r[k];
    s[i] = t;
  }
  return s;
}

double value_sum(const CsrMatrix& x) {
  double s = 0.0;
  for (double v : x.values) s += v;
  return s;
}

// Generalised KL divergence from (W H) at the stored entries.
double kl_loss_parts(const CsrMatrix& x, const std::vector<double>& wh, const Matrix& w, const Matrix& h,
                     int threads) {
  // Each row writes its own partial sum, and these are added serially below, so the rounding does
  // not depend on how the rows were shared among threads.
  std::vector<double> terms(x.rows, 0.0);
  parallel_for(
      x.rows,
      [&](std::size_t i) {
        double t = 0.0;
        for (std::uint64_t e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e) {
          const double v = x.values[e];
          // An entry of zero contributes nothing, and taking its logarithm would give NaN. The
          // floor keeps the quotient finite where the model predicts zero.
          if (v > 0.0) t += v * std::log(v / std::max(wh[e], 1e-10));
        }
        terms[i] = t;
      },
      threads_for_work(threads, static_cast<double>(x.nnz())), 64);
  double b = 0.0;
  for (double t : terms) b += t;
  const std::vector<double> cw = column_sums(w);
  const std::vector<double> rh = row_sums(h);
  // The sum of all cells of W H equals the sum over k of W's column sum times H's row sum. Column
  // sums (2, 3) and row sums (4, 1) give 11 without forming the product.
  double c = 0.0;
  for (std::size_t k = 0; k < cw.size(); ++k) c += cw[k] * rh[k];
  return c + (b - value_sum(x));
}

}  // namespace

double nmf_loss(NmfLoss loss, const CsrMatrix& x, const Matrix& w, const Matrix& h, int threads) {
  if (loss == NmfLoss::Frobenius) return frobenius_loss(x, w, h, threads);
  ensure(w.cols == h.rows && h.cols == x.cols && w.rows == x.rows, "nmf_loss: shapes differ");
  return kl_loss_parts(x, product_at_entries(x, w, transpose(h, threads), threads), w, h, threads);
}

NmfFit nmf_multiplicative(CsrMatrix x, std::uint64_t vocab_size, const NmfOptions& o, Progress& progress) {
  const std::size_t d = x.rows, v = x.cols;
  ensure(o.num_topics >= 1 && vocab_size >= 1 && v == vocab_size, "nmf_multiplicative: needs K >= 1 and V >= 1");
  const std::size_t k = static_cast<std::size_t>(o.num_topics);
  const int threads = o.threads;
  const CsrTranspose xt = transpose_pattern(x);

  Matrix w, h;
  if (o.init == NmfInit::Random) {
    const double cells = static_cast<double>(d) * static_cast<double>(v);
    // Scales the draws so that W H starts near the mean of X. For mean 0.08 and K = 2, t is 0.2,
    // and two products of 0.2 * 0.2 give 0.08 again. The floor keeps t above zero for an all-zero
    // X.
    const double m = value_sum(x) / (cells == 0.0 ? 1.0 : cells);
    const double t = std::sqrt(std::max(m / static_cast<double>(k), 1e-10));
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(o.seed);
    w = Matrix(d, k);
    h = Matrix(k, v);
    // W is drawn before H from one generator, so swapping these loops would change the result for
    // a given seed.
    for (double& z : w.data) z = std::fabs(sample_normal_chacha(rng)) * t;
    for (double& z : h.data) z = std::fabs(sample_normal_chacha(rng)) * t;
  } else {
    NndsvdFactors f = nndsvd_init(x, k, progress, threads, &xt);
    w = std::move(f.w);
    h = std::move(f.h);
  }

  const double tol = std::isfinite(o.convergence_tol) && o.convergence_tol > 0.0 ? o.convergence_tol : 0.0;
  NmfFit fit;
  // Frobenius keeps H transposed (HT, V x K) through the sweeps and updates W, HT and (W H)
  // at X's entries in place.
  Matrix ht = transpose(h, threads);
  std::vector<double> wh = product_at_entries(x, w, ht, threads);
  // Frobenius: W^T W and H H^T of the current factors serve both the loss and the next sweep.
  Matrix gram_w, gram_h;
  CsrMatrix ratio;  // KL: X's pattern with the ratios X / (W H + 1e-10)
  double prev;
  std::vector<double> column_values;  // Frobenius: X's values in column order, read every sweep
  std::vector<double> row_cross;      // Frobenius: each row's sum of x * (W H)
  double x2 = 0.0;                    // Frobenius: the sum of X's squared values
  if (o.loss == NmfLoss::Frobenius) {
    column_values = column_order_values(x, xt, threads);
    gram_w = dense_t_matmul(w, w, threads);
    gram_h = dense_matmul_t(h, h, threads);
    x2 = squared_sum(x);
    prev = frobenius_loss_parts(x, wh, gram_w, gram_h);
  } else {
    // The ratios reuse X's pattern entry for entry, which is why the column index built from X can
    // also serve this matrix.
    ratio.row_ptr = x.row_ptr;
    ratio.col_idx = x.col_idx;
    ratio.rows = x.rows;
    ratio.cols = x.cols;
    ratio.values.resize(x.nnz());
    prev = kl_loss_parts(x, wh, w, h, threads);
  }
  fit.error_history.push_back(prev);

  for (std::uint64_t it = 0; it < o.iters; ++it) {
    progress.poll();
    double cur;
    if (o.loss == NmfLoss::Frobenius) {
      // The order matters: H is updated with the Gram matrix of the old W, and the Gram matrix of
      // the new H then goes into the update of W. The last step renews gram_w for the loss and the
      // next sweep.
      gram_h = gram_of_transposed(ht, frobenius_update_ht(xt, column_values, w, gram_w, ht, threads), threads);
      gram_w = dense_t_gram(w, frobenius_update_w(x, ht, gram_h, w, wh, row_cross, threads), threads);
      cur = frobenius_loss_from(x2, row_cross, gram_w, gram_h);
    } else {
      for (std::size_t e = 0; e < x.nnz(); ++e) ratio.values[e] = x.values[e] / (wh[e] + 1e-10);
      const Matrix nh = dense_t_csr_matmul(w, ratio, threads, &xt);
      const std::vector<double> cw = column_sums(w);
      // Each cell of H is multiplied by its correction, so a cell that is zero stays zero. A
      // numerator of 3, a column sum of 2 and an old value of 0.5 give about 0.75.
      for (std::size_t r = 0; r < k; ++r)
        for (std::size_t c = 0; c < v; ++c) h.data[r * v + c] = (nh.data[r * v + c] / (cw[r] + 1e-10)) * h.data[r * v + c];
      ht = transpose(h, threads);
      // H has changed, so W H and the ratios must be refreshed before W is updated, or W would
      // follow the old H.
      wh = product_at_entries(x, w, ht, threads);
      for (std::size_t e = 0; e < x.nnz(); ++e) ratio.values[e] = x.values[e] / (wh[e] + 1e-10);
      const Matrix nw = csr_matmul(ratio, ht, threads);  // R' H^T
      const std::vector<double> rh = row_sums(h);
      for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < k; ++c) w.data[r * k + c] = (nw.data[r * k + c] / (rh[c] + 1e-10)) * w.data[r * k + c];
      wh = product_at_entries(x, w, ht, threads);
      cur = kl_loss_parts(x, wh, w, h, threads);
    }
    fit.error_history.push_back(cur);
    ++fit.iterations_run;
    // The loss is stored before this test, so the history holds iterations_run + 1 values even
    // when the loop stops early.
    if (relative_change_below(cur, prev, tol)) {
      fit.converged = true;
      break;
    }
    prev = cur;
  }
  // The Frobenius sweeps changed only ht, so h still holds the starting factor until this point.
  if (o.loss == NmfLoss::Frobenius) h = transpose(ht, threads);
  x = CsrMatrix();
  ratio = CsrMatrix();

  const std::vector<double> s = row_sums(h);
  fit.topic_rows = Matrix(k, v);
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < v; ++c)
      fit.topic_rows.data[r * v + c] = s[r] > 0.0 ? h.data[r * v + c] / s[r] : 1.0 / static_cast<double>(v);
  // Dividing H's rows by their sums removes a scale that is moved into W here. Weights (1, 2) with
  // row sums (4, 1) become (4, 2), then 2/3 and 1/3.
  fit.doc_rows = Matrix(d, k);
  std::vector<double> u(k);
  for (std::size_t r = 0; r < d; ++r) {
    double total = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      u[c] = w.data[r * k + c] * s[c];
      total += u[c];
    }
    for (std::size_t c = 0; c < k; ++c)
      fit.doc_rows.data[r * k + c] = total > 0.0 ? u[c] / total : 1.0 / static_cast<double>(k);
  }
  fit.h = std::move(h);
  fit.w = std::move(w);
  fit.num_topics = o.num_topics;
  fit.vocab_size = vocab_size;
  // With zero iterations this is the loss of the starting factors, since the history already has
  // that entry.
  fit.final_error = fit.error_history.back();
  return fit;
}

}  // namespace merova
