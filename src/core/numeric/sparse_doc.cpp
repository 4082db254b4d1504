/*
 * Counts token ids by sorting a copy and collapsing each run of equal ids: {5, 2, 5} gives ids {2,
 * 5} and counts {1, 2}.
 */
#include "core/numeric/sparse_doc.hpp"

#include <algorithm>

namespace merova {

SparseDoc sparse_doc_from_tokens(std::span<const std::uint32_t> tokens) {
  std::vector<std::uint32_t> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  SparseDoc doc;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    doc.ids.push_back(sorted[i]);
    doc.counts.push_back(static_cast<double>(j - i));
    i = j;
  }
  return doc;
}

}  // namespace merova
