/*
 * Fits the Poisson scaling model by blocks of damped Newton steps. CountLayout turns the author
 * rows into a by-word index, and wordfish_start_positions finds the first theta by power
 * iteration. Each pass of estimate_wordfish then updates words, authors and control offsets in
 * that order, each block reading what the one before has just written, and rescales before it
 * takes the log-likelihood. Inside a parallel block a unit writes only its own slots, so units
 * never wait on each other. wordfish_position_se works from a finished fit and needs no counts.
 */
#include "models/text_scaling/wordfish.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/convergence.hpp"
#include "core/base/parallel.hpp"

namespace merova {

namespace {

// Largest change of one parameter in one Newton step. On a log-rate intercept, 5 multiplies a rate
// by about 148, which limits how far a poor quadratic approximation can throw the rates.
constexpr double kStepClamp = 5.0;
constexpr std::size_t kChunk = 16;

double clamp_step(double s) { return std::clamp(s, -kStepClamp, kStepClamp); }

// The count matrix by word (ascending author within each word) and by level.
struct CountLayout {
  std::size_t n = 0, v = 0, levels = 1;
  std::vector<std::size_t> col_start;            // V + 1
  std::vector<std::uint32_t> col_author;         // nnz
  std::vector<double> col_count;                 // nnz
  std::vector<std::vector<std::uint64_t>> level_authors;  // L, ascending

