// Reply forests: one signed parent index per document, negative for a thread root. The
// validator checks a forest once, in linear time; the other helpers need a valid forest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace merova {

// Which negative parents mark a root: only -1 (ThreadTM's inputs) or any negative value
// (thread_tm_fit's integer inputs).
enum class RootMarker { MinusOneOnly, AnyNegative };

// ValueError on the first fault, in this order: "parents has {} entries but there are {}
// documents"; per document in ascending order, an out-of-range entry ("parents[{}] = {} out of
// range; must be -1 or in [0, {})", or "... must be negative or in [0, {})" for AnyNegative)
// before "parents[{}] points at itself"; then "parents contains a cycle reachable from document
// {}; the reply tree must be acyclic" naming the lowest document from which a cycle is reached.
void validate_reply_forest(std::span<const std::int64_t> parents, std::size_t num_docs, RootMarker marker);

// The thread root of every document (a root is its own).
std::vector<std::uint64_t> compute_thread_roots(std::span<const std::int64_t> parents);
// -1 for a root, else the document's thread root: every reply attached to its root.
std::vector<std::int64_t> compute_root_parents(std::span<const std::int64_t> parents);
// Parent links from every document to its thread root (0 for a root).
std::vector<std::uint64_t> reply_depths(std::span<const std::int64_t> parents);
// Documents whose parent is not their thread root.
std::size_t count_deep_replies(std::span<const std::int64_t> parents, std::span<const std::uint64_t> thread_roots);

struct DepthLevels {
  std::vector<std::uint64_t> levels;  // per document: the largest b with bins[b] <= depth (0 if none)
  std::uint64_t num_levels = 0;       // the number of edges
  std::vector<std::string> labels;    // "root", "shallow", "deep" for [0, 1, 3], else "depth>={}"
};
DepthLevels depth_content_levels(std::span<const std::int64_t> parents, std::span<const std::uint64_t> bins);
inline std::vector<std::uint64_t> default_depth_bins() { return {0, 1, 3}; }

// "group0" ... and "content0" ...: level names when the caller gives none.
std::vector<std::string> default_group_names(std::size_t n);
std::vector<std::string> default_content_names(std::size_t n);

}  // namespace merova
