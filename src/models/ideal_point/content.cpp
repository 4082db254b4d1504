/*
 * Evaluates the softmax word model whose topics shift linearly with an author's position, and the
 * two halves of its M-step. The content objectives take all topics' content at fixed positions,
 * one parallel task per topic, and finish_content adds the penalties and flips the sign for the
 * minimiser. The position functions take the opposite half: they first reduce one author's counts
 * or embedding sums to the small statistic s, then solve_position minimises position_objective
 * over x at fixed content. Normalisers subtract the largest score before exponentiating, so that
 * large scores do not overflow.
 */
#include "models/ideal_point/content.hpp"

#include <cmath>
#include <limits>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/lbfgs.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/ideal_point/score_kernels.hpp"

namespace merova {

namespace {

constexpr std::size_t kMaxFusedDims = 8;  // position dimensions whose moments live on the stack

// Recovers L from the shapes: 3 topics with 6 loading rows give 2 dimensions. Rows that are not a
// whole multiple of the topics, or of another width, are an internal error, since callers index
// the rows by raw pointer from here on.
std::size_t dims_of(const Matrix& base, const Matrix& rows) {
  ensure(base.rows > 0 && rows.rows % base.rows == 0 && rows.cols == base.cols,
         "ideal point: loading rows do not match the topics");
  return rows.rows / base.rows;
}

// The penalties, topic by topic (alpha_k, then W_k0 .. W_k,L-1), added to the data terms of
// the topics in order; returns the negated total and negates the gradient.
double finish_content(std::span<const double> psi, std::span<double> gradient, const std::vector<double>& values,
                      std::size_t k_topics, std::size_t f, std::size_t l, double tau_alpha, double tau_w) {
  double total = 0.0;
  for (double v : values) total += v;
  // Adds the Gaussian term -tau/2 x^2 for one block of f entries, and its derivative -tau x, while
  // the signs still belong to a maximisation. With tau 2 and an entry of 3 the total falls by 9
  // and the gradient by 6.
  auto penalise = [&](std::size_t start, double tau) {
    for (std::size_t i = start; i < start + f; ++i) {
      gradient[i] -= tau * psi[i];
      total -= tau / 2.0 * psi[i] * psi[i];
    }
  };
  for (std::size_t k = 0; k < k_topics; ++k) {
    penalise(k * f, tau_alpha);
    for (std::size_t j = 0; j < l; ++j) penalise(k_topics * f + (k * l + j) * f, tau_w);
  }
  for (double& g : gradient) g = -g;
  return -total;
}

}  // namespace

double largest_score(std::span<const double> ell) {
  // Four running maxima, so the loop vectorises; the maximum is exact, whatever the lanes.
  constexpr double kLow = -std::numeric_limits<double>::infinity();
  double m[4] = {kLow, kLow, kLow, kLow};
  const std::size_t n = ell.size(), body = n - n % 4;
  for (std::size_t i = 0; i < body; i += 4)
    for (std::size_t l = 0; l < 4; ++l) m[l] = ell[i + l] > m[l] ? ell[i + l] : m[l];  // NaN never replaces it
  for (std::size_t i = body; i < n; ++i) m[0] = ell[i] > m[0] ? ell[i] : m[0];
  const double a = m[0] > m[1] ? m[0] : m[1], b = m[2] > m[3] ? m[2] : m[3];
  return a > b ? a : b;
}

// For finite scores the largest exponential is 1 once the maximum m is taken off, so the sum s is
// at least 1 and cannot vanish; m is put back in the log. Scores {0, ln 3} give exponentials {1/3,
// 1}, s = 4/3, probabilities {1/4, 3/4} and the return value ln 4. An empty vector returns -inf
// untouched.
double softmax_scores(std::vector<double>& ell) {
  const double m = largest_score(ell);
  if (ell.empty()) return m;
  const double s = shifted_exp_sum(ell.data(), m, ell.size());
  for (double& p : ell) p /= s;
  return m + std::log(s);
}

void shifted_scores(const Matrix& base, const Matrix& rows, std::size_t k, std::span<const double> x,
                    std::vector<double>& ell) {
  const std::size_t l = dims_of(base, rows), v = base.cols;
  // A position shorter than L is allowed: the dimensions left out contribute nothing, as if they
  // were zero, and an empty one gives the base scores alone.
  ensure(k < base.rows && x.size() <= l, "ideal point: position longer than the loadings");
  ell.resize(v);
  shifted_scores_max(base.row(k).data(), rows.data.data() + k * l * v, v, x.data(), x.size(), v, ell.data());
}

std::vector<double> topic_word_at_position(const Matrix& base, const Matrix& rows, std::size_t k,
                                           std::span<const double> x) {
  std::vector<double> p;
  shifted_scores(base, rows, k, x, p);
  softmax_scores(p);
  return p;
}

double content_objective_counts(std::span<const double> psi, std::span<double> gradient,
                                const CountContentProblem& p) {
  const std::size_t K = p.num_topics, V = p.num_words, L = p.num_dims, A = p.positions->rows;
  // Raw pointers into psi, gradient and counts follow, so a shape mismatch has to stop here. psi
  // holds K * V * (L + 1) values: 2 topics, 100 words and 1 dimension make 400.
  ensure(psi.size() == K * V * (L + 1) && gradient.size() == psi.size() && p.counts->num_authors() == A &&
             p.counts->n.size() >= K * p.counts->words.size() &&
             p.totals->rows == A && p.totals->cols >= K && p.positions->cols >= L,
         "ideal point content objective: shapes disagree");
  std::vector<double> values(K, 0.0);
  parallel_for(
      K,
      [&](std::size_t k) {
        const double* al = psi.data() + k * V;
        const double* w = psi.data() + K * V + k * L * V;
        double* ga = gradient.data() + k * V;
        double* gw = gradient.data() + K * V + k * L * V;
        std::fill(ga, ga + V, 0.0);
        std::fill(gw, gw + L * V, 0.0);
        // ell holds the scores, then their exponentials; nd the author's counts over the
        // vocabulary (zero off its words) while its gradient is added.
        std::vector<double> ell(V), nd(V, 0.0);
        const AuthorWordCounts& c = *p.counts;
        double value = 0.0;
        for (std::size_t a = 0; a < A; ++a) {
          const double* x = p.positions->row(a).data();
          const double m = shifted_scores_max(al, w, V, x, L, V, ell.data());
          const double total = (*p.totals)(a, k);
          const std::size_t nw = c.size(a);
          const std::uint32_t* words = c.words_of(a);
          const double* nk = c.counts_of(a, k);
          // Must come before shifted_exp_sum, which overwrites the scores in ell with
          // exponentials.
          const double dot = sparse_dot(nk, words, ell.data(), nw);
          const double s = shifted_exp_sum(ell.data(), m, V);
          value += dot - total * (m + std::log(s));
          for (std::size_t i = 0; i < nw; ++i) nd[words[i]] = nk[i];
          // Since ell holds unnormalised exponentials, total / s scales them straight to the
          // model's expected counts, total times the word probability, to be set against the
          // counts in nd.
          add_content_gradient(ell.data(), nd.data(), total / s, x, L, V, V, ga, gw);
          // Clearing just the author's own words restores the zeros for the next author at the
          // cost of nw writes instead of V.
          for (std::size_t i = 0; i < nw; ++i) nd[words[i]] = 0.0;
        }
        values[k] = value;
      },
      p.num_threads);
  return finish_content(psi, gradient, values, K, V, L, p.tau_alpha, p.tau_w);
}

void embedding_word_scores(const Matrix& rho, const double* alpha, const double* loadings, std::size_t num_topics,
                           std::size_t num_dims, Matrix& scores, Matrix& loading_scores, int num_threads) {
  const std::size_t e = rho.cols;
  embedding_logits_into(rho, alpha, num_topics, e, e, scores, num_threads);
  embedding_logits_into(rho, loadings, num_topics * num_dims, e, e, loading_scores, num_threads);
}

// Leaves the probabilities in ell, from which the mean embedding e is summed; e is also the
// derivative of the log normaliser with respect to alpha_k. Just the first min(e.size(), rho.cols)
// components are filled, and any others stay zero.
double shifted_topic_normaliser(const Matrix& scores, const Matrix& loading_scores, std::size_t k,
                                std::span<const double> x, const Matrix& rho, std::span<double> e,
                                std::vector<double>& ell) {
  shifted_scores(scores, loading_scores, k, x, ell);
  const double z = softmax_scores(ell);
  const std::size_t width = std::min(e.size(), rho.cols);
  std::fill(e.begin(), e.end(), 0.0);
  weighted_row_sum(ell.data(), rho.data.data(), rho.cols, width, ell.size(), e.data());
  return z;
}

double content_objective_embeddings(std::span<const double> psi, std::span<double> gradient,
                                    const EmbeddingContentProblem& p, Matrix& scores, Matrix& loading_scores) {
  const Matrix& rho = *p.rho;
  const Matrix& x = *p.positions;
  const std::size_t K = p.num_topics, L = p.num_dims, E = rho.cols, A = x.rows;
  ensure(psi.size() == K * E * (L + 1) && gradient.size() == psi.size() && p.sums->rows == A &&
             p.sums->cols >= K * E && p.totals->rows == A && p.totals->cols >= K && x.cols >= L,
         "ideal point content objective: shapes disagree");
  embedding_word_scores(rho, psi.data(), psi.data() + K * E, K, L, scores, loading_scores, p.num_threads);
  // On one dimension with over 64 authors, a topic pays for 64 vocabulary passes instead of A, at
  // the price of interpolated normalisers. Exactly 64 authors still take the direct branch.
  const bool grid = L == 1 && A > kPositionGridAuthors;
  std::vector<double> values(K, 0.0);
  parallel_for(
      K,
      [&](std::size_t k) {
        std::vector<double> ell, z(A), e(A * E), q(grid ? A * E : 0);
        if (!grid) {
          for (std::size_t a = 0; a < A; ++a)
            z[a] = shifted_topic_normaliser(scores, loading_scores, k, x.row(a).first(L), rho,
                                            std::span<double>(e).subspan(a * E, E), ell);
        } else {
          double lo = std::numeric_limits<double>::infinity(), hi = -lo;
          for (std::size_t a = 0; a < A; ++a) {
            const double xa = x(a, 0);
            if (std::isnan(xa)) continue;
            lo = std::fmin(lo, xa);
            hi = std::fmax(hi, xa);
          }
          // Positions that all but coincide would make the grid step close to zero and the
          // division by h meaningless, so one normaliser at lo serves all authors.
          if (!(hi - lo >= 1e-9)) {
            std::vector<double> e0(E);
            const double pos[1] = {lo};
            const double z0 = shifted_topic_normaliser(scores, loading_scores, k, pos, rho, e0, ell);
            for (std::size_t a = 0; a < A; ++a) {
              z[a] = z0;
              for (std::size_t c = 0; c < E; ++c) {
                e[a * E + c] = e0[c];
                q[a * E + c] = lo * e0[c];
              }
            }
          } else {
            constexpr std::size_t kGrid = kPositionGridAuthors;
            // 64 points make 63 steps. Positions from -1.5 to 1.65 give h = 0.05; an author at
            // 0.07 has t = 31.4, so i = 31, w = 0.4 and z is 0.6 gz[31] + 0.4 gz[32].
            const double h = (hi - lo) / static_cast<double>(kGrid - 1);
            std::vector<double> gz(kGrid), gp(kGrid), ge(kGrid * E);
            for (std::size_t i = 0; i < kGrid; ++i) {
              gp[i] = lo + static_cast<double>(i) * h;
              const double pos[1] = {gp[i]};
              gz[i] = shifted_topic_normaliser(scores, loading_scores, k, pos, rho,
                                               std::span<double>(ge).subspan(i * E, E), ell);
            }
            for (std::size_t a = 0; a < A; ++a) {
              const double t = (x(a, 0) - lo) / h;
              // The cap of 62 keeps i + 1 on the grid: the author at hi has t = 63, which becomes
              // i = 62 with w = 1, the last grid point.
              std::size_t i = t >= 0.0 ? static_cast<std::size_t>(std::fmin(std::floor(t), 62.0)) : 0;
              const double w = t - static_cast<double>(i);
              z[a] = (1.0 - w) * gz[i] + w * gz[i + 1];
              for (std::size_t c = 0; c < E; ++c) {
                const double e0 = ge[i * E + c], e1 = ge[(i + 1) * E + c];
                e[a * E + c] = (1.0 - w) * e0 + w * e1;
                // q is the derivative of the interpolated z with respect to W_k, which weighs the
                // two grid points' own positions, not the author's. Using x times e here would
                // give a gradient that disagrees with the returned value and can upset the line
                // search.
                q[a * E + c] = (1.0 - w) * (gp[i] * e0) + w * (gp[i + 1] * e1);
              }
            }
          }
        }
        const double* al = psi.data() + k * E;
        const double* wk = psi.data() + K * E + k * L * E;
        double* ga = gradient.data() + k * E;
        double* gw = gradient.data() + K * E + k * L * E;
        std::fill(ga, ga + E, 0.0);
        std::fill(gw, gw + L * E, 0.0);
        std::vector<double> u(E);
        double value = 0.0;
        for (std::size_t a = 0; a < A; ++a) {
          const auto xa = x.row(a);
          const double* t = p.sums->row(a).data() + k * E;
          const double total = (*p.totals)(a, k);
          double dot = 0.0;
          // The counts enter through the embedding sums T alone: the shifted content uc times
          // t[c], summed over c, gives counts times scores without touching the vocabulary.
          for (std::size_t c = 0; c < E; ++c) {
            double uc = al[c];
            for (std::size_t j = 0; j < L; ++j) uc += xa[j] * wk[j * E + c];
            dot += uc * t[c];
          }
          value += dot - total * z[a];
          const double* ea = e.data() + a * E;
          for (std::size_t c = 0; c < E; ++c) ga[c] += t[c] - total * ea[c];
          for (std::size_t j = 0; j < L; ++j)
            for (std::size_t c = 0; c < E; ++c) {
              const double qc = grid ? q[a * E + c] : xa[j] * ea[c];
              gw[j * E + c] += xa[j] * t[c] - total * qc;
            }
        }
        values[k] = value;
      },
      p.num_threads);
  return finish_content(psi, gradient, values, K, E, L, p.tau_alpha, p.tau_w);
}

double position_objective(std::span<const double> x, std::span<double> gradient, const PositionProblem& p,
                          std::vector<double>& ell) {
  const Matrix& base = *p.base;
  const Matrix& rows = *p.rows;
  const std::size_t K = base.rows, L = x.size(), V = base.cols, dims = dims_of(base, rows);
  ensure(L <= dims && p.s.size() >= K * L && p.totals.size() >= K && gradient.size() == L,
         "ideal point position objective: shapes disagree");
  std::fill(gradient.begin(), gradient.end(), 0.0);
  double value = 0.0;
  ell.resize(V);
  double moments[kMaxFusedDims];
  std::vector<double> more(L > kMaxFusedDims ? L : 0);
  double* mo = L > kMaxFusedDims ? more.data() : moments;
  for (std::size_t k = 0; k < K; ++k) {
    const double* r = rows.data.data() + k * dims * V;
    const double m = shifted_scores_max(base.row(k).data(), r, V, x.data(), L, V, ell.data());
    // One pass yields the sum of exponentials and, per dimension, the loadings summed with those
    // weights; mo[j] / sum is then the mean loading under the topic's word distribution, the
    // gradient of z.
    const double sum = exp_sum_moments(ell.data(), m, r, V, L, V, mo);
    const double z = m + std::log(sum);
    const double* s = p.s.data() + k * L;
    double dot = 0.0;
    for (std::size_t j = 0; j < L; ++j) dot += x[j] * s[j];
    value += dot - p.totals[k] * z;
    for (std::size_t j = 0; j < L; ++j) gradient[j] += s[j] - p.totals[k] * (mo[j] / sum);
  }
  for (std::size_t j = 0; j < L; ++j) {
    // The log normaliser is convex in x, so with nonnegative totals and tau_x > 0 the penalised
    // problem has a single optimum, whatever the start.
    value -= p.tau_x / 2.0 * x[j] * x[j];
    gradient[j] = -(gradient[j] - p.tau_x * x[j]);
  }
  return -value;
}

std::vector<double> solve_position(const PositionProblem& p, std::span<const double> start) {
  std::vector<double> ell;
  auto objective = [&](std::span<const double> x, std::span<double> g) { return position_objective(x, g, p, ell); };
  return lbfgs_minimize(objective, std::vector<double>(start.begin(), start.end()), 30, 1e-5, false).x;
}

std::vector<double> update_position_counts(const Matrix& alpha, const Matrix& loadings, const AuthorWordCounts& n,
                                           std::size_t a, std::span<const double> totals,
                                           std::span<const double> start, std::size_t num_dims,
                                           double x_prior_variance) {
  const std::size_t K = alpha.rows, L = num_dims;
  ensure(a < n.num_authors() && n.n.size() >= K * n.words.size() && loadings.rows == K * L,
         "ideal point position update: shapes disagree");
  const std::size_t nw = n.size(a);
  const std::uint32_t* words = n.words_of(a);
  PositionProblem p{&alpha, &loadings, totals, std::vector<double>(K * L, 0.0), 1.0 / x_prior_variance};
  // s does not depend on x, so the author's words are read once here and the solver needs just
  // these K x L numbers beside the normalisers. Counts {2, 1} on words with loadings 0.5 and -1
  // give s = 0.
  for (std::size_t k = 0; k < K; ++k) {
    const double* nk = n.counts_of(a, k);
    for (std::size_t j = 0; j < L; ++j) {
      const auto w = loadings.row(k * L + j);
      double s = 0.0;
      for (std::size_t i = 0; i < nw; ++i) s += nk[i] * w[words[i]];
      p.s[k * L + j] = s;
    }
  }
  return solve_position(p, start.first(L));
}

std::vector<double> update_position_embeddings(const Matrix& scores, const Matrix& loading_scores,
                                               const Matrix& loadings, std::span<const double> sums,
                                               std::span<const double> totals, std::span<const double> start,
                                               std::size_t num_dims, double x_prior_variance) {
  const std::size_t K = scores.rows, L = num_dims, E = loadings.cols;
  ensure(sums.size() >= K * E && loadings.rows == K * L, "ideal point position update: shapes disagree");
  // The word scores must come from the same content as loadings, or s and the normalisers would
  // describe different models.
  PositionProblem p{&scores, &loading_scores, totals, std::vector<double>(K * L, 0.0), 1.0 / x_prior_variance};
  // A word's loading score is rho_v . W_kj, so counts times scores summed over words equal T_ak .
  // W_kj, and E products replace a walk over the author's words.
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t j = 0; j < L; ++j) {
      const auto w = loadings.row(k * L + j);
      double s = 0.0;
      for (std::size_t c = 0; c < E; ++c) s += sums[k * E + c] * w[c];
      p.s[k * L + j] = s;
    }
  return solve_position(p, start.first(L));
}

}  // namespace merova