  // Builds the word index by a counting sort: count the cells of each word, turn the counts into
  // offsets, then place the cells. It also checks the word indices and levels, so callers
  // construct it before they index anything by either.
  CountLayout(const CountRows& rows, const std::vector<std::uint64_t>& author_level, std::uint64_t num_levels,
              std::uint64_t num_words)
      : n(rows.size()), v(num_words), levels(num_levels) {
    ensure(author_level.size() == n, "wordfish: one level per author");
    ensure(num_levels >= 1, "wordfish: at least one level");
    col_start.assign(v + 1, 0);
    for (const auto& row : rows)
      for (const auto& [j, y] : row) {
        ensure(j < v, "wordfish: word index out of range");
        // Counting one slot ahead lets the running sum below turn counts into starts: words with
        // 2, 0 and 3 cells give col_start 0, 2, 2, 5, and the middle word gets an empty range.
        ++col_start[j + 1];
      }
    for (std::size_t j = 0; j < v; ++j) col_start[j + 1] += col_start[j];
    col_author.resize(col_start[v]);
    col_count.resize(col_start[v]);
    // Write cursors, one per word, so that col_start itself stays intact. Visiting the authors in
    // ascending order is what sorts each word's cells by author.
    std::vector<std::size_t> next(col_start.begin(), col_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& [j, y] : rows[i]) {
        col_author[next[j]] = static_cast<std::uint32_t>(i);
        col_count[next[j]++] = y;
      }
    level_authors.resize(levels);
    for (std::size_t i = 0; i < n; ++i) {
      ensure(author_level[i] < levels, "wordfish: level out of range");
      level_authors[author_level[i]].push_back(i);
    }
  }
};

// Work is taken as the full n by v grid and not the nonzero cells, because the rate sums run over
// every author and word pair.
std::int64_t block_threads(std::int64_t requested, std::size_t n, std::size_t v) {
  return threads_for_work(requested, static_cast<double>(n) * static_cast<double>(v));
}

// base[c][j] = psi_j + delta_{c, j}: the word part of a rate for authors of level c.
void fill_word_bases(std::vector<std::vector<double>>& base, const std::vector<double>& psi,
                     const std::vector<std::vector<double>>& delta) {
  base.resize(delta.size());
  for (std::size_t c = 0; c < delta.size(); ++c) {
    base[c].resize(psi.size());
    for (std::size_t j = 0; j < psi.size(); ++j) base[c][j] = psi[j] + delta[c][j];
  }
}

// theta and alpha of each level's authors, contiguous, in ascending author order.
void gather_levels(const CountLayout& layout, const std::vector<double>& theta, const std::vector<double>& alpha,
                   std::vector<std::vector<double>>& g_theta, std::vector<std::vector<double>>& g_alpha) {
  // The rate kernels read plain contiguous arrays, hence the copies. They are snapshots: after
  // theta or alpha changes they must be gathered again.
  g_theta.resize(layout.levels);
  g_alpha.resize(layout.levels);
  for (std::size_t c = 0; c < layout.levels; ++c) {
    const auto& authors = layout.level_authors[c];
    g_theta[c].resize(authors.size());
    g_alpha[c].resize(authors.size());
    for (std::size_t k = 0; k < authors.size(); ++k) {
      g_theta[c][k] = theta[authors[k]];
      g_alpha[c][k] = alpha[authors[k]];
    }
  }
}

// Per-author log-likelihood terms into `parts`, summed in author order.
double log_likelihood_with(const CountRows& rows, const std::vector<double>& alpha, const std::vector<double>& beta,
                           const std::vector<double>& theta, const std::vector<std::uint64_t>& author_level,
                           const std::vector<std::vector<double>>& base, std::vector<double>& parts,
                           std::int64_t threads) {
  const std::size_t n = rows.size(), v = beta.size();
  parts.resize(n);
  parallel_for(
      n,
      [&](std::size_t i) {
        const double* b = base[author_level[i]].data();
        double observed = 0.0;
        // A zero count adds nothing to this sum, so the stored cells are enough, while the
        // expected rates must cover all v words. A cell with y = 2 and log-rate 0.5 adds 1.0 here,
        // and its rate of about 1.65 is taken off through rate_sum.
        for (const auto& [j, y] : rows[i]) observed += y * (theta[i] * beta[j] + (b[j] + alpha[i]));
        parts[i] = observed - rate_sum(beta.data(), b, v, theta[i], alpha[i]);
      },
      block_threads(threads, n, v), kChunk);
  double total = 0.0;
  // Adding serially in author order keeps the rounding the same for any number of threads.
  for (double p : parts) total += p;
  return total;
}

void normalise(std::vector<double>& t) {
  double sq = 0.0;
  for (double x : t) sq += x * x;
  // The floor keeps an all-zero vector at zero instead of dividing 0 by 0.
  const double norm = std::max(std::sqrt(sq), 1e-9);
  for (double& x : t) x /= norm;
}

}  // namespace

double prior_precision(double sd) { return std::isfinite(sd) && sd > 0.0 ? 1.0 / (sd * sd) : 0.0; }

// Solves the block by Cramer's rule. Callers pass the gradient and the Hessian of a log posterior,
// whose diagonal is not positive, and subtract the result: g = (2, 1) with h00 = -4, h11 = -2 and
// h01 = 0 has det 8 and gives (-0.5, -0.5), so both parameters rise by 0.5.
Step2 newton_step_2x2(double g0, double g1, double h00, double h01, double h11) {
  double det = h00 * h11 - h01 * h01;
  if (std::fabs(det) < 1e-12) {
    // Lowering the diagonal pushes a negative semidefinite H away from singular, in the same
    // direction as a prior's precision would.
    h00 -= 1e-6;
    h11 -= 1e-6;
    det = h00 * h11 - h01 * h01;
    if (std::fabs(det) < 1e-12) return {};
  }
  return {clamp_step((h11 * g0 - h01 * g1) / det), clamp_step((h00 * g1 - h01 * g0) / det)};
}

std::vector<double> wordfish_start_positions(const CountRows& rows, const std::vector<std::uint64_t>& author_level,
                                             std::uint64_t num_levels, std::uint64_t num_words,
                                             std::int64_t num_threads) {
  // The layout comes first because its constructor rejects a bad word index or level before the
  // tables below are indexed with them.
  const CountLayout layout(rows, author_level, num_levels, num_words);
  const std::size_t n = layout.n, v = layout.v, levels = layout.levels;
  // Level means of ln(y + 1) per word, author means, and the grand mean.
  std::vector<double> level_sum(levels * v, 0.0), level_cells(levels * v, 0.0), author_mean(n, 0.0);
  double grand = 0.0;
  std::size_t cells = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    // The means cover stored cells only; a word the author did not use is left out and not counted
    // as ln(1) = 0.
    for (const auto& [j, y] : rows[i]) {
      const double l = std::log(y + 1.0);
      s += l;
      level_sum[author_level[i] * v + j] += l;
      level_cells[author_level[i] * v + j] += 1.0;
      grand += l;
    }
    cells += rows[i].size();
    // An author with no cells gets mean 0 rather than 0 / 0. The grand mean and the level means
    // below are guarded likewise.
    author_mean[i] = s / static_cast<double>(std::max<std::size_t>(rows[i].size(), 1));
  }
  grand = cells ? grand / static_cast<double>(cells) : 0.0;
  for (std::size_t k = 0; k < level_sum.size(); ++k)
    level_sum[k] = level_cells[k] > 0.0 ? level_sum[k] / level_cells[k] : 0.0;
  // Z at the nonzero cells, by author and by word.
  std::vector<std::vector<double>> z_row(n);
  // The same Z values are kept in both orders, so that each half of an iteration reads its own in
  // sequence. A cell with log count 1.1, author mean 0.9, level mean 1.3 and grand mean 1.0
  // becomes 1.1 - 0.9 - 1.3 + 1.0 = -0.1.
  std::vector<double> z_col(layout.col_author.size());
  for (std::size_t i = 0; i < n; ++i) {
    z_row[i].reserve(rows[i].size());
    for (const auto& [j, y] : rows[i])
      z_row[i].push_back(std::log(y + 1.0) - author_mean[i] - level_sum[author_level[i] * v + j] + grand);
  }
  for (std::size_t j = 0; j < v; ++j)
    for (std::size_t p = layout.col_start[j]; p < layout.col_start[j + 1]; ++p) {
      const std::size_t i = layout.col_author[p];
      z_col[p] = std::log(layout.col_count[p] + 1.0) - author_mean[i] - level_sum[author_level[i] * v + j] + grand;
    }
  std::vector<double> t(n), u(v);
  // An uneven start without random numbers: author 0 begins at -3 and author 3 at 0.123 * ln 4,
  // about 0.17. The logarithm keeps authors seven apart from starting equal.
  for (std::size_t i = 0; i < n; ++i)
    t[i] = 0.123 * std::log(static_cast<double>(i) + 1.0) + (static_cast<double>(i % 7) - 3.0);
  normalise(t);
  // 100 short regions of one multiply-add per nonzero cell each: a team pays only for large
  // matrices.
  const std::int64_t threads = threads_for_work(num_threads, static_cast<double>(z_col.size()), 8 * kMinTeamWork);
  for (int it = 0; it < 50; ++it) {
    // One round forms u = Z't and then t = Zu, which multiplies t by ZZ'; repeated, this pulls t
    // towards the leading left singular vector. All of u must be ready before the second region
    // reads it.
    parallel_for(
        v,
        [&](std::size_t j) {
          double s = 0.0;
          for (std::size_t p = layout.col_start[j]; p < layout.col_start[j + 1]; ++p) s += z_col[p] * t[layout.col_author[p]];
          u[j] = s;
        },
        threads, 64);
    parallel_for(
        n,
        [&](std::size_t i) {
          double s = 0.0;
          // z_row[i][k] belongs to the cell rows[i][k], so the two must keep the same order.
          for (std::size_t k = 0; k < rows[i].size(); ++k) s += z_row[i][k] * u[rows[i][k].first];
          t[i] = s;
        },
        threads, 16);
    // Rescaling in each round stops t from growing or shrinking geometrically. u is rebuilt from t
    // and needs no scaling of its own.
    normalise(t);
  }
  return t;
}

