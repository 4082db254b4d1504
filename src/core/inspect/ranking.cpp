/*
 * Ranks values by sorting integer total-order keys instead of the doubles themselves, which gives
 * NaN a fixed place. Average ranks sort (key, index) pairs and then walk the runs of equal values;
 * the top indices come from the word ranking shared with the topic word lists.
 */
#include "core/inspect/ranking.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/inspect/top_words.hpp"

namespace merova {

// `ranks` must not overlap `values`, which is still read while ranks are being written.
void average_ranks(std::span<const double> values, std::span<double> ranks, std::vector<RankEntry>& scratch) {
  ensure(ranks.size() == values.size(), "average_ranks: result size differs from the input");
  const std::size_t n = values.size();
  scratch.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = {total_order_key(values[i]), i};
  // (key, index) pairs are distinct, so an unstable sort gives the stable order.
  std::sort(scratch.begin(), scratch.end(), [](const RankEntry& a, const RankEntry& b) {
    return a.key < b.key || (a.key == b.key && a.index < b.index);
  });
  std::size_t s = 0;
  while (s < n) {
    const double first = values[scratch[s].index];
    // Starting at s + 1 guarantees progress even for NaN, which is not equal to itself. Equal
    // values lie next to each other after the sort, so one forward scan finds the whole run.
    std::size_t e = s + 1;
    while (e < n && values[scratch[e].index] == first) ++e;
    // Mean of the 1-based positions s + 1 to e: a run at sorted positions 1 and 2 has s = 1, e = 3
    // and gets (1 + 1 + 3) / 2 = 2.5.
    const double rank = static_cast<double>(s + 1 + e) / 2.0;
    for (std::size_t p = s; p < e; ++p) ranks[scratch[p].index] = rank;
    s = e;
  }
}

std::vector<double> average_ranks(std::span<const double> values) {
  std::vector<double> ranks(values.size());
  std::vector<RankEntry> scratch;
  average_ranks(values, ranks, scratch);
  return ranks;
}

std::vector<std::uint32_t> top_indices(std::span<const double> values, std::uint64_t m) {
  return rank_words(values.data(), values.size(), m);
}

}  // namespace merova
