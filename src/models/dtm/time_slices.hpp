// The time slice of every document of a dynamic model (DTM, DETM), checked against the corpus.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace merova {

// The slice of every document and their number T (the largest index + 1).
struct TimeSlices {
  std::vector<std::size_t> of_doc;
  std::size_t count = 0;
};

// The slices of `num_docs` documents: ValueError "corpus contains no documents" when there are
// none, then one index per document, each >= 0, and every slice 0..max holding a document. The
// largest index is tested against D before T is formed, so no index sizes anything unchecked.
TimeSlices time_slices(std::span<const std::int64_t> times, std::size_t num_docs);

}  // namespace merova
