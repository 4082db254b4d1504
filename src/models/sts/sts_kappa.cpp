/*
 * Turns the E-step's expected counts into per-topic word deviations. Documents are first sorted
 * into groups by seed value, then the sentiment half of their eta means is averaged per group and
 * topic, plainly or weighted by topic mass. That G x K table is the regressor of the last stage,
 * which fits a Poisson regression to each word's counts, with the group-topic totals and the
 * background as a fixed offset. Group numbers must come from the same seed grouping throughout,
 * since the count tensor, the averages and the design rows are all indexed by them.
 */
#include "models/sts/sts_kappa.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "models/sts/poisson_lasso.hpp"

namespace merova {

namespace {

constexpr double kSameSeed = 1e-12;

// Bounds the exponent of a Poisson mean, so an overshooting Newton step gives at most e^30, about
// 1.07e13, instead of an infinity that would turn the sums into NaN.
double clamp30(double e) { return std::min(30.0, std::max(-30.0, e)); }

// Ridge Poisson fit of y_g ~ exp(o_g + a + b x_g): two parameters when the regressor varies,
// the intercept alone otherwise; Newton from 0, at most 100 steps.
std::pair<double, double> ridge_pair(std::span<const double> xs, std::span<const double> off,
                                     std::span<const double> ys, double lambda) {
  const std::size_t g = xs.size();
  double lo = xs.empty() ? 0.0 : xs[0], hi = lo;
  for (double v : xs) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double a = 0.0, b = 0.0;
  // With a single group, or levels within 1e-9 of each other, the slope cannot be told apart from
  // the intercept, so only a is fitted and b is returned as 0.
  if (g > 1 && hi - lo > 1e-9) {
    for (int step = 0; step < 100; ++step) {
      // Gradient and negated Hessian of the Poisson log likelihood minus lambda/2 (a^2 + b^2). The
      // sums start from the penalty terms, which keep the optimum finite even for a word whose
      // counts are all 0, where a would otherwise run to minus infinity.
      double ga = -lambda * a, gb = -lambda * b, haa = lambda, hab = 0.0, hbb = lambda;
      for (std::size_t i = 0; i < g; ++i) {
        const double mu = std::exp(clamp30(off[i] + a + b * xs[i]));
        ga += ys[i] - mu;
        gb += xs[i] * (ys[i] - mu);
        haa += mu;
        hab += xs[i] * mu;
        hbb += xs[i] * xs[i] * mu;
      }
      // The 2 x 2 Newton system is solved by Cramer's rule. If it is nearly singular the loop
      // stops and the values reached by the previous step are returned.
      const double det = haa * hbb - hab * hab;
      if (std::fabs(det) < 1e-12) break;
      const double sa = (hbb * ga - hab * gb) / det, sb = (haa * gb - hab * ga) / det;
      a += sa;
      b += sb;
      if (std::fabs(sa) + std::fabs(sb) < 1e-10) break;
    }
    return {a, b};
  }
  // One-parameter Newton. With one group, offset 0, count 3 and lambda 0.001, the first step is 2
  // / 1.001 = 1.998; later steps come back down to about 1.098, just under ln 3.
  for (int step = 0; step < 100; ++step) {
    double grad = -lambda * a, hess = lambda;
    for (std::size_t i = 0; i < g; ++i) {
      const double mu = std::exp(clamp30(off[i] + a));
      grad += ys[i] - mu;
      hess += mu;
    }
    const double s = grad / std::max(hess, 1e-12);
    a += s;
    if (std::fabs(s) < 1e-10) break;
  }
  return {a, 0.0};
}

}  // namespace

SeedLevels sts_seed_levels(std::span<const double> seeds) {
  SeedLevels out;
  std::vector<double> sorted(seeds.begin(), seeds.end());
  for (double s : sorted) ensure(std::isfinite(s), "STS: non-finite sentiment seed");
  std::sort(sorted.begin(), sorted.end());
  // Each value is compared with the last kept one, not with its neighbour, so a chain of close
  // values cannot merge without limit: 0, 0.6e-12 and 1.2e-12 keep 0 and 1.2e-12. Every dropped
  // value therefore lies within the tolerance of a kept one, which the lookup below relies on.
  for (double s : sorted)
    if (out.values.empty() || !(std::fabs(s - out.values.back()) < kSameSeed)) out.values.push_back(s);
  out.group_of_doc.reserve(seeds.size());
  for (double s : seeds) {
    // First kept value within the tolerance, from the smallest.
    auto it = std::lower_bound(out.values.begin(), out.values.end(), s - kSameSeed);
    while (it != out.values.end() && !(std::fabs(*it - s) < kSameSeed)) ++it;
    ensure(it != out.values.end(), "STS: seed without a level");
    out.group_of_doc.push_back(static_cast<std::size_t>(it - out.values.begin()));
  }
  return out;
}

Matrix group_sentiment_mean(const Matrix& eta_mean, std::span<const std::size_t> groups, std::size_t num_groups,
                            std::size_t num_topics) {
  // Column k - 1 + t holds topic t's sentiment, after the k - 1 prevalence components; for k = 3
  // these are columns 2, 3 and 4 of 5.
  const std::size_t k = num_topics;
  ensure(eta_mean.cols >= 2 * k - 1 && groups.size() >= eta_mean.rows, "STS: sentiment aggregate shapes");
  Matrix out(num_groups, k);
  std::vector<double> count(num_groups, 0.0);
  for (std::size_t d = 0; d < eta_mean.rows; ++d) {
    const std::size_t g = groups[d];
    ensure(g < num_groups, "STS: document group out of range");
    count[g] += 1.0;
    for (std::size_t t = 0; t < k; ++t) out(g, t) += eta_mean(d, k - 1 + t);
  }
  for (std::size_t g = 0; g < num_groups; ++g)
    if (count[g] > 0.0)
      for (std::size_t t = 0; t < k; ++t) out(g, t) /= count[g];
  return out;
}

Matrix group_sentiment_weighted_mean(const Matrix& eta_mean, std::span<const std::size_t> groups,
                                     std::size_t num_groups, std::size_t num_topics, const Matrix& topic_mass) {
  const std::size_t k = num_topics;
  ensure(eta_mean.cols >= 2 * k - 1 && groups.size() >= eta_mean.rows && topic_mass.rows >= eta_mean.rows &&
             topic_mass.cols >= k,
         "STS: sentiment aggregate shapes");
  Matrix num(num_groups, k), den(num_groups, k);
  for (std::size_t d = 0; d < eta_mean.rows; ++d) {
    const std::size_t g = groups[d];
    ensure(g < num_groups, "STS: document group out of range");
    for (std::size_t t = 0; t < k; ++t) {
      num(g, t) += topic_mass(d, t) * eta_mean(d, k - 1 + t);
      den(g, t) += topic_mass(d, t);
    }
  }
  for (std::size_t i = 0; i < num.size(); ++i)
    if (den.data[i] > 1e-300) num.data[i] /= den.data[i];
  return num;
}

std::pair<Matrix, Matrix> estimate_sts_kappa(const Array3& counts, const Matrix& sentiment,
                                             std::span<const double> background, const KappaEstimator& estimator,
                                             PollBudget& polls, int num_threads) {
  const std::size_t g_count = counts.d0, v = counts.d1, k = counts.d2;
  ensure(sentiment.rows == g_count && sentiment.cols == k && background.size() >= v, "STS: kappa M-step shapes");
  // N[g][k] = sum over words of the expected counts.
  Matrix totals(g_count, k);
  for (std::size_t g = 0; g < g_count; ++g) {
    polls.spend(v * k);
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) totals(g, t) += counts(g, w, t);
  }
  Matrix kappa_topic(k, v), kappa_sentiment(k, v);
  if (estimator.kind == KappaEstimatorKind::Ridge) {
    parallel_for_polled(
        k * v, polls,
        [&](std::size_t i, int, PollBudget& budget) {
          budget.spend(100 * g_count);  // at most 100 Newton steps over the groups
          // The flat index runs over words within a topic: with v = 1000, i = 2345 is topic 2,
          // word 345. Each task writes only its own cell of the two results, so no locking is
          // needed.
          const std::size_t t = i / v, w = i % v;
          std::vector<double> xs(g_count), off(g_count), ys(g_count);
          for (std::size_t g = 0; g < g_count; ++g) {
            xs[g] = sentiment(g, t);
            // The offset is the log count expected with no deviation. For a total of 200 and a
            // background of ln 0.01 that is ln 2, so an observed 6 pulls the fit towards ln 3. The
            // floor keeps the logarithm finite for a group without mass in this topic.
            off[g] = std::log(std::max(totals(g, t), 1e-12)) + background[w];
            ys[g] = counts(g, w, t);
          }
          const auto [a, b] = ridge_pair(xs, off, ys, estimator.ridge);
          kappa_topic(t, w) = a;
          kappa_sentiment(t, w) = b;
        },
        num_threads, 64);
    return {std::move(kappa_topic), std::move(kappa_sentiment)};
  }
  // Rows r = g K + k: 1 in column k, the group's sentiment of topic k in column K + k.
  Matrix design(g_count * k, 2 * k);
  // The design and the totals' part of the offset are the same for every word, so they are built
  // once and only read by the parallel tasks. With k = 3, group 2 and topic 1 give row 7, with
  // entries in columns 1 and 4.
  std::vector<double> base(g_count * k);
  for (std::size_t g = 0; g < g_count; ++g)
    for (std::size_t t = 0; t < k; ++t) {
      const std::size_t r = g * k + t;
      design(r, t) = 1.0;
      design(r, k + t) = sentiment(g, t);
      base[r] = std::log(std::max(totals(g, t), 1e-12));
    }
  parallel_for_polled(
      v, polls,
      [&](std::size_t w, int, PollBudget& budget) {
        std::vector<double> ys(g_count * k), off(g_count * k);
        for (std::size_t g = 0; g < g_count; ++g)
          for (std::size_t t = 0; t < k; ++t) {
            ys[g * k + t] = counts(g, w, t);
            off[g * k + t] = base[g * k + t] + background[w];
          }
        const std::vector<double> coef =
            sts_poisson_lasso_path(design, ys, off, estimator.nlambda, estimator.lambda_min_ratio, budget);
        // The first k coefficients are the topic deviations and the next k the sentiment ones. A
        // result of any other length is not copied, and the word's columns stay as they were
        // created.
        for (std::size_t t = 0; t < k && coef.size() == 2 * k; ++t) {
          kappa_topic(t, w) = coef[t];
          kappa_sentiment(t, w) = coef[k + t];
        }
      },
      num_threads, 1);
  return {std::move(kappa_topic), std::move(kappa_sentiment)};
}

}  // namespace merova
