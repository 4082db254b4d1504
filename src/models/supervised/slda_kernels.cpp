// Floating-point comparisons are assumed not to trap (they never do here), so the maxima and
// the exponential's range selects become lane-wise blends and the loops vectorise; no result
// changes.
#pragma GCC optimize("no-trapping-math")

#include "models/supervised/slda_kernels.hpp"

#include <limits>

#include "core/base/vector_clones.hpp"
#include "core/numeric/exp_batch.hpp"
#include "core/numeric/lane_sums.hpp"

namespace merova {

namespace {

// The largest of x[0..k), NaN passed over, in four lanes (a maximum is exact, so the lanes
// change nothing but the sign of a zero).
inline double lane_max(const double* x, std::size_t k) {
  const double none = -std::numeric_limits<double>::infinity();
  double m[4] = {none, none, none, none};
  const std::size_t body = k - k % 4;
  for (std::size_t i = 0; i < body; i += 4)
    for (std::size_t j = 0; j < 4; ++j) m[j] = x[i + j] > m[j] ? x[i + j] : m[j];
  for (std::size_t i = body; i < k; ++i) m[0] = x[i] > m[0] ? x[i] : m[0];
  const double a = m[1] > m[0] ? m[1] : m[0], b = m[3] > m[2] ? m[3] : m[2];
  return b > a ? b : a;
}

}  // namespace

MEROVA_AVX2_CLONES double slda_token_weights(
    const double* n_wk, const double* n_dk, const double* inv_den, const double* slope, const double* quad,
    double resid, double beta, double alpha, double* p, std::size_t k) {
  for (std::size_t t = 0; t < k; ++t) p[t] = slope[t] * resid - quad[t];
  const double m = lane_max(p, k);
  for (std::size_t t = 0; t < k; ++t) p[t] = exp_lane(p[t] - m) * ((n_wk[t] + beta) * (n_dk[t] + alpha) * inv_den[t]);
  return lane_sum(p, k);
}

MEROVA_AVX2_CLONES double slda_word_weights(const double* shift, const double* log_beta,
                                            const double* slope, double e, double* w,
                                            std::size_t k) {
  for (std::size_t t = 0; t < k; ++t) w[t] = shift[t] + log_beta[t] - slope[t] * e;
  const double m = lane_max(w, k);
  for (std::size_t t = 0; t < k; ++t) w[t] = exp_lane(w[t] - m);
  return lane_sum(w, k);
}

}  // namespace merova
