// The per-token and per-word weight loops of supervised LDA, the hot loops of both backends:
// each fuses its K-long passes (weights, maximum, exponential, sum) and runs four topics at a
// time where the CPU has AVX2, with the same bits either way (lane-wise IEEE operations, sums
// in the fixed lanes of lane_sums.hpp).
#pragma once

#include <cstddef>

namespace merova {

// Gibbs: p_k = exp(slope_k resid - quad_k - m) (n_wk + beta)(n_dk + alpha) inv_den_k, m the
// largest of the exponents (NaN passed over); returns the sum of the p_k.
double slda_token_weights(const double* n_wk, const double* n_dk, const double* inv_den, const double* slope,
                          const double* quad, double resid, double beta, double alpha, double* p, std::size_t k);

// Variational, with the response: w_k = exp(s_k - m) with s_k = shift_k + log_beta_k - slope_k e
// and m their largest value (NaN passed over); returns the sum of the w_k.
double slda_word_weights(const double* shift, const double* log_beta, const double* slope, double e, double* w,
                         std::size_t k);

}  // namespace merova
