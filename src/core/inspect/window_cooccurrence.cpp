/*
 * Counts the window positions that hold each relevant word and each requested pair by interval
 * arithmetic on window starts. Once the pairs are checked and grouped by first id, each document
 * numbers the ids it holds, gathers their positions, merges these into start intervals, and
 * intersects the intervals of paired words through shared_starts. A document that fits in one
 * window needs presence alone. Totals build up across documents, while the scratch tables are
 * reused.
 */
#include "core/inspect/window_cooccurrence.hpp"

#include <algorithm>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

namespace {

// Window starts [start, end], inclusive.
struct Interval {
  std::uint32_t start;
  std::uint32_t end;
};

// Number of window starts in both sorted lists of disjoint intervals.
std::uint64_t shared_starts(const Interval* a, const Interval* a_end, const Interval* b, const Interval* b_end) {
  // Walks both lists at once. For 0..3, 6..8 against 2..7 the overlaps are 2..3 and 6..7, giving
  // 4.
  std::uint64_t shared = 0;
  while (a != a_end && b != b_end) {
    const std::uint32_t lo = std::max(a->start, b->start), hi = std::min(a->end, b->end);
    if (lo <= hi) shared += std::uint64_t{hi} - lo + 1;
    // The interval ending first cannot meet anything later in the other list, so it alone is
    // dropped; the one kept may still overlap the next.
    if (a->end < b->end)
      ++a;
    else
      ++b;
  }
  return shared;
}

}  // namespace

