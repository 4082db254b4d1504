// The kernels of the NMF solvers on a document-term matrix: the product W H at X's entries,
// the fused multiplicative Frobenius steps, the KL ratio matrix and the Frobenius loss. Each
// works in the summation orders of the products named in matrices.hpp and dense_products.hpp,
// so results are bit-identical for any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "models/factorisation/matrices.hpp"

namespace merova {

// (W H)[i, j] at every stored entry of X, each a dot product over k ascending. `ht` is H
// transposed (columns x K).
std::vector<double> product_at_entries(const CsrMatrix& x, const Matrix& w, const Matrix& ht,
                                       int threads = 0);
// X's pattern with values x / ((W H)[i, j] + 1e-10).
CsrMatrix kl_ratio_matrix(const CsrMatrix& x, const Matrix& w, const Matrix& h, int threads = 0);
// One Frobenius multiplicative step of W in place, one pass per row (rows on the team):
// W <- (X HT) / (W G + 1e-10) * W with G = H H^T, each product in the order of csr_matmul and
// dense_matmul; then wh = (W H) at X's entries (as product_at_entries) and cross[r] = the sum
// of x * wh over row r's entries in stored order. Returns whether the new W is finite.
bool frobenius_update_w(const CsrMatrix& x, const Matrix& ht, const Matrix& gram_h, Matrix& w,
                        std::vector<double>& wh, std::vector<double>& cross, int threads = 0);
// The same step for H, kept transposed (HT, columns x K), one pass per column of X:
// H <- (W^T X) / (G H + 1e-10) * H with G = W^T W, in the orders of dense_t_csr_matmul and
// dense_matmul; `column_values` are X's values in the order of `xt`. Returns whether the new
// HT is finite.
bool frobenius_update_ht(const CsrTranspose& xt, std::span<const double> column_values, const Matrix& w,
                         const Matrix& gram_w, Matrix& ht, int threads = 0);
// 0.5 * ||X - W H||_F^2 by the expansion x2 - 2 <X, WH> + <W^T W, H H^T> (not clamped).
double frobenius_loss(const CsrMatrix& x, const Matrix& w, const Matrix& h, int threads = 0);
// The same from precomputed parts: (W H) at the entries, W^T W and H H^T.
double frobenius_loss_parts(const CsrMatrix& x, std::span<const double> wh, const Matrix& gram_w,
                            const Matrix& gram_h);

// The loss from the sum of squared values x2, each row's sum of x * (W H), W^T W and H H^T.
double frobenius_loss_from(double x2, std::span<const double> row_cross, const Matrix& gram_w,
                           const Matrix& gram_h);
double squared_sum(const CsrMatrix& x);

}  // namespace merova
