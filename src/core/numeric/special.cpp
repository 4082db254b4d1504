/*
 * Approximates log-gamma, digamma and erf with short series. The Stirling and digamma series need
 * large arguments, so smaller ones are first raised by a recurrence whose terms are then taken
 * off; the Lanczos forms and digamma reflect arguments on the far side of their cut-off. Variants
 * of one function differ in constants or grouping, so their last bits may differ.
 */
#include "core/numeric/special.hpp"

#include <cmath>

#include "core/base/vector_clones.hpp"
#include "core/numeric/lanes4.hpp"

namespace merova {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLanczos[8] = {676.5203681218851,     -1259.1392167224028,    771.3234287776531,
                                -176.6150291621406,    12.507343278686905,     -0.13857109526572012,
                                9.984369578019572e-06, 1.5056327351493116e-07};

// The callers pass half_ln_two_pi because their constants differ in the last decimal digit.
inline double lanczos_series(double x, double half_ln_two_pi) {
  const double z = x - 1.0;
  const double t = (7.0 + z) + 0.5;
  double a = 0.9999999999998099;
  for (int k = 0; k < 8; ++k) a += kLanczos[k] / (z + static_cast<double>(k + 1));
  return std::log(a) + ((std::log(t) * (z + 0.5) + half_ln_two_pi) - t);
}

// Raises x to at least Threshold, applies the series, then subtracts the logs of the values
// passed. With Threshold 2, x = 0.5 climbs to 2.5, and ln 1.5 and ln 0.5 come off.
template <int Threshold>
double ln_gamma_stirling(double x) {
  // Every negative argument is NaN by the formula (ln x of a negative x); answering directly
  // also keeps -inf and huge negative values from recursing without end.
  if (x < 0.0) return std::nan("");
  // Adding 1 and taking it away again would round a tiny x, perhaps to 0, so its log is taken from
  // the original value. Zero gives +inf.
  if (x < 1e-10) return ln_gamma_stirling<Threshold>(1.0 + x) - std::log(x);
  int n = 0;
  while (x < static_cast<double>(Threshold)) {
    x = x + 1.0;
    ++n;
  }
  double r = (std::log(x) * (x - 0.5) + 0.9189385332046727) - x;
  r = r + 1.0 / (12.0 * x);
  r = r - 1.0 / (((360.0 * x) * x) * x);
  r = r + 1.0 / (((((1260.0 * x) * x) * x) * x) * x);
  for (int i = 0; i < n; ++i) {
    x = x - 1.0;
    r = r - std::log(x);
  }
  return r;
}

}  // namespace

double ln_gamma_lanczos(double x) {
  // Reflection: 1 - x exceeds 0.5, so the recursion is one level deep.
  if (x < 0.5) return 1.1447298858494002 - std::log(std::sin(kPi * x)) - ln_gamma_lanczos(1.0 - x);
  return lanczos_series(x, 0.9189385332046728);
}

double ln_gamma_lanczos_neural(double x) {
  if (x < 0.5) return std::log(kPi / std::sin(x * kPi)) - ln_gamma_lanczos_neural(1.0 - x);
  return lanczos_series(x, 0.9189385332046727);
}

double ln_gamma_stirling2(double x) { return ln_gamma_stirling<2>(x); }
double ln_gamma_stirling10(double x) { return ln_gamma_stirling<10>(x); }

double digamma(double x) {
  if (std::isnan(x) || x == -INFINITY) return std::nan("");
  if (x < 0.0) {
    // Negative integers are poles.
    if (x == std::floor(x)) return std::nan("");
    return digamma(1.0 - x) - kPi / std::tan(kPi * x);
  }
  double s = 0.0;
  // Uses digamma(x) = digamma(x + 1) - 1/x; x = 1 takes five steps to reach 6.
  while (x < 6.0) {
    s -= 1.0 / x;
    x += 1.0;
  }
  const double w = 1.0 / x;
  const double w2 = w * w;
  return ((s + std::log(x)) - w / 2.0) - w2 * (1.0 / 12.0 - w2 * (1.0 / 120.0 - w2 / 252.0));
}

MEROVA_AVX2_CLONES void digamma_many(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes4 v = load4(x + i);
    // Written as a negated >= so that NaN fails it too; one such lane sends the whole group to the
    // scalar routine.
    if (!(v[0] >= 0.0 && v[1] >= 0.0 && v[2] >= 0.0 && v[3] >= 0.0)) {
      for (std::size_t j = i; j < i + 4; ++j) out[j] = digamma(x[j]);
      continue;
    }
    // digamma's loop, lane by lane: an argument >= 0 passes 6 within six steps.
    Lanes4 s = lanes4(0.0);
    for (int step = 0; step < 6; ++step) {
      const auto below = v < 6.0;
      // s must be updated before v, since it needs the value before the increment. Lanes already
      // at 6 or more keep both.
      s = below ? s - 1.0 / v : s;
      v = below ? v + 1.0 : v;
    }
    Lanes4 ln;
    for (int j = 0; j < 4; ++j) ln[j] = std::log(v[j]);
    const Lanes4 w = 1.0 / v, w2 = w * w;
    store4(out + i, ((s + ln) - w / 2.0) - w2 * (1.0 / 12.0 - w2 * (1.0 / 120.0 - w2 / 252.0)));
  }
  for (; i < n; ++i) out[i] = digamma(x[i]);
}

double digamma_neural(double x) {
  double acc = 0.0;
  while (x < 6.0) {
    acc -= 1.0 / x;
    x += 1.0;
  }
  // Dividing by x2 at each level, instead of multiplying by its reciprocal, rounds differently
  // from digamma.
  const double x2 = x * x;
  return ((acc + std::log(x)) - 0.5 / x) - (1.0 / 12.0 - (1.0 / 120.0 - 1.0 / (252.0 * x2)) / x2) / x2;
}

double erf_abramowitz_stegun(double x) {
  constexpr double p = 0.3275911, a1 = 0.254829592, a2 = -0.284496736, a3 = 1.421413741, a4 = -1.453152027,
                   a5 = 1.061405429;
  // The fit covers |x| and the sign is restored afterwards. The coefficients sum to 0.999999999,
  // so x = 0 gives about 1e-9, not exactly 0.
  const double sign = x < 0.0 ? -1.0 : 1.0;
  const double t = 1.0 / (1.0 + p * std::fabs(x));
  const double poly = t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5))));
  return sign * (1.0 - poly * std::exp(-(x * x)));
}

}  // namespace merova
