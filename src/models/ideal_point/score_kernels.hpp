// The word loops of the ideal-point objectives, one pass over the vocabulary each: the shifted
// scores with their maximum, the exponentials with their sum, and what the content and
// position gradients take from them. Sums over words run in eight interleaved lanes combined
// in a fixed tree, then the tail in order, so they depend on the inputs alone (not on the CPU
// or the team size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace merova {

// ell[v] = base[v] + sum_j x[j] rows[j * stride + v] (terms added in j order) for v < n;
// returns the largest ell[v], from -inf (NaN is passed over).
double shifted_scores_max(const double* base, const double* rows, std::size_t stride, const double* x,
                          std::size_t num_dims, std::size_t n, double* ell);

// ell[v] becomes e[v] = exp(ell[v] - m) for v < n; returns the sum of the e[v].
double shifted_exp_sum(double* ell, double m, std::size_t n);

// sum_i values[i] dense[index[i]] (four interleaved lanes, then the tail in order).
double sparse_dot(const double* values, const std::uint32_t* index, const double* dense, std::size_t n);

// With r = counts[v] - c e[v]: grad_base[v] += r and grad_rows[j * stride + v] += x[j] r.
void add_content_gradient(const double* e, const double* counts, double c, const double* x, std::size_t num_dims,
                          std::size_t n, std::size_t stride, double* grad_base, double* grad_rows);

// ell[v] becomes e[v] = exp(ell[v] - m); moments[j] = sum_v e[v] rows[j * stride + v] for
// j < num_dims; returns the sum of the e[v].
double exp_sum_moments(double* ell, double m, const double* rows, std::size_t stride, std::size_t num_dims,
                       std::size_t n, double* moments);

// out[c] = sum_v p[v] rows[v * stride + c] for c < width, each sum over v in order.
void weighted_row_sum(const double* p, const double* rows, std::size_t stride, std::size_t width, std::size_t n,
                      double* out);

// out[i] = exp(ell_k(x)[ids[i]] - m) / sum for i < n, the score of word ids[i] as
// shifted_scores_max forms it.
void scores_at_words(const double* base, const double* rows, std::size_t stride, const double* x,
                     std::size_t num_dims, const std::uint64_t* ids, std::size_t n, double m, double sum,
                     double* out);

}  // namespace merova
