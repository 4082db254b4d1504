// Test helper: two-sample tests that a sampler's draws and independent draws come from one
// distribution (the "getting it right" check of a Gibbs sampler: the marginals of a chain that
// alternates a sampler step with a redraw of the data from the model must equal the prior's).
//
// - `chi_square_two_sample` compares two samples of a discrete quantity (a topic count, a table
//   count): values are pooled in ascending order into bins of at least `min_bin` draws of both
//   samples together, and the statistic sum (O - E)^2 / E has (bins - 1) degrees of freedom.
// - `ks_two_sample` compares two samples of a continuous quantity (a concentration): the largest
//   distance between the two empirical distribution functions, with the asymptotic Kolmogorov
//   p-value at the effective size n1 n2 / (n1 + n2).
// - `chi_square_goodness_of_fit` compares the counts of a sample of outcomes with their exact
//   probabilities (a kernel's one-step law, enumerated): outcomes pooled in key order into
//   bins of at least `min_expected` expected draws; an outcome of probability 0 drawn gives p 0.
// All assume independent draws: thin a chain until its draws are nearly independent (check
// `lag_autocorrelation` at the thinning interval) before testing it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace merova::test_support {

struct TwoSampleResult {
  double statistic = 0.0;
  double p_value = 1.0;
  std::size_t degrees_of_freedom = 0;  // chi-square only
};

// Q(a, x) = Gamma(a, x) / Gamma(a), the regularised upper incomplete gamma function, for a > 0
// and x >= 0: the power series of P below x < a + 1, Lentz's continued fraction above.
inline double regularized_gamma_q(double a, double x) {
  if (!(x > 0.0)) return 1.0;
  const double log_prefix = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1.0) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < 10000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::abs(term) < std::abs(sum) * 1e-15) break;
    }
    return std::max(0.0, 1.0 - sum * std::exp(log_prefix));
  }
  constexpr double tiny = 1e-300;
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int n = 1; n < 10000; ++n) {
    const double an = -n * (n - a);
    b += 2.0;
    d = an * d + b;
    if (std::abs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::abs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::abs(step - 1.0) < 1e-15) break;
  }
  return std::min(1.0, std::exp(log_prefix) * h);
}

// The survival function of the chi-square distribution with `df` degrees of freedom.
inline double chi_square_survival(double statistic, std::size_t df) {
  if (df == 0) return 1.0;
  return regularized_gamma_q(0.5 * static_cast<double>(df), 0.5 * statistic);
}

template <class T>
TwoSampleResult chi_square_two_sample(const std::vector<T>& a, const std::vector<T>& b, double min_bin = 20.0) {
  std::map<T, std::pair<double, double>> counts;
  for (const T& x : a) counts[x].first += 1.0;
  for (const T& x : b) counts[x].second += 1.0;
  // Pool neighbouring values until a bin holds min_bin draws; a short last bin joins the one before.
  std::vector<std::pair<double, double>> bins;
  std::pair<double, double> open{0.0, 0.0};
  for (const auto& [value, c] : counts) {
    open.first += c.first;
    open.second += c.second;
    if (open.first + open.second >= min_bin) {
      bins.push_back(open);
      open = {0.0, 0.0};
    }
  }
  if (open.first + open.second > 0.0) {
    if (bins.empty()) bins.push_back(open);
    else {
      bins.back().first += open.first;
      bins.back().second += open.second;
    }
  }
  const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size()), n = na + nb;
  TwoSampleResult r;
  if (bins.size() < 2 || na == 0.0 || nb == 0.0) return r;
  for (const auto& [ca, cb] : bins) {
    const double total = ca + cb;
    const double ea = total * na / n, eb = total * nb / n;
    r.statistic += (ca - ea) * (ca - ea) / ea + (cb - eb) * (cb - eb) / eb;
  }
  r.degrees_of_freedom = bins.size() - 1;
  r.p_value = chi_square_survival(r.statistic, r.degrees_of_freedom);
  return r;
}

template <class Key>
TwoSampleResult chi_square_goodness_of_fit(const std::map<Key, double>& counts, const std::map<Key, double>& law,
                                           double min_expected = 5.0) {
  TwoSampleResult r;
  double n = 0.0;
  for (const auto& [key, c] : counts) {
    const auto it = law.find(key);
    if (it == law.end() || it->second <= 0.0) {
      r.p_value = 0.0;
      return r;
    }
    n += c;
  }
  double total = 0.0;
  for (const auto& [key, p] : law) total += p;
  std::vector<std::pair<double, double>> bins;  // (observed, expected)
  std::pair<double, double> open{0.0, 0.0};
  for (const auto& [key, p] : law) {
    const auto it = counts.find(key);
    open.first += it == counts.end() ? 0.0 : it->second;
    open.second += n * p / total;
    if (open.second >= min_expected) {
      bins.push_back(open);
      open = {0.0, 0.0};
    }
  }
  if (open.second > 0.0) {
    if (bins.empty()) bins.push_back(open);
    else {
      bins.back().first += open.first;
      bins.back().second += open.second;
    }
  }
  if (bins.size() < 2) return r;
  for (const auto& [o, e] : bins) r.statistic += (o - e) * (o - e) / e;
  r.degrees_of_freedom = bins.size() - 1;
  r.p_value = chi_square_survival(r.statistic, r.degrees_of_freedom);
  return r;
}

// Q_KS(lambda) = 2 sum_{j >= 1} (-1)^(j-1) exp(-2 j^2 lambda^2).
inline double kolmogorov_survival(double lambda) {
  if (lambda < 1e-3) return 1.0;
  double sum = 0.0, sign = 1.0;
  for (int j = 1; j <= 200; ++j) {
    const double term = sign * std::exp(-2.0 * j * j * lambda * lambda);
    sum += term;
    if (std::abs(term) < 1e-16) break;
    sign = -sign;
  }
  return std::clamp(2.0 * sum, 0.0, 1.0);
}

inline TwoSampleResult ks_two_sample(std::vector<double> a, std::vector<double> b) {
  TwoSampleResult r;
  if (a.empty() || b.empty()) return r;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
  std::size_t i = 0, j = 0;
  double distance = 0.0;
  while (i < a.size() && j < b.size()) {
    const double x = std::min(a[i], b[j]);
    while (i < a.size() && a[i] <= x) ++i;  // ties move both functions together
    while (j < b.size() && b[j] <= x) ++j;
    distance = std::max(distance, std::abs(static_cast<double>(i) / na - static_cast<double>(j) / nb));
  }
  const double ne = std::sqrt(na * nb / (na + nb));
  r.statistic = distance;
  r.p_value = kolmogorov_survival((ne + 0.12 + 0.11 / ne) * distance);
  return r;
}

// The sample autocorrelation of `x` at `lag` (0 when the series is constant or too short).
inline double lag_autocorrelation(const std::vector<double>& x, std::size_t lag) {
  if (x.size() <= lag + 1) return 0.0;
  // A constant series has no correlation; tested exactly, since the rounding of its mean would
  // leave deviations of a few ulps whose ratio is about 1.
  if (std::all_of(x.begin(), x.end(), [&](double v) { return v == x.front(); })) return 0.0;
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    den += (x[i] - mean) * (x[i] - mean);
    if (i + lag < x.size()) num += (x[i] - mean) * (x[i + lag] - mean);
  }
  return den > 0.0 ? num / den : 0.0;
}

}  // namespace merova::test_support