double wordfish_log_likelihood(const CountRows& rows, const std::vector<double>& alpha, const std::vector<double>& psi,
                               const std::vector<double>& beta, const std::vector<double>& theta,
                               const std::vector<std::uint64_t>& author_level,
                               const std::vector<std::vector<double>>& delta, std::int64_t num_threads) {
  if (rows.empty()) return 0.0;
  std::vector<std::vector<double>> base;
  fill_word_bases(base, psi, delta);
  std::vector<double> parts;
  return log_likelihood_with(rows, alpha, beta, theta, author_level, base, parts, num_threads);
}

// For each author, s0, s1 and s2 are the information entries for (alpha, alpha), (alpha, theta)
// and (theta, theta), the prior's precision going into the last. The position element of the
// inverse is s0 / d: s0 = 4, s1 = 2 and s2 = 3 give d = 8 and an error of sqrt(0.5), about 0.71.
std::vector<double> wordfish_position_se(const WordfishFit& fit) {
  const double p = prior_precision(fit.theta_prior_sd);
  const std::size_t n = fit.theta.size(), v = fit.beta.size();
  std::vector<double> se(n, std::numeric_limits<double>::quiet_NaN());
  if (v == 0) return se;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& delta = fit.delta.at(fit.author_level.at(i));
    double s0 = 0.0, s1 = 0.0, s2 = p;
    for (std::size_t j = 0; j < v; ++j) {
      const double rate = std::exp(fit.theta[i] * fit.beta[j] + (fit.psi.at(j) + fit.alpha.at(i)) + delta.at(j));
      s0 += rate;
      s1 += rate * fit.beta[j];
      s2 += rate * fit.beta[j] * fit.beta[j];
    }
    const double d = s0 * s2 - s1 * s1;
    // A rate that overflows to infinity also ends as NaN here, since the determinant or the
    // quotient is then undefined.
    if (s0 > 0.0 && d > 0.0) se[i] = std::sqrt(s0 / d);
  }
  return se;
}

