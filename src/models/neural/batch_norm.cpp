/*
 * Normalises the columns of a minibatch, carries gradients back through that step and keeps the
 * running statistics used at evaluation. Training first sizes the shared vectors, then handles
 * disjoint column ranges that each write only their own entries, so ranges can run at the same
 * time without locks. The normalised rows and inverse deviations feed the backward pass, while the
 * batch mean and unbiased variance go to update_running. Evaluation reads only the layer's running
 * values, so it reflects a batch once update_running has been called with that batch's statistics.
 */
#include "models/neural/batch_norm.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "models/neural/products.hpp"

namespace merova {
namespace {

// Added to the variance under the root in both training and evaluation, so a constant column gives
// zeros instead of a division by zero.
constexpr double kEpsilon = 1e-5;

// body(c0, c1) over the fixed column blocks of a rows x n pass, the blocks spread on the team.
template <class Body>
void for_column_blocks(std::size_t rows, std::size_t n, int num_threads, Body&& body) {
  const ColumnBlocks blocks = column_blocks(n);
  // The last block may reach past n, hence the min.
  team_for(
      blocks.count, 4 * rows * blocks.width,
      [&](std::size_t i) { body(blocks.begin(i), std::min(n, blocks.begin(i + 1))); }, num_threads);
}

}  // namespace

// One row has no spread, and the unbiased variance divides by B - 1, which would be zero.
void check_batch_norm_rows(std::size_t rows) {
  if (rows < 2)
    throw_runtime_error(
        "BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
}

// Must run before any column range is processed: resizing inside concurrent ranges could move
// storage that another thread is writing.
void batch_norm_train_shape(const Matrix& rows, std::vector<double>& inv_std, BatchNormStats& stats) {
  check_batch_norm_rows(rows.rows);
  inv_std.resize(rows.cols);
  stats.batch_mean.resize(rows.cols);
  stats.batch_var.resize(rows.cols);
}

void batch_norm_train_columns(Matrix& rows, std::vector<double>& inv_std, BatchNormStats& stats, std::size_t c0,
                              std::size_t c1) {
  const std::size_t b = rows.rows, n = rows.cols;
  const double bd = static_cast<double>(b);
  double* mean = stats.batch_mean.data();
  double* var = stats.batch_var.data();
  // The vectors are reused between batches and resize keeps old values, so the sums need an
  // explicit zero start.
  std::fill(mean + c0, mean + c1, 0.0);
  std::fill(var + c0, var + c1, 0.0);
  for (std::size_t r = 0; r < b; ++r) {
    const double* x = rows.data.data() + r * n;
    for (std::size_t c = c0; c < c1; ++c) mean[c] += x[c];
  }
  // The mean must be final before the next loop, which measures deviations from it.
  for (std::size_t c = c0; c < c1; ++c) mean[c] = mean[c] / bd;
  for (std::size_t r = 0; r < b; ++r) {
    const double* x = rows.data.data() + r * n;
    for (std::size_t c = c0; c < c1; ++c) {
      const double d = x[c] - mean[c];
      var[c] += d * d;
    }
  }
  for (std::size_t c = c0; c < c1; ++c) {
    const double biased = var[c] / bd;
    // The biased variance scales the rows, and only then does the slot take the unbiased one. For
    // a column 1, 3 the mean is 2 and the squares sum to 2: biased is 1, the rows become about -1
    // and 1, and the stored variance is 1 * 2 / 1 = 2.
    inv_std[c] = 1.0 / std::sqrt(biased + kEpsilon);
    var[c] = biased * bd / (bd - 1.0);
  }
  for (std::size_t r = 0; r < b; ++r) {
    double* x = rows.data.data() + r * n;
    for (std::size_t c = c0; c < c1; ++c) x[c] = (x[c] - mean[c]) * inv_std[c];
  }
}

void batch_norm_train_in_place(Matrix& rows, std::vector<double>& inv_std, BatchNormStats& stats, int num_threads) {
  batch_norm_train_shape(rows, inv_std, stats);
  for_column_blocks(rows.rows, rows.cols, num_threads,
                    [&](std::size_t c0, std::size_t c1) { batch_norm_train_columns(rows, inv_std, stats, c0, c1); });
}

BatchNormTrainResult batch_norm_forward_train(const Matrix& rows) {
  BatchNormTrainResult out;
  // Normalisation overwrites its argument, so it works on a copy and the caller's rows stay
  // unchanged.
  out.cache.x_hat = rows;
  batch_norm_train_in_place(out.cache.x_hat, out.cache.inv_std, out.stats, 1);
  out.output = out.cache.x_hat;
  return out;
}

std::vector<double> batch_norm_forward_eval(const BatchNorm& layer, std::span<const double> x) {
  ensure(x.size() <= layer.running_mean.size() && x.size() <= layer.running_var.size(),
         "batch-norm input wider than its layer");
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    y[i] = (x[i] - layer.running_mean[i]) / std::sqrt(layer.running_var[i] + kEpsilon);
  return y;
}

// Uses dx = inv_std * (dy - mean(dy) - x_hat * mean(dy * x_hat)); the two subtracted terms come
// from the batch mean and variance depending on every row. With x_hat = -1, 1 and dy = 1, 0 the
// sums are 1 and -1, so both rows get 0: two rows normalise to about -1 and 1 whatever their
// spacing.
void batch_norm_backward_columns(const Matrix& dy, const BatchNormCache& cache, Matrix& dx, std::size_t c0,
                                 std::size_t c1) {
  const std::size_t b = dy.rows, n = dy.cols;
  const double bd = static_cast<double>(b);
  // Wide ranges are cut into strips so that the sums fit the fixed stack arrays.
  for (std::size_t s0 = c0; s0 < c1; s0 += kColumnBlockWidth) {
    const std::size_t s1 = std::min(c1, s0 + kColumnBlockWidth);
    double s1_sum[kColumnBlockWidth], s2_sum[kColumnBlockWidth];
    std::fill_n(s1_sum, s1 - s0, 0.0);
    std::fill_n(s2_sum, s1 - s0, 0.0);
    for (std::size_t r = 0; r < b; ++r) {
      const double* g = dy.data.data() + r * n;
      const double* xh = cache.x_hat.data.data() + r * n;
      for (std::size_t c = s0; c < s1; ++c) {
        s1_sum[c - s0] += g[c];
        s2_sum[c - s0] += g[c] * xh[c];
      }
    }
    // Starts only after both sums are complete, and reads each g[c] before writing out[c], which
    // is what lets dx be dy itself.
    for (std::size_t r = 0; r < b; ++r) {
      const double* g = dy.data.data() + r * n;
      const double* xh = cache.x_hat.data.data() + r * n;
      double* out = dx.data.data() + r * n;
      for (std::size_t c = s0; c < s1; ++c)
        out[c] = (g[c] - s1_sum[c - s0] / bd - xh[c] * s2_sum[c - s0] / bd) * cache.inv_std[c];
    }
  }
}

void batch_norm_backward(const Matrix& dy, const BatchNormCache& cache, Matrix& dx, int num_threads) {
  const std::size_t b = dy.rows, n = cache.inv_std.size();
  ensure(dy.cols == n && cache.x_hat.rows >= b && cache.x_hat.cols == n, "batch-norm backward shapes differ");
  // When dx is dy its shape is already right, and its data is still the input.
  if (&dx != &dy) {
    dx.rows = b;
    dx.cols = n;
    dx.data.resize(b * n);
  }
  for_column_blocks(b, n, num_threads,
                    [&](std::size_t c0, std::size_t c1) { batch_norm_backward_columns(dy, cache, dx, c0, c1); });
}

Matrix batch_norm_backward(const Matrix& dy, const BatchNormCache& cache) {
  Matrix dx;
  batch_norm_backward(dy, cache, dx, 1);
  return dx;
}

void update_running(BatchNorm& layer, const BatchNormStats& stats) {
  // Momentum is the weight of the new batch: at 0.1, a running value of 1 and a batch value of 2
  // give 1.1.
  const double m = layer.momentum;
  const std::size_t n = std::min({layer.running_mean.size(), layer.running_var.size(), stats.batch_mean.size(),
                                  stats.batch_var.size()});
  for (std::size_t i = 0; i < n; ++i) {
    layer.running_mean[i] = stats.batch_mean[i] * m + layer.running_mean[i] * (1.0 - m);
    layer.running_var[i] = stats.batch_var[i] * m + layer.running_var[i] * (1.0 - m);
  }
}

}  // namespace merova
