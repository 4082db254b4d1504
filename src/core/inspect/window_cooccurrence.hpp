// Window counts behind the coherence measures: in how many text windows each relevant word
// occurs, in how many each requested pair occurs together, and how many windows there are.
// A pure function on the calling thread; windows are never enumerated one by one.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"

namespace merova {

// A token that is not a relevant word.
inline constexpr std::uint32_t kNotRelevantWord = 4294967295u;

struct WindowCounts {
  std::vector<double> occ;  // num_relevant entries: windows containing each relevant id
  std::vector<double> co;   // one entry per pair: windows containing both ids of the pair
  double n_windows = 0.0;   // windows over all documents
  bool operator==(const WindowCounts&) const = default;
};

// window_cooccurrence(docs, num_relevant, pairs, window). Each document is a sequence of
// relevant word ids (below num_relevant) or kNotRelevantWord, one per token. With window 0,
// or a window at least as long as the document, the document is one window; otherwise the
// windows of `window` consecutive tokens start at every position 0..L-window. Empty
// documents add no window. Pairs (a, b) count the same in either order; a pair given twice
// is counted in both places, and (a, a) counts the windows containing a.
// Errors (ValueError): a token that is neither below num_relevant nor the marker
// (naming "docs" and its position), a pair with an id not below num_relevant (naming
// "pairs"), a num_relevant too large to allocate, a document of 2^32 tokens or more.
// `progress`, when given, is polled throughout (the work grows with the documents' tokens
// times the pairs of the words they hold).
WindowCounts window_cooccurrence(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t num_relevant,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                 std::uint32_t window, Progress* progress = nullptr);

}  // namespace merova