WordfishFit estimate_wordfish(const WordfishInput& in, Progress& progress) {
  // The per-level word tables (offsets, observed counts, rate bases, start means) are
  // checked before any is allocated: many control levels over a large vocabulary are a
  // MemoryError, not an exhausted machine.
  MemoryPlan plan;
  plan.add("control", {in.num_levels, in.num_words}, 4 * sizeof(double));
  plan.check();
  const CountLayout layout(in.rows, in.author_level, in.num_levels, in.num_words);
  const std::size_t n = layout.n, v = layout.v, levels = layout.levels;
  const double tau_beta = prior_precision(in.beta_prior_sd), tau_theta = prior_precision(in.theta_prior_sd);
  const std::int64_t threads = block_threads(in.num_threads, n, v);

  // Totals and the per-level observed counts (needed for the control block only).
  std::vector<double> author_total(n, 0.0), word_total(v, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& [j, y] : in.rows[i]) author_total[i] += y;
  for (std::size_t j = 0; j < v; ++j)
    for (std::size_t p = layout.col_start[j]; p < layout.col_start[j + 1]; ++p) word_total[j] += layout.col_count[p];
  std::vector<std::vector<double>> observed(levels > 1 ? levels : 0, std::vector<double>(levels > 1 ? v : 0, 0.0));
  if (levels > 1)
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& [j, y] : in.rows[i]) observed[in.author_level[i]][j] += y;

  WordfishFit fit;
  fit.alpha.resize(n);
  fit.psi.resize(v);
  fit.beta.assign(v, 0.0);
  fit.delta.assign(levels, std::vector<double>(v, 0.0));
  // The floor of 1 starts an author without words at alpha 0 instead of minus infinity. psi below
  // starts at the log of the word's mean count per author: a total of 12 over 4 authors gives ln
  // 3, about 1.10.
  for (std::size_t i = 0; i < n; ++i) fit.alpha[i] = std::log(std::max(author_total[i], 1.0));
  for (std::size_t j = 0; j < v; ++j) fit.psi[j] = std::log(std::max(word_total[j], 1.0) / static_cast<double>(n));
  fit.theta = wordfish_start_positions(in.rows, in.author_level, in.num_levels, in.num_words, in.num_threads);
  std::vector<double>& theta = fit.theta;
  std::vector<double>& alpha = fit.alpha;
  std::vector<double>& psi = fit.psi;
  std::vector<double>& beta = fit.beta;
  std::vector<std::vector<double>>& delta = fit.delta;

  // Positions to mean 0 and spread 1, with psi and beta adjusted so every rate stays.
  auto reidentify = [&] {
    if (n == 0) return;
    double sum = 0.0;
    for (double t : theta) sum += t;
    const double m = sum / static_cast<double>(n);
    double sq = 0.0;
    for (double t : theta) sq += (t - m) * (t - m);
    const double s = std::sqrt(sq / static_cast<double>(n));
    if (s <= 1e-12) {
      for (double& t : theta) t -= m;
      return;
    }
    for (double& t : theta) t = (t - m) / s;
    for (std::size_t j = 0; j < v; ++j) {
      // psi must take its share while beta still has the old scale. With m = 1, s = 2, beta = 0.5
      // and an old position of 3, the product 1.5 becomes 1 * 1 plus 0.5 moved into psi.
      psi[j] += m * beta[j];
      beta[j] *= s;
    }
  };
  // Word intercepts to mean 0, the author intercepts taking up the shift.
  auto centre = [&] {
    if (v == 0) return;
    double sum = 0.0;
    for (double p : psi) sum += p;
    const double mu = sum / static_cast<double>(v);
    for (double& p : psi) p -= mu;
    for (double& a : alpha) a += mu;
  };
  // Centring comes second because reidentify shifts psi by m * beta, which would undo a zero mean.
  reidentify();
  centre();

  std::vector<std::vector<double>> g_theta, g_alpha, base;
  std::vector<double> parts;
  // Minus infinity stands for no earlier value, so the first pass cannot count as converged.
  double previous = -std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 1; k <= in.iters; ++k) {
    progress.poll();
    // Word block: (psi_j, beta_j) given theta and alpha.
    gather_levels(layout, theta, alpha, g_theta, g_alpha);
    parallel_for(
        v,
        [&](std::size_t j) {
          double y1 = 0.0;
          for (std::size_t p = layout.col_start[j]; p < layout.col_start[j + 1]; ++p)
            y1 += theta[layout.col_author[p]] * layout.col_count[p];
          // The expected sums are gathered level by level because delta gives the word a different
          // intercept in each one.
          RateMoments s;
          for (std::size_t c = 0; c < levels; ++c) {
            const RateMoments m =
                rate_moments(g_theta[c].data(), g_alpha[c].data(), g_theta[c].size(), beta[j], psi[j] + delta[c][j]);
            s.m0 += m.m0;
            s.m1 += m.m1;
            s.m2 += m.m2;
          }
          // The prior pulls on beta only: it enters the second gradient and the last Hessian
          // entry, while psi is left unpenalised.
          const Step2 d = newton_step_2x2(word_total[j] - s.m0, y1 - s.m1 - tau_beta * beta[j], -s.m0, -s.m1,
                                          -s.m2 - tau_beta);
          psi[j] -= d.s0;
          beta[j] -= d.s1;
        },
        threads, kChunk);
    // Author block: (alpha_i, theta_i) given the new psi and beta.
    fill_word_bases(base, psi, delta);
    parallel_for(
        n,
        [&](std::size_t i) {
          double x1 = 0.0;
          for (const auto& [j, y] : in.rows[i]) x1 += beta[j] * y;
          // The same kernel with the roles swapped: the words' beta is now the regressor, theta_i
          // the slope and alpha_i the shift.
          const RateMoments t = rate_moments(beta.data(), base[in.author_level[i]].data(), v, theta[i], alpha[i]);
          const Step2 d = newton_step_2x2(author_total[i] - t.m0, x1 - t.m1 - tau_theta * theta[i], -t.m0, -t.m1,
                                          -t.m2 - tau_theta);
          alpha[i] -= d.s0;
          theta[i] -= d.s1;
        },
        threads, kChunk);
    // Control block: each non-baseline level's word offsets.
    if (levels >= 2 && v >= 1) {
      // The author block has moved theta and alpha, so the copies made for the word block no
      // longer hold.
      gather_levels(layout, theta, alpha, g_theta, g_alpha);
      // Level 0 is skipped and keeps its offsets at zero. If it moved too, a constant could pass
      // between psi and the offsets without changing a rate.
      for (std::size_t c = 1; c < levels; ++c)
        parallel_for(
            v,
            [&](std::size_t j) {
              const double e =
                  rate_sum(g_theta[c].data(), g_alpha[c].data(), g_theta[c].size(), beta[j], psi[j] + delta[c][j]);
              // A one-parameter Newton step: with 6 observed and 4 expected the quotient is 2 /
              // -4, so delta rises by 0.5. The 1e-9 keeps the divisor off zero when the expected
              // count underflows, and the clamp bounds the large quotient that can follow.
              delta[c][j] -= clamp_step((observed[c][j] - e) / (-e - 1e-9));
            },
            threads_for_work(in.num_threads, static_cast<double>(g_theta[c].size()) * static_cast<double>(v)),
            kChunk);
    }
    reidentify();
    centre();
    fill_word_bases(base, psi, delta);
    // Taken after rescaling, so the value belongs to the parameters as they now stand. It leaves
    // out the priors that the steps also follow, so the trace need not rise at each pass.
    const double ll = log_likelihood_with(in.rows, alpha, beta, theta, in.author_level, base, parts, in.num_threads);
    fit.ll_trace.push_back(ll);
    fit.iters_run = k;
    fit.log_likelihood = ll;
    if (std::isfinite(previous) && relative_change_below(ll, previous, in.convergence_tol, {.floor = 1.0})) {
      fit.converged = true;
      if (in.report) progress.report(k, k, {{"ll", ll}});
      break;
    }
    if (in.report) progress.report(k, in.iters, {{"ll", ll}});
    previous = ll;
  }

  // Negating theta and beta together keeps each product beta_j * theta_i, so the recorded
  // log-likelihoods still hold and alpha, psi and delta stay as they are.
  if (axis_needs_flip(theta, in.anchors)) {
    for (double& t : theta) t = -t;
    for (double& b : beta) b = -b;
  }
  fit.author_level = in.author_level;
  fit.num_authors = n;
  fit.num_words = v;
  fit.theta_prior_sd = in.theta_prior_sd;
  return fit;
}

}  // namespace merova
