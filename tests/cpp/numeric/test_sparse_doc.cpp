/*
 * Checks that a token list collapses to ascending distinct ids with a parallel vector of counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/numeric/sparse_doc.hpp"

namespace numeric_sparse_doc_test {

using namespace merova;

TEST(SparseDoc, CountsDistinctIdsInAscendingOrder) {
  struct Case {
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> ids;
    std::vector<double> counts;
  };
  // 4294967295 is the largest 32-bit token, so its row catches sign extension on widening to 64
  // bits.
  const Case cases[] = {
      {{}, {}, {}},
      {{5, 2, 5, 5, 0}, {0, 2, 5}, {1.0, 1.0, 3.0}},
      {{4294967295u, 0, 4294967295u}, {0, 4294967295ull}, {1.0, 2.0}},
      {{7}, {7}, {1.0}},
  };
  for (const auto& c : cases) {
    const SparseDoc d = sparse_doc_from_tokens(c.tokens);
    EXPECT_EQ(d.ids, c.ids);
    // Exact comparison works because doubles represent small whole counts exactly.
    EXPECT_EQ(d.counts, c.counts);
  }
}

}  // namespace numeric_sparse_doc_test
