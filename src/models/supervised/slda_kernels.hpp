// The per-token and per-word weight loops of supervised LDA, the hot loops of both backends:
// each fuses its K-long passes (weights, maximum, exponential, sum) and runs four topics at a
// time (Lanes4, one AVX register where the CPU has AVX2), with the same bits either way
// (lane-wise IEEE operations, sums in the fixed lanes of lane_sums.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace merova {

// Gibbs: p_k = exp(slope_k resid - quad_k - m) (n_wk + beta)(n_dk + alpha) inv_den_k with
// resid = y - eta . n_dk / n and m the largest of the exponents (NaN passed over); returns the
// sum of the p_k. `p` is padded as the E-step's scratch below.
double slda_token_weights(const double* n_wk, const double* n_dk, const double* inv_den, const double* eta,
                          const double* slope, const double* quad, double y, double n, double beta, double alpha,
                          double* p, std::size_t k);

// A token's move into (by = 1) or out of (by = -1) topic t: n_dk[t], n_wk[t] and n_k[t] change
// by `by` and inv_den[t] becomes 1 / (n_k[t] + vbeta). A topic within the blocks of four is
// changed as its whole block (the same values), so that the block loads of the weights above
// read what one store wrote rather than waiting on a single value.
void slda_move_token(double* n_dk, double* n_wk, double* n_k, double* inv_den, std::uint32_t t, double by,
                     double vbeta, std::size_t k);

// The E-step's passes over one document's words (ids and counts, `len` of them), each word's
// topic distribution phi_l (row l of the L x K `phi`) replaced in word order while the expected
// counts s = sum_l c_l phi_l stay current. `next` (K entries, zero on entry) receives those
// counts summed afresh from the new phi_l, as slda_expected_counts would sum them after the
// pass. `w` is K-entry scratch padded to a multiple of four.
//
// With the response: phi_l = softmax(shift + log_beta_w - slope e) with e = eta . (s - phi_l)
// and log_beta_wk the V x K natural-log topic weights, the softmax shifted by its largest entry
// (NaN passed over).
void slda_response_pass(const double* log_beta_wk, const std::uint64_t* ids, const double* counts, std::size_t len,
                        const double* shift, const double* slope, const double* eta, double* phi, double* s,
                        double* next, double* w, std::size_t k);

// Without it: phi_l = scale * beta_w normalised, beta_wk the V x K topic weights. These weights
// do not read the expected counts, so only `next` is summed.
void slda_plain_pass(const double* beta_wk, const std::uint64_t* ids, const double* counts, std::size_t len,
                     const double* scale, double* phi, double* next, double* w, std::size_t k);

// s = sum_l c_l phi_l, words in order.
void slda_expected_counts(const double* phi, const double* counts, std::size_t len, double* s, std::size_t k);

// A document's term of the regression matrix, (S S^T - sum_l c_l phi_l phi_l^T + diag S) / n^2,
// its lower triangle row by row (row i holding columns 0..i) into `out`; `row_scratch` holds K
// entries.
void slda_gram_term(const double* phi, const double* counts, std::size_t len, const double* s, double n,
                    double* out, double* row_scratch, std::size_t k);

// Entries of a K-entry scratch that the passes above need: K rounded up to a multiple of four.
inline std::size_t slda_scratch_size(std::size_t k) { return (k + 3) / 4 * 4; }

}  // namespace merova
