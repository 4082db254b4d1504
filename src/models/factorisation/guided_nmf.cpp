/*
 * Factorises a document-word matrix and a seed matrix together, both products sharing one topic
 * factor S. fit_guided_nmf builds X, takes its start factors, then repeats sweeps that update A
 * and B against the current S and afterwards S against the new A and B, recording the objective
 * each time. The Gram matrix of S is carried from one sweep to the next and has to match S
 * whenever it is read. At the end the row sums of S turn the raw factors into normalised topic and
 * document rows and pick one topic per seed group.
 */
#include "models/factorisation/guided_nmf.hpp"

#include <cmath>
#include <limits>

#include "core/base/convergence.hpp"
#include "core/base/error.hpp"
#include "core/random/uniform.hpp"
#include "models/factorisation/nmf_update.hpp"
#include "models/factorisation/nmf_kernels.hpp"
#include "models/factorisation/svd.hpp"

namespace merova {

namespace {

// guidance * ||Y - B S||^2 + ||X - A S||^2, the seed term summed in row-major order; the data
// term from A^T A and S S^T, which the sweeps compute anyway.
double guided_objective(const CsrMatrix& x, const Matrix& y, const Matrix& a, const Matrix& s,
                        const Matrix& b, const Matrix& gram_a, const Matrix& gram_s, double guidance,
                        int threads) {
  const Matrix bs = dense_matmul(b, s, threads);
  double e_y = 0.0;
  for (std::size_t i = 0; i < y.data.size(); ++i) {
    const double r = y.data[i] - bs.data[i];
    e_y += r * r;
  }
  // A S is evaluated at the stored entries of X only; the Gram matrices account for the rest. The
  // loss carries a factor of one half, hence the 2.0 that restores the full squared norm.
  const std::vector<double> as = product_at_entries(x, a, transpose(s, threads), threads);
  return guidance * e_y + 2.0 * frobenius_loss_parts(x, as, gram_a, gram_s);
}

std::vector<double> row_totals(const Matrix& m) {
  std::vector<double> t(m.rows, 0.0);
  for (std::size_t r = 0; r < m.rows; ++r)
    for (double v : m.row(r)) t[r] += v;
  return t;
}

}  // namespace

Matrix uniform_matrix(std::size_t rows, std::size_t cols, ChaCha8& rng) {
  Matrix m(rows, cols);
  for (double& v : m.data) v = uniform01(rng);
  return m;
}

Matrix normalized_rows(const Matrix& m) {
  Matrix out(m.rows, m.cols);
  const std::vector<double> t = row_totals(m);
  for (std::size_t r = 0; r < m.rows; ++r)
    if (t[r] > 0.0)
      for (std::size_t c = 0; c < m.cols; ++c) out(r, c) = m(r, c) / t[r];
  return out;
}

GuidedNmfFit fit_guided_nmf(const std::vector<std::vector<std::uint32_t>>& documents, GuidedNmfProblem p,
                            Progress& progress) {
  const Matrix y = std::move(p.seed_rows);
  const std::size_t v = static_cast<std::size_t>(p.vocab_size), k = static_cast<std::size_t>(p.num_topics);
  const std::size_t g = y.rows;
  const int threads = p.threads;
  CsrMatrix x = p.tfidf ? tfidf_matrix(documents, v) : count_matrix(documents, v);
  const std::size_t d = x.rows;
  ensure(d >= 1 && k >= 1 && g >= 1 && v >= 1 && y.cols == v, "fit_guided_nmf: empty problem");
  const CsrTranspose xt = transpose_pattern(x);

  Matrix a, s, b;
  switch (p.start) {
    // The three matrices come from one generator, so the order A, S, B is part of what a seed
    // reproduces.
    case GuidedNmfStart::Random:
      a = uniform_matrix(d, k, p.rng);
      s = uniform_matrix(k, v, p.rng);
      b = uniform_matrix(g, k, p.rng);
      break;
    case GuidedNmfStart::Nndsvd: {
      ensure(k <= d && k <= v, "fit_guided_nmf: NNDSVD needs K <= min(D, V)");
      NndsvdFactors f = nndsvd_init(x, k, progress, threads, &xt);
      a = std::move(f.w);
      s = std::move(f.h);
      b = Matrix(g, k, 1.0 / static_cast<double>(k));
      break;
    }
    case GuidedNmfStart::Given:
      a = std::move(p.init_a);
      s = std::move(p.init_s);
      b = std::move(p.init_b);
      break;
  }
  ensure(a.rows == d && a.cols == k && s.rows == k && s.cols == v && b.rows == g && b.cols == k,
         "fit_guided_nmf: start factors of the wrong shape");

  GuidedNmfFit fit;
  const double guidance = p.guidance, tol = p.convergence_tol;
  Matrix gram_s = dense_matmul_t(s, s, threads);  // S S^T of the current S
  double prev = guided_objective(x, y, a, s, b, dense_t_matmul(a, a, threads), gram_s, guidance, threads);
  fit.objective_history.push_back(prev);
  for (std::uint64_t it = 0; it < p.iters; ++it) {
    progress.poll();
    update_entries(a, csr_matmul_t(x, s, threads), dense_matmul(a, gram_s, threads));
    update_entries(b, dense_matmul_t(y, s, threads), dense_matmul(b, gram_s, threads));
    const Matrix nx = dense_t_csr_matmul(a, x, threads, &xt);
    const Matrix ny = dense_t_matmul(b, y, threads);
    const Matrix gram_a = dense_t_matmul(a, a, threads);
    const Matrix dx = dense_matmul(gram_a, s, threads);
    const Matrix dy = dense_matmul(dense_t_matmul(b, b, threads), s, threads);
    // The numerators and denominators were all computed from the old S, so it can be overwritten
    // in place. With guidance 3, ny 2, nx 4, dy 1 and dx 2 the factor is (6 + 4) / (3 + 2) = 2 and
    // the entry doubles. The 1e-10 keeps a zero denominator from dividing, and an entry that is
    // zero stays zero.
    for (std::size_t i = 0; i < s.data.size(); ++i)
      s.data[i] = ((ny.data[i] * guidance + nx.data[i]) / (dy.data[i] * guidance + dx.data[i] + 1e-10)) * s.data[i];
    // S has just changed, so its Gram matrix is refreshed for the objective below and for the next
    // sweep's updates of A and B; gram_a is still current.
    gram_s = dense_matmul_t(s, s, threads);
    const double cur = guided_objective(x, y, a, s, b, gram_a, gram_s, guidance, threads);
    fit.objective_history.push_back(cur);
    ++fit.iterations_run;
    // The value is already recorded when the loop stops, so the history holds iterations_run + 1
    // entries, and just the starting one when iters is 0.
    if (relative_change_below(cur, prev, tol)) {
      fit.converged = true;
      break;
    }
    prev = cur;
  }

  const std::vector<double> sk = row_totals(s);
  fit.topic_rows = normalized_rows(s);
  // Dividing a row of S by its sum moves that scale into the matching column of A. With a row sum
  // of 4, a weight of 0.5 counts as 2, which makes topics comparable within a document; the seed
  // groups below scale B likewise.
  Matrix weighted(d, k);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < k; ++c) weighted(r, c) = a(r, c) * sk[c];
  fit.doc_rows = normalized_rows(weighted);
  fit.seed_topic_indices.resize(g);
  for (std::size_t gi = 0; gi < g; ++gi) {
    double best = -std::numeric_limits<double>::infinity();
    std::uint64_t idx = 0;
    for (std::size_t c = 0; c < k; ++c) {
      const double val = b(gi, c) * sk[c];
      if (val >= best) {
        best = val;
        idx = c;
      }
    }
    fit.seed_topic_indices[gi] = idx;
  }
  // Rounding can leave the loss slightly below zero for a near-exact fit, and the clamp keeps the
  // square root from returning NaN.
  fit.reconstruction_error = std::sqrt(std::max(2.0 * frobenius_loss(x, a, s, threads), 0.0));
  fit.a = std::move(a);
  fit.s = std::move(s);
  fit.b = std::move(b);
  fit.num_topics = p.num_topics;
  fit.vocab_size = p.vocab_size;
  fit.num_groups = g;
  return fit;
}

}  // namespace merova
