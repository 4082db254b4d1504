/*
 * Turns signed slice indices into one slice per document, refusing any list that leaves a slice
 * between 0 and the largest index empty.
 */
#include "models/dtm/time_slices.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

namespace merova {

TimeSlices time_slices(std::span<const std::int64_t> times, std::size_t num_docs) {
  if (num_docs == 0) throw_value_error("corpus contains no documents");
  if (times.size() != num_docs)
    throw_value_error(fmt("times has length {} but there are {} documents", times.size(), num_docs));
  std::int64_t largest = 0;
  for (std::int64_t t : times) {
    if (t < 0) throw_value_error("time-slice indices must be >= 0");
    largest = std::max(largest, t);
  }
  constexpr const char* kGap = "time slices must be contiguous 0..max; some slice has no documents";
  // D documents fill at most D slices, so with three documents the times 0, 1, 3 must leave a gap.
  if (static_cast<std::uint64_t>(largest) >= num_docs) throw_value_error(kGap);
  TimeSlices out{std::vector<std::size_t>(times.begin(), times.end()), static_cast<std::size_t>(largest) + 1};
  std::vector<bool> seen(out.count, false);
  for (std::size_t t : out.of_doc) seen[t] = true;
  // Times 0, 2, 2 pass the size test above but leave seen[1] false.
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) throw_value_error(kGap);
  return out;
}

}  // namespace merova
