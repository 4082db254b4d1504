// Re-estimation of Dirichlet priors from count histograms (the fixed-point updates of a
// collapsed-Gibbs fit). The operations work on the plain fields of a Gibbs count state, so
// any model that keeps per-token topics and packed word rows can call them; the LDA family
// wraps them for its TopicModel.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace merova {

using DocIds = std::vector<std::uint32_t>;

// A histogram as its non-zero entries: (value, how often it occurs), value ascending.
using SparseHistogram = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The histogram of `values` (sorted in place); zeros are dropped, as they never enter a sum.
SparseHistogram histogram_of(std::vector<std::uint64_t>& values);

// Histograms of positive counts for several groups at once, filled count by count: counts
// below a small bound go to a dense table, larger ones to a per-group list sorted when the
// group's histogram is taken (few counts are large).
class CountHistograms {
 public:
  explicit CountHistograms(std::size_t groups) : small_(groups * kSmall, 0), large_(groups) {}
  void add(std::size_t group, std::uint64_t n) {
    if (n < kSmall)
      ++small_[group * kSmall + n];
    else
      large_[group].push_back(n);
  }
  // The group's histogram, counts ascending, zeros dropped; the group is left empty.
  SparseHistogram take(std::size_t group);

 private:
  static constexpr std::uint64_t kSmall = 32;
  std::vector<std::uint64_t> small_;
  std::vector<std::vector<std::uint64_t>> large_;
};

// S(H, x) = sum over n >= 1 with H[n] != 0 of H[n] (psi(n + x) - psi(x)), n ascending.
double digamma_histogram_sum(const SparseHistogram& h, double x);

// Total concentration of a symmetric Dirichlet of `dimension` components, from how often each
// count occurs (`counts`) and how often each observation size occurs (`lengths`), iterated
// from `total` (at most 200 passes, relative change below 1e-8 ends it; a step that reaches
// 1e6 or leaves the finite numbers returns the previous total clamped to [1e-10, 1e6]).
double fixed_point_symmetric_dirichlet(std::span<const std::uint32_t> counts,
                                       std::span<const std::uint32_t> lengths, double dimension, double total);
double fixed_point_symmetric_dirichlet(const SparseHistogram& counts, const SparseHistogram& lengths,
                                       double dimension, double total);

// One fixed-point step of an asymmetric document prior (K = alpha.size()) from the document
// lengths and the per-document topic counts of `assignments` (a Gamma(1.001, 1) prior on each
// alpha_k; no alpha_k below 1e-10; nothing changes when the denominator is not positive).
void optimize_alpha(std::vector<double>& alpha, double& alpha_sum,
                    std::span<const DocIds> assignments, std::span<const DocIds> docs);

// A symmetric document prior: alpha_sum re-estimated by the fixed point over the pooled
// document-topic count histogram, every alpha_k = alpha_sum / K.
void optimize_symmetric_alpha(std::vector<double>& alpha, double& alpha_sum,
                              std::span<const DocIds> assignments, std::span<const DocIds> docs);

// The symmetric topic-word prior over `num_words` types from the packed word rows (count in the
// bits above `topic_bits`, a row ends at its first zero entry) and the topic totals.
void optimize_beta(double& beta, double& beta_sum, std::span<const DocIds> word_rows, std::uint32_t topic_bits,
                   std::span<const std::uint32_t> topic_totals, std::uint64_t num_words);

}  // namespace merova
