// Bag-of-words form of one document: distinct word ids ascending, with their counts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace merova {

struct SparseDoc {
  std::vector<std::uint64_t> ids;  // strictly ascending
  std::vector<double> counts;      // occurrences of ids[i], a whole number >= 1
};

// From token ids in any order; ids are not checked against a vocabulary.
SparseDoc sparse_doc_from_tokens(std::span<const std::uint32_t> tokens);

}  // namespace merova
