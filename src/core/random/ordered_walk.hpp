// The draw of the plain inverse-CDF walk over non-negative weights, bit for bit, in a fraction
// of its dependent additions.
//
// The walk: total = w[0] + w[1] + ... + w[n-1] summed in index order; t = total * u; then
// t -= w[i] for i = 0, 1, ... and the pick is the first i after whose subtraction t <= 0 (n - 1
// when there is none). Its two chains cost one floating-point latency per weight each.
// OrderedWalk sums blocks of weights with independent accumulators instead, walks the block
// sums, then the weights of one block, and takes that pick whenever the running value lies
// farther from zero than a bound on how far it can be from the plain walk's value at the same
// point. Within the bound, and for totals that are not finite or come near overflow, it runs
// the plain walk itself, so the pick is always the plain walk's.
//
// The bound. Let S be the exact sum of the weights, P_i the exact sum of w[0..i] and eps =
// 2^-53. Every rounding below is off by at most eps of a magnitude at most S (1 + n eps), or by
// 2^-1075 below the normal range. The plain walk's value after weight i carries at most 2n
// roundings (its total, the product, its subtractions) and the running value here at most
// 3n + 1 (block sums, their total, the product, the subtractions of blocks and weights), so
// they lie within 2n eps S and (3n + 1) eps S of the exact u S - P_i. That value only falls as
// i grows, so a running value above the bound (8n + 16)(eps total + 2^-1074), which exceeds
// both errors together, means the plain walk's value is positive there and at every earlier
// weight, and one below minus the bound means it is negative there.
//
//   OrderedWalk walk(max_weights);
//   walk.load(weights, n);
//   const std::size_t pick = walk.total_positive() ? walk.pick(uniform01(rng)) : fallback(rng);
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace merova {

class OrderedWalk {
 public:
  explicit OrderedWalk(std::size_t max_weights = 0) : block_sum_(max_weights / kBlock + 1) {}

  // Reads n >= 1 weights, each >= 0 or NaN (kept by pointer until the next load).
  void load(const double* w, std::size_t n) {
    w_ = w;
    n_ = n;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    if (block_sum_.size() < blocks) block_sum_.resize(blocks);
    double total = 0.0;
    for (std::size_t j = 0; j < blocks; ++j) {
      const std::size_t start = j * kBlock, end = start + kBlock < n ? start + kBlock : n;
      double a = 0.0, b = 0.0;
      std::size_t i = start;
      for (; i + 1 < end; i += 2) a += w[i], b += w[i + 1];
      if (i < end) a += w[i];
      total += (block_sum_[j] = a + b);
    }
    blocks_ = blocks;
    approx_ = total;
    // A positive finite sum of non-negative weights has positive finite block sums in any
    // order; only near overflow (or with inf or NaN) does the plain total decide.
    fast_ = total > 0.0 && total <= 0x1p1000;
    if (!fast_) exact_ = plain_total();
  }

  // Whether the plain total is > 0 (false for NaN), and whether it is also finite.
  bool total_positive() const { return fast_ || exact_ > 0.0; }
  bool total_finite_positive() const { return fast_ || (std::isfinite(exact_) && exact_ > 0.0); }

  // The plain walk's pick for the uniform u in [0, 1); needs total_positive().
  std::size_t pick(double u) {
    if (fast_) {
      const double bound = static_cast<double>(8 * n_ + 16) * (0x1p-53 * approx_ + 0x1p-1074);
      double r = approx_ * u;
      std::size_t j = 0;
      // Whole blocks whose end leaves r clearly positive hold no pick.
      while (j < blocks_ && r - block_sum_[j] > bound) r -= block_sum_[j++];
      if (j == blocks_) return n_ - 1;
      const std::size_t start = j * kBlock, end = start + kBlock < n_ ? start + kBlock : n_;
      for (std::size_t i = start; i < end; ++i) {
        r -= w_[i];
        if (r <= bound) {
          if (r < -bound) return i;
          break;
        }
      }
      exact_ = plain_total();
    }
    double t = exact_ * u;
    for (std::size_t i = 0; i < n_; ++i) {
      t -= w_[i];
      if (t <= 0.0) return i;
    }
    return n_ - 1;
  }

 private:
  static constexpr std::size_t kBlock = 16;

  double plain_total() const {
    double s = 0.0;
    for (std::size_t i = 0; i < n_; ++i) s += w_[i];
    return s;
  }

  std::vector<double> block_sum_;
  const double* w_ = nullptr;
  std::size_t n_ = 0, blocks_ = 0;
  double approx_ = 0.0, exact_ = 0.0;
  bool fast_ = false;
};

}  // namespace merova
