/*
 * Fits one topic's drifting word weights by treating each word as a Gaussian random walk seen
 * through pseudo-observations, which are the free parameters. A forward filter and a backward
 * smoother turn a word's observations into its mean path, and the variances follow from the chain
 * settings alone. An M-step computes variances, then alternates the bound with an L-BFGS fit of
 * each word's observations. Means depend on filtered variances, normalisers on means and
 * variances, and log-probabilities on means and normalisers, so they must be refreshed in that
 * order.
 */
#include "models/dtm/word_chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/numeric/lbfgs.hpp"

namespace merova {

namespace {

// Correction pairs, iterations and tolerance (gradient norm and relative change) of one
// word's observation fit.
constexpr std::size_t kWordLbfgsHistory = 5;
constexpr std::size_t kWordLbfgsIterations = 50;
constexpr double kWordLbfgsTolerance = 1e-3;
// Passes of a topic's M-step and their relative stopping change.
constexpr int kChainPasses = 2;
// Compared with |(new - old) / old|, so it is a fraction of the bound's size.
constexpr double kChainTolerance = 1e-6;
// Words whose expected counts have a smaller Euclidean norm are fitted against zeros.
constexpr double kMinCountNorm = 2.0;

// The forward and smoothed mean path (T+1 values each) of observations `obs` (T values).
void smooth_mean_path(std::span<const double> obs, std::span<const double> fv, double chi, double sigma2,
                      std::span<double> filtered, std::span<double> mean) {
  // Position 0 of a path is the state before the first slice; slice t lives at position t + 1, and
  // observation t - 1 feeds position t.
  const std::size_t T = obs.size();
  filtered[0] = 0.0;
  for (std::size_t t = 1; t <= T; ++t) {
    // c is the weight kept on the previous state. With chi 0.005, sigma2 0.5 and fv[0] = 5 it is
    // 0.5 / 5.505, about 0.09, so the first observation sets about 91% of filtered[1].
    const double c = sigma2 / (fv[t - 1] + chi + sigma2);
    filtered[t] = (1.0 - c) * obs[t - 1] + c * filtered[t - 1];
  }
  mean[T] = filtered[T];
  // Runs from T - 1 down to 0, since each step needs the already smoothed mean[t + 1]. The test
  // decrements after comparing, which keeps the unsigned index from wrapping inside the body.
  for (std::size_t t = T; t-- > 0;) {
    const double c = chi / (fv[t] + chi);
    mean[t] = c * filtered[t] + (1.0 - c) * mean[t + 1];
  }
}

}  // namespace

WordChain init_word_chain(std::span<const double> column, std::size_t num_times, double chain_variance,
                          double obs_variance) {
  const std::size_t V = column.size(), T = num_times;
  ensure(V >= 1, "init_word_chain: empty vocabulary");
  checked_size("DTM word chain", {V, T + 1});
  WordChain c;
  c.vocab_size = V;
  c.num_times = T;
  c.chain_variance = chain_variance;
  c.obs_variance = obs_variance;
  c.observations = Matrix(V, T);
  c.mean = Matrix(V, T + 1);
  c.filtered_mean = Matrix(V, T + 1);
  c.variance = Matrix(V, T + 1);
  c.filtered_variance = Matrix(V, T + 1);
  c.slice_normalizer.assign(T, 0.0);
  c.expected_log_prob = Matrix(V, T);

  double sum = 0.0;
  for (double x : column) sum += x;
  const double inv_v = 1.0 / static_cast<double>(V);
  std::vector<double> p(V);
  // Adding 1/V gives a word with zero weight a finite logarithm. Weights 3, 1, 0, 0 become 1, 0.5,
  // 0.25, 0.25 and, after division by their total of 2, 0.5, 0.25, 0.125, 0.125. A column that
  // sums to zero or less starts uniform.
  for (std::size_t w = 0; w < V; ++w) p[w] = (sum > 0.0 ? column[w] / sum : inv_v) + inv_v;
  double total = 0.0;
  for (double x : p) total += x;
  for (std::size_t w = 0; w < V; ++w) {
    const double l = std::log(p[w] / total);
    // The same value goes into each slice, so the observations start without any drift.
    std::fill(c.observations.row(w).begin(), c.observations.row(w).end(), l);
  }
  // The variance comes first because the mean recursion reads the filtered variance.
  for (std::size_t w = 0; w < V; ++w) {
    smooth_word_variance(c, w);
    smooth_word_mean(c, w);
  }
  update_slice_normalizers(c);
  update_expected_log_prob(c);
  return c;
}

void smooth_word_variance(WordChain& c, std::size_t w) {
  const std::size_t T = c.num_times;
  const double chi = c.chain_variance, sigma2 = c.obs_variance;
  std::span<double> fv = c.filtered_variance.row(w), v = c.variance.row(w);
  // A start variance of 1000 chi leaves the initial state nearly free; the word objective's
  // penalty on m[0] uses the same 1000 chi.
  fv[0] = 1000.0 * chi;
  for (std::size_t t = 1; t <= T; ++t) {
    const double p = fv[t - 1] + chi;
    fv[t] = sigma2 / (sigma2 + p) * p;
  }
  v[T] = fv[T];
  for (std::size_t t = T; t-- > 0;) {
    const double f = fv[t];
    double gain = 0.0;
    // Without this test f = 0 together with chi = 0 would divide zero by zero; a zero gain keeps
    // the filtered value.
    if (f > 0.0) {
      const double q = f / (f + chi);
      gain = q * q;
    }
    // Equals f + gain * (v[t + 1] - (f + chi)): the filtered variance corrected by how far the
    // smoothed next variance lies from its one-step prediction.
    v[t] = gain * (v[t + 1] - chi) + (1.0 - gain) * f;
  }
}

void smooth_word_mean(WordChain& c, std::size_t w) {
  smooth_mean_path(c.observations.row(w), c.filtered_variance.row(w), c.chain_variance, c.obs_variance,
                   c.filtered_mean.row(w), c.mean.row(w));
}

// Each term is the mean of exp(x) for a Gaussian x with mean m and variance v, hence the added v /
// 2. The sums start from zero, so repeated calls do not accumulate.
void update_slice_normalizers(WordChain& c) {
  const std::size_t T = c.num_times;
  std::fill(c.slice_normalizer.begin(), c.slice_normalizer.end(), 0.0);
  for (std::size_t w = 0; w < c.vocab_size; ++w) {
    const std::span<const double> m = std::as_const(c.mean).row(w), v = std::as_const(c.variance).row(w);
    for (std::size_t t = 0; t < T; ++t) c.slice_normalizer[t] += std::exp(m[t + 1] + v[t + 1] / 2.0);
  }
}

// Needs normalisers that match the current means; neither is recomputed here.
void update_expected_log_prob(WordChain& c) {
  const std::size_t T = c.num_times;
  std::vector<double> log_z(T);
  for (std::size_t t = 0; t < T; ++t) log_z[t] = std::log(c.slice_normalizer[t]);
  for (std::size_t w = 0; w < c.vocab_size; ++w) {
    const std::span<const double> m = std::as_const(c.mean).row(w);
    const std::span<double> e = c.expected_log_prob.row(w);
    for (std::size_t t = 0; t < T; ++t) e[t] = m[t + 1] - log_z[t];
  }
}

// Refreshes the means and normalisers from the observations before summing, so it changes the
// chain. The smoothed variances must already be current. `totals` holds the column sums of
// `counts`.
double chain_bound(WordChain& c, const Matrix& counts, std::span<const double> totals) {
  const std::size_t V = c.vocab_size, T = c.num_times;
  const double chi = c.chain_variance;
  for (std::size_t w = 0; w < V; ++w) smooth_word_mean(c, w);
  update_slice_normalizers(c);

  // Per-slice sums over words, each in ascending word order.
  double entropy = 0.0;
  // Indexed by path position, so element 0 stays unused.
  std::vector<double> walk(T + 1, 0.0), fit(T + 1, 0.0), spread(T + 1, 0.0);
  const double ln_chi = std::log(chi);
  for (std::size_t w = 0; w < V; ++w) {
    const std::span<const double> m = std::as_const(c.mean).row(w), v = std::as_const(c.variance).row(w);
    const std::span<const double> n = counts.row(w);
    entropy += v[0] - v[T];
    for (std::size_t t = 1; t <= T; ++t) {
      const double d = m[t] - m[t - 1];
      walk[t] += d * d / (2.0 * chi) - v[t] / chi - ln_chi;
      fit[t] += n[t - 1] * m[t];
      spread[t] += 0.5 * std::log(v[t]);
    }
  }
  double bound = 0.5 * chi * entropy;
  for (std::size_t t = 1; t <= T; ++t)
    bound = bound + fit[t] - totals[t - 1] * std::log(c.slice_normalizer[t - 1]) + spread[t] - walk[t];
  return bound;
}

Matrix word_mean_derivative(const WordChain& c, std::size_t w) {
  const std::size_t T = c.num_times;
  const double chi = c.chain_variance, sigma2 = c.obs_variance;
  const std::span<const double> v = c.variance.row(w);
  Matrix D(T, T + 1);
  for (std::size_t s = 0; s < T; ++s) {
    const std::span<double> d = D.row(s);
    // The filtered path starts at the constant 0, which no observation can move.
    d[0] = 0.0;
    for (std::size_t t = 1; t <= T; ++t) {
      const double a = sigma2 / (v[t - 1] + chi + sigma2);
      d[t] = a * d[t - 1];
      // Observation s enters at position s + 1 only. Earlier filtered entries stay 0 and later
      // ones shrink by a at each step; the backward pass then spreads the effect to earlier
      // positions.
      if (t - 1 == s) d[t] += 1.0 - a;
    }
    for (std::size_t t = T; t-- > 0;) {
      const double b = chi / (v[t] + chi);
      // Works in place: d[t + 1] is already smoothed while d[t] still holds its filtered value, so
      // the direction of the loop matters.
      d[t] = b * d[t] + (1.0 - b) * d[t + 1];
    }
  }
  return D;
}

// Value and gradient are negated because the optimiser minimises. The normalisers stay fixed
// during the search, so one word's fit does not need the other words' means.
double word_observation_objective(std::span<const double> x, std::span<double> gradient,
                                  const WordObjectiveContext& ctx, WordObjectiveScratch& scratch) {
  const std::size_t T = x.size();
  const double chi = ctx.chain_variance;
  scratch.filtered.resize(T + 1);
  scratch.path.resize(T + 1);
  scratch.rate.resize(T + 1);
  scratch.step.resize(T + 1);
  std::span<double> m(scratch.path);
  smooth_mean_path(x, ctx.filtered_variance, chi, ctx.obs_variance, scratch.filtered, m);

  // step[t] = m[t] - m[t-1]; rate[t] = n[t-1] - N[t-1] exp(m[t] + v[t]/2) / z[t-1].
  double walk = 0.0, fit = 0.0;
  for (std::size_t t = 1; t <= T; ++t) {
    const double d = m[t] - m[t - 1];
    scratch.step[t] = d;
    walk += d * d;
    // The count this word would be expected to have in the slice: the slice total times the word's
    // share of the normaliser.
    const double expected = ctx.totals[t - 1] * std::exp(m[t] + ctx.variance[t] / 2.0) / ctx.normalizers[t - 1];
    fit += ctx.counts[t - 1] * m[t] - expected;
    scratch.rate[t] = ctx.counts[t - 1] - expected;
  }
  const double prior = -walk / (2.0 * chi) - m[0] * m[0] / (2000.0 * chi);

  for (std::size_t s = 0; s < T; ++s) {
    const std::span<const double> d = ctx.derivative->row(s);
    double a = 0.0, b = 0.0;
    for (std::size_t t = 1; t <= T; ++t) {
      a += scratch.step[t] * (d[t] - d[t - 1]);
      b += scratch.rate[t] * d[t];
    }
    // Chain rule through the derivative rows: b collects the count term, a the random-walk term,
    // and the last part the penalty on the initial state.
    gradient[s] = -(b - a / chi - m[0] * d[0] / (1000.0 * chi));
  }
  return -(fit + prior);
}

void update_observations(WordChain& c, const Matrix& counts, std::span<const double> totals) {
  const std::size_t V = c.vocab_size, T = c.num_times;
  // All words in a pass are fitted against the normalisers from before it, so the order of words
  // does not affect the result.
  const std::vector<double> frozen = c.slice_normalizer;
  const std::vector<double> zeros(T, 0.0);
  WordObjectiveScratch scratch;
  // The derivative depends only on the smoothed variances, which are the same for every word
  // unless a caller set them otherwise: it is rebuilt only when a word's row differs.
  Matrix D;
  std::vector<double> d_variance;
  for (std::size_t w = 0; w < V; ++w) {
    const std::span<const double> n = counts.row(w);
    double squares = 0.0;
    for (double x : n) squares += x * x;
    // Counts 1, 1, 1 have norm 1.73 and are replaced by zeros, while a single count of 2 is kept.
    // The slice totals still apply, so the expected-count term keeps acting on such a word.
    const bool sparse_word = std::sqrt(squares) < kMinCountNorm;

    const std::span<const double> v = std::as_const(c.variance).row(w);
    // A bytewise comparison, so any difference in the row rebuilds D; the empty test covers the
    // first word.
    if (d_variance.empty() || std::memcmp(d_variance.data(), v.data(), (T + 1) * sizeof(double)) != 0) {
      D = word_mean_derivative(c, w);
      d_variance.assign(v.begin(), v.end());
    }
    WordObjectiveContext ctx{std::as_const(c.filtered_variance).row(w),
                             v,
                             sparse_word ? std::span<const double>(zeros) : n,
                             totals,
                             frozen,
                             &D,
                             c.chain_variance,
                             c.obs_variance};
    const std::span<double> obs = c.observations.row(w);
    // The search starts from the word's current observations, so a second pass continues where the
    // first ended.
    LbfgsResult r = lbfgs_minimize(
        [&](std::span<const double> x, std::span<double> g) { return word_observation_objective(x, g, ctx, scratch); },
        std::vector<double>(obs.begin(), obs.end()), kWordLbfgsIterations, kWordLbfgsTolerance, false,
        kWordLbfgsHistory);
    std::copy(r.x.begin(), r.x.end(), obs.begin());
    smooth_word_mean(c, w);
  }
  // Has to wait until the last word is done, since each normaliser sums over the whole vocabulary.
  update_slice_normalizers(c);
}

double fit_word_chain(WordChain& c, const Matrix& counts) {
  const std::size_t V = c.vocab_size, T = c.num_times;
  ensure(counts.rows == V && counts.cols == T, "fit_word_chain: counts are not V x T");
  for (std::size_t w = 0; w < V; ++w) smooth_word_variance(c, w);
  std::vector<double> totals(T, 0.0);
  for (std::size_t w = 0; w < V; ++w)
    for (std::size_t t = 0; t < T; ++t) totals[t] += counts(w, t);
  // Besides giving the value to compare with, this call refreshes the normalisers that the first
  // update pass holds fixed.
  double bound = chain_bound(c, counts, totals);
  for (int pass = 0; pass < kChainPasses; ++pass) {
    const double old = bound;
    update_observations(c, counts, totals);
    bound = chain_bound(c, counts, totals);
    // A zero bound cannot be divided by, so the loop then goes on to its pass limit.
    if (old != 0.0 && std::fabs((bound - old) / old) < kChainTolerance) break;
  }
  // The last chain_bound call left means and normalisers in step, which this relies on; the next
  // E-step snapshot reads the result.
  update_expected_log_prob(c);
  return bound;
}

// Takes slices [first, last) and lays them out slice by topic by word. Equal ends give an array
// with no slices.
Array3 topic_word_per_slice(std::span<const WordChain> chains, std::size_t first, std::size_t last) {
  const std::size_t K = chains.size();
  const std::size_t V = K ? chains[0].vocab_size : 0;
  ensure(first <= last, "topic_word_per_slice: empty slice range");
  for (const WordChain& c : chains)
    ensure(c.vocab_size == V && last <= c.num_times, "topic_word_per_slice: chains disagree");
  Array3 out(last - first, K, V);
  for (std::size_t t = first; t < last; ++t)
    for (std::size_t k = 0; k < K; ++k) {
      const Matrix& m = chains[k].mean;
      double* row = out.data.data() + ((t - first) * K + k) * V;
      // Subtracting the largest mean makes the biggest exponent 0, so exp cannot overflow and the
      // sum is at least 1. Means 1000 and 999 give 1 and 0.368, then 0.731 and 0.269.
      double top = -INFINITY;
      for (std::size_t w = 0; w < V; ++w) top = std::max(top, m(w, t + 1));
      double sum = 0.0;
      for (std::size_t w = 0; w < V; ++w) {
        row[w] = std::exp(m(w, t + 1) - top);
        sum += row[w];
      }
      for (std::size_t w = 0; w < V; ++w) row[w] /= sum;
    }
  return out;
}

}  // namespace merova
