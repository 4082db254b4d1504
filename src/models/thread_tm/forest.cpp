/*
 * Checks reply forests and derives thread roots, depths and depth-based content levels from the
 * parent links. Validation and the shared root-and-depth pass both walk upwards from each document
 * and mark what they have settled, so no link is followed again by later walks. Validation reports
 * bad input as a value error and belongs before the other functions, which rely on a valid forest
 * and have only an internal check against bad links. The remaining functions reshape the roots and
 * depths for their callers.
 */
#include "models/thread_tm/forest.hpp"

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

// The range pass finishes for all documents before the cycle search begins, because the search
// uses parents as indices.
void validate_reply_forest(std::span<const std::int64_t> parents, std::size_t num_docs, RootMarker marker) {
  if (parents.size() != num_docs)
    throw_value_error(fmt("parents has {} entries but there are {} documents", parents.size(), num_docs));
  const auto n = static_cast<std::int64_t>(num_docs);
  for (std::size_t d = 0; d < num_docs; ++d) {
    const std::int64_t p = parents[d];
    // With `AnyNegative` there is no lower limit, so -5 marks a root just as -1 does.
    const bool below = marker == RootMarker::MinusOneOnly ? p < -1 : false;
    if (below || p >= n)
      throw_value_error(fmt(marker == RootMarker::MinusOneOnly
                                ? "parents[{}] = {} out of range; must be -1 or in [0, {})"
                                : "parents[{}] = {} out of range; must be negative or in [0, {})",
                            d, p, num_docs));
    if (p == static_cast<std::int64_t>(d)) throw_value_error(fmt("parents[{}] points at itself", d));
  }
  // Walks in ascending order of their start; each ends at a root, at a document known to reach
  // one, or back on its own path. Every document is walked through once, and the first walk
  // that closes on itself starts from the lowest document that reaches a cycle.
  enum : char { kUnseen = 0, kOnPath = 1, kReachesRoot = 2 };
  std::vector<char> state(num_docs, kUnseen);
  std::vector<std::size_t> path;
  for (std::size_t d = 0; d < num_docs; ++d) {
    if (state[d] == kReachesRoot) continue;
    path.clear();
    std::int64_t cur = static_cast<std::int64_t>(d);
    while (cur >= 0 && state[static_cast<std::size_t>(cur)] == kUnseen) {
      state[static_cast<std::size_t>(cur)] = kOnPath;
      path.push_back(static_cast<std::size_t>(cur));
      cur = parents[static_cast<std::size_t>(cur)];
    }
    // With parents {1, 2, 1} the walk from 0 marks 0, 1 and 2 and returns to 1, so the error names
    // document 0 although the cycle is only between 1 and 2.
    if (cur >= 0 && state[static_cast<std::size_t>(cur)] == kOnPath)
      throw_value_error(fmt("parents contains a cycle reachable from document {}; the reply tree must be acyclic", d));
    // Clearing the on-path mark after each walk ensures that meeting it again can only mean the
    // current walk has closed on itself.
    for (std::size_t i : path) state[i] = kReachesRoot;
  }
}

namespace {

// Roots and depths in one pass: a document's values follow from its parent's, computed first
// along the walk up (memoised), so the cost is linear in the number of documents.
void roots_and_depths(std::span<const std::int64_t> parents, std::vector<std::uint64_t>& roots,
                      std::vector<std::uint64_t>& depths) {
  const std::size_t n = parents.size();
  roots.assign(n, 0);
  depths.assign(n, 0);
  std::vector<char> done(n, 0);
  std::vector<std::size_t> path;
  for (std::size_t d = 0; d < n; ++d) {
    path.clear();
    std::size_t cur = d;
    // Stops at a root or at a document whose values are already known.
    while (!done[cur] && parents[cur] >= 0) {
      path.push_back(cur);
      cur = static_cast<std::size_t>(parents[cur]);
      // Checked before the loop condition indexes with the new `cur`. A path longer than the
      // number of documents must have repeated one, which bounds the walk on a cycle.
      ensure(cur < n && path.size() <= n, "reply forest: parent out of range or a cycle");
    }
    if (!done[cur]) {  // a root
      roots[cur] = cur;
      depths[cur] = 0;
      done[cur] = 1;
    }
    // Goes from the top of the path down, so each parent is filled in before its child. With
    // parents {1, 2, -1} the path from 0 is {0, 1}: document 1 gets depth 1 from root 2, then
    // document 0 gets depth 2.
    for (std::size_t i = path.size(); i-- > 0;) {
      const std::size_t node = path[i];
      const auto parent = static_cast<std::size_t>(parents[node]);
      roots[node] = roots[parent];
      depths[node] = depths[parent] + 1;
      done[node] = 1;
    }
  }
}

}  // namespace

std::vector<std::uint64_t> compute_thread_roots(std::span<const std::int64_t> parents) {
  std::vector<std::uint64_t> roots, depths;
  roots_and_depths(parents, roots, depths);
  return roots;
}

// Flattens each thread to one level: {-1, 0, 1} becomes {-1, 0, 0}. Other negative markers are
// normalised to -1.
std::vector<std::int64_t> compute_root_parents(std::span<const std::int64_t> parents) {
  const std::vector<std::uint64_t> roots = compute_thread_roots(parents);
  std::vector<std::int64_t> out(parents.size());
  for (std::size_t d = 0; d < parents.size(); ++d) out[d] = parents[d] < 0 ? -1 : static_cast<std::int64_t>(roots[d]);
  return out;
}

std::vector<std::uint64_t> reply_depths(std::span<const std::int64_t> parents) {
  std::vector<std::uint64_t> roots, depths;
  roots_and_depths(parents, roots, depths);
  return depths;
}

// The sign is tested before the cast, since a negative parent would become a huge unsigned value
// and count as a deep reply. For parents {-1, 0, 1} the result is 1.
std::size_t count_deep_replies(std::span<const std::int64_t> parents, std::span<const std::uint64_t> thread_roots) {
  std::size_t n = 0;
  for (std::size_t d = 0; d < parents.size(); ++d)
    if (parents[d] >= 0 && static_cast<std::uint64_t>(parents[d]) != thread_roots[d]) ++n;
  return n;
}

// The last matching edge wins, so with bins {0, 1, 3} depth 2 gets level 1 and depth 5 gets level
// 2. Empty bins put every document at level 0 with a level count of 0.
DepthLevels depth_content_levels(std::span<const std::int64_t> parents, std::span<const std::uint64_t> bins) {
  DepthLevels out;
  const std::vector<std::uint64_t> depths = reply_depths(parents);
  out.levels.resize(parents.size());
  for (std::size_t d = 0; d < parents.size(); ++d) {
    std::uint64_t level = 0;
    for (std::size_t b = 0; b < bins.size(); ++b)
      if (bins[b] <= depths[d]) level = b;
    out.levels[d] = level;
  }
  out.num_levels = bins.size();
  // The named labels fit only these exact edges; other bins are labelled by their lower edge, such
  // as "depth>=2".
  if (bins.size() == 3 && bins[0] == 0 && bins[1] == 1 && bins[2] == 3) {
    out.labels = {"root", "shallow", "deep"};
  } else {
    for (std::uint64_t edge : bins) out.labels.push_back(fmt("depth>={}", edge));
  }
  return out;
}

std::vector<std::string> default_group_names(std::size_t n) { return default_names("group", n); }
std::vector<std::string> default_content_names(std::size_t n) { return default_names("content", n); }

}  // namespace merova