WindowCounts window_cooccurrence(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t num_relevant,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                 std::uint32_t window, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [a, b] = pairs[i];
    if (a >= num_relevant || b >= num_relevant)
      throw_value_error(fmt("pairs[{}] is ({}, {}), but word ids must be below num_relevant ({})", i, a, b,
                            num_relevant));
  }
  const std::size_t R = checked_size("num_relevant", {static_cast<std::size_t>(num_relevant)});

  WindowCounts out;
  out.occ.assign(R, 0.0);
  out.co.assign(pairs.size(), 0.0);

  // Partner table: for each first id a, the (second id, pair index) of its pairs in order.
  std::vector<std::size_t> partner_begin(R + 1, 0);
  // Counting sort: counts go one place to the right so the running sum turns them into range
  // starts. With R = 3 and pairs (0,1), (2,0), (0,2), the table goes from 0 2 0 1 to 0 2 2 3.
  for (const auto& p : pairs) ++partner_begin[p.first + 1];
  for (std::size_t a = 0; a < R; ++a) partner_begin[a + 1] += partner_begin[a];
  std::vector<std::pair<std::uint32_t, std::size_t>> partners(pairs.size());
  {
    std::vector<std::size_t> fill(partner_begin.begin(), partner_begin.end() - 1);
    for (std::size_t i = 0; i < pairs.size(); ++i)
      partners[fill[pairs[i].first]++] = {pairs[i].second, i};
  }

  // Per-document scratch, reused: slot[id] numbers the ids present in the document (kNone
  // for absent ones, restored after each document); positions and intervals are grouped by
  // slot in flat buffers.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> slot(R, kNone);
  std::vector<std::uint32_t> present;                   // id of each slot
  std::vector<std::size_t> pos_begin, cursor, iv_begin;  // per slot (+1)
  std::vector<std::uint32_t> positions;
  std::vector<Interval> intervals;

  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    polls.spend(doc.size() + 1);
    if (doc.empty()) continue;
    if (doc.size() > UINT32_MAX)
      throw_value_error(fmt("docs[{}] has {} tokens, more than the {} a document may hold", d, doc.size(),
                            std::uint64_t{UINT32_MAX}));
    const std::uint64_t L = doc.size();
    const std::uint64_t w = window > 0 ? window : L;
    // Ten tokens with w = 4 give 7 windows. This runs before relevance is looked at, so a document
    // of markers alone still counts.
    out.n_windows += w < L ? static_cast<double>(L - w + 1) : 1.0;

    present.clear();
    pos_begin.assign(1, 0);
    for (std::size_t p = 0; p < doc.size(); ++p) {
      const std::uint32_t id = doc[p];
      if (id == kNotRelevantWord) continue;
      if (id >= R)
        throw_value_error(fmt("docs[{}][{}] is {}, expected a word id below num_relevant ({}) or the marker {}", d,
                              p, id, num_relevant, kNotRelevantWord));
      if (slot[id] == kNone) {
        slot[id] = static_cast<std::uint32_t>(present.size());
        present.push_back(id);
        pos_begin.push_back(0);
      }
      ++pos_begin[slot[id] + 1];
    }
    if (present.empty()) continue;
    const std::size_t P = present.size();

    // One window covers the document, so presence in slot decides everything and repeats of a word
    // add nothing.
    if (w >= L) {
      for (std::uint32_t a : present) {
        polls.spend(partner_begin[a + 1] - partner_begin[a] + 1);
        out.occ[a] += 1.0;
        for (std::size_t e = partner_begin[a]; e < partner_begin[a + 1]; ++e)
          if (slot[partners[e].first] != kNone) out.co[partners[e].second] += 1.0;
      }
    } else {
      for (std::size_t s = 0; s < P; ++s) pos_begin[s + 1] += pos_begin[s];
      cursor.assign(pos_begin.begin(), pos_begin.end() - 1);
      positions.resize(pos_begin[P]);
      // Scanning p upwards leaves each slot's positions ascending, which the interval merge below
      // relies on.
      for (std::size_t p = 0; p < doc.size(); ++p)
        if (doc[p] != kNotRelevantWord) positions[cursor[slot[doc[p]]]++] = static_cast<std::uint32_t>(p);

      // The starts of the windows that contain an occurrence at p are
      // max(p - w + 1, 0) .. min(p, L - w); overlapping or adjacent ranges are merged.
      const std::uint64_t last_start = L - w;
      intervals.clear();
      iv_begin.assign(1, 0);
      for (std::size_t s = 0; s < P; ++s) {
        const std::size_t first = intervals.size();
        std::uint64_t covered = 0;
        for (std::size_t e = pos_begin[s]; e < pos_begin[s + 1]; ++e) {
          const std::uint64_t p = positions[e];
          // Testing p + 1 >= w first avoids unsigned wraparound. With L = 10 and w = 4, positions
          // 2, 5 and 9 give 0..2, 2..5 and 6..6, which merge into 0..6, so all 7 windows are
          // covered.
          const auto start = static_cast<std::uint32_t>(p + 1 >= w ? p + 1 - w : 0);
          const auto end = static_cast<std::uint32_t>(std::min(p, last_start));
          // The size test stops a word's first interval from merging into the previous slot's last
          // one.
          if (intervals.size() > first && std::uint64_t{start} <= std::uint64_t{intervals.back().end} + 1) {
            intervals.back().end = std::max(intervals.back().end, end);
          } else {
            intervals.push_back({start, end});
          }
        }
        for (std::size_t e = first; e < intervals.size(); ++e)
          covered += std::uint64_t{intervals[e].end} - intervals[e].start + 1;
        out.occ[present[s]] += static_cast<double>(covered);
        iv_begin.push_back(intervals.size());
      }
      // Pairs wait until every slot has its intervals, because a partner may have a higher slot
      // number than a.
      for (std::size_t s = 0; s < P; ++s) {
        const std::uint32_t a = present[s];
        polls.spend(4 * (partner_begin[a + 1] - partner_begin[a]) + 1);
        for (std::size_t e = partner_begin[a]; e < partner_begin[a + 1]; ++e) {
          const std::uint32_t sb = slot[partners[e].first];
          if (sb == kNone) continue;
          const Interval* iv = intervals.data();
          out.co[partners[e].second] += static_cast<double>(
              shared_starts(iv + iv_begin[s], iv + iv_begin[s + 1], iv + iv_begin[sb], iv + iv_begin[sb + 1]));
        }
      }
    }
    // Resetting just the ids seen ties the cost to the document rather than to R; a stale entry
    // would make an absent word look present in the next document.
    for (std::uint32_t a : present) slot[a] = kNone;
  }
  return out;
}

}  // namespace merova
