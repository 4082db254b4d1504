// Batch normalisation without learned scale or shift, over the rows of a minibatch (one row
// per document). A training pass normalises with the minibatch's own mean and biased
// variance (epsilon 1e-5) and hands back what its backward pass needs and the statistics
// for the layer's running update; evaluation uses the running statistics. The layer record
// itself (`BatchNorm`, with `init_batch_norm`) lives in network_records.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "models/neural/network_records.hpp"

namespace merova {

// What the backward pass of one training pass needs.
struct BatchNormCache {
  Matrix x_hat;                // B x n normalised rows (also the pass's output)
  std::vector<double> inv_std;  // n values 1 / sqrt(biased variance + 1e-5)
};

// One training pass's statistics, for `update_running`.
struct BatchNormStats {
  std::vector<double> batch_mean;  // n
  std::vector<double> batch_var;   // n, unbiased
};

struct BatchNormTrainResult {
  Matrix output;
  BatchNormCache cache;
  BatchNormStats stats;
};

// Refuses fewer than two rows with the training pass's RuntimeError (see below).
void check_batch_norm_rows(std::size_t rows);

// The training pass over B >= 2 rows of width rows.cols; fewer rows are refused with
// RuntimeError "BatchNorm::forward_train requires a batch of >= 2 documents; callers must
// skip smaller batches". Reads nothing of any layer.
BatchNormTrainResult batch_norm_forward_train(const Matrix& rows);
// The same in place, for the passes' reused buffers: `rows` becomes x_hat. Columns run on
// the team, each column wholly on one thread, so the bits do not depend on its size.
void batch_norm_train_in_place(Matrix& rows, std::vector<double>& inv_std, BatchNormStats& stats, int num_threads);

// The training pass in parts, for a caller that spreads the columns itself (over a product's
// tiles, say): batch_norm_train_shape checks the rows and sizes inv_std and stats for
// rows.cols columns, then batch_norm_train_columns normalises columns [c0, c1) in place. Each
// column's arithmetic is its own, so any cut of the columns gives the whole pass's bits.
void batch_norm_train_shape(const Matrix& rows, std::vector<double>& inv_std, BatchNormStats& stats);
void batch_norm_train_columns(Matrix& rows, std::vector<double>& inv_std, BatchNormStats& stats, std::size_t c0,
                              std::size_t c1);

// (x[i] - running_mean[i]) / sqrt(running_var[i] + 1e-5) for every index of x (at most the
// layer's width).
std::vector<double> batch_norm_forward_eval(const BatchNorm& layer, std::span<const double> x);

// dx = the gradient with respect to the training pass's input rows, from dy (B rows, width
// from the cache) and the cache of that pass; dx may be dy itself.
void batch_norm_backward(const Matrix& dy, const BatchNormCache& cache, Matrix& dx, int num_threads = 0);
Matrix batch_norm_backward(const Matrix& dy, const BatchNormCache& cache);
// batch_norm_backward's columns [c0, c1) alone (dx shaped as dy already, or dy itself); any cut
// of the columns gives the bits of the whole pass.
void batch_norm_backward_columns(const Matrix& dy, const BatchNormCache& cache, Matrix& dx, std::size_t c0,
                                 std::size_t c1);

// running = batch * momentum + running * (1 - momentum), for the mean and the variance.
void update_running(BatchNorm& layer, const BatchNormStats& stats);

}  // namespace merova
