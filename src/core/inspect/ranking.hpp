// Rankings shared by the topic inspection metrics: average ranks (ascending, ties share
// their mean rank) and the indices of the largest entries (descending, ties to the lower
// index). Both order values by the IEEE 754 total order, so NaN cannot break the sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace merova {

// One entry of the sort buffer of average_ranks: the value's total-order key and its index.
struct RankEntry {
  std::int64_t key;
  std::size_t index;
};

// The 1-based rank of each value in ascending order, a run of equal values (==) sharing
// the mean rank (s + 1 + e) / 2 of its sorted positions [s, e). The sort uses the total
// order (-NaN first, -0 just below +0, +NaN last, ties by index); runs compare with ==, so
// -0 and +0 tie while every NaN is a run of its own. Example: 0.2, 0.1, 0.2 -> 2.5, 1, 2.5.
// `ranks` must have values.size() entries; `scratch` is reused between calls.
void average_ranks(std::span<const double> values, std::span<double> ranks, std::vector<RankEntry>& scratch);
std::vector<double> average_ranks(std::span<const double> values);

// The indices of the min(n, m) largest values, largest first in the total order
// (+NaN first, -NaN last, -0 below +0), ties to the lower index.
std::vector<std::uint32_t> top_indices(std::span<const double> values, std::uint64_t m);

}  // namespace merova
