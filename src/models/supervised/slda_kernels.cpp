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

namespace {

// phi_l = w / total with s kept current: s += c (phi_l new - phi_l old).
inline void replace_phi(const double* w, double total, double c, double* p, double* s, std::size_t k) {
  const double inv = 1.0 / total;
  for (std::size_t t = 0; t < k; ++t) {
    const double fresh = w[t] * inv;
    s[t] += c * (fresh - p[t]);
    p[t] = fresh;
  }
}

}  // namespace

MEROVA_AVX2_CLONES void slda_response_pass(const double* log_beta_wk, const std::uint64_t* ids,
                                           const double* counts, std::size_t len, const double* shift,
                                           const double* slope, const double* eta, double* phi, double* s,
                                           double* w, std::size_t k) {
  const std::size_t padded = slda_scratch_size(k);
  for (std::size_t l = 0; l < len; ++l) {
    const double* lb = log_beta_wk + ids[l] * k;
    double* p = phi + l * k;
    for (std::size_t t = 0; t < k; ++t) w[t] = s[t] - p[t];
    const double e = lane_dot(eta, w, k);
    for (std::size_t t = 0; t < k; ++t) w[t] = shift[t] + lb[t] - slope[t] * e;
    const double m = lane_max(w, k);
    // The padding lanes take exp(0), so the exponential runs whole vectors only.
    for (std::size_t t = k; t < padded; ++t) w[t] = m;
    for (std::size_t t = 0; t < padded; ++t) w[t] = exp_lane(w[t] - m);
    replace_phi(w, lane_sum(w, k), counts[l], p, s, k);
  }
}

MEROVA_AVX2_CLONES void slda_plain_pass(const double* beta_wk, const std::uint64_t* ids, const double* counts,
                                        std::size_t len, const double* scale, double* phi, double* s, double* w,
                                        std::size_t k) {
  for (std::size_t l = 0; l < len; ++l) {
    const double* b = beta_wk + ids[l] * k;
    for (std::size_t t = 0; t < k; ++t) w[t] = scale[t] * b[t];
    replace_phi(w, lane_sum(w, k), counts[l], phi + l * k, s, k);
  }
}

MEROVA_AVX2_CLONES void slda_expected_counts(const double* phi, const double* counts, std::size_t len, double* s,
                                             std::size_t k) {
  for (std::size_t t = 0; t < k; ++t) s[t] = 0.0;
  for (std::size_t l = 0; l < len; ++l) {
    const double c = counts[l];
    const double* p = phi + l * k;
    for (std::size_t t = 0; t < k; ++t) s[t] += c * p[t];
  }
}

}  // namespace merova
