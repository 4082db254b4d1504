#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/union_find.hpp"

namespace base_union_find_test {

using namespace merova;

namespace {

TEST(UnionFind, RootsNameComponentsAndPathsEndAtTheRoot) {
  std::vector<std::uint32_t> parent = singleton_forest<std::uint32_t>(8);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(find_root(parent, i), i);
  // A chain 0 -> 1 -> 2 -> 3 and a pair 5 -> 6; each union puts the first root under the second.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> unions = {{0, 1}, {1, 2}, {2, 3}, {5, 6}, {3, 3}};
  for (const auto& [a, b] : unions) {
    const std::uint32_t ra = find_root(parent, a), rb = find_root(parent, b);
    if (ra != rb) parent[ra] = rb;
  }
  const std::vector<std::uint32_t> want = {3, 3, 3, 3, 4, 6, 6, 7};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(find_root(parent, i), want[i]) << i;
  // After the finds every node points straight at its root.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(parent[i], want[i]) << i;
}

TEST(UnionFind, DeepChainIsCompressedInOneFind) {
  std::vector<std::uint64_t> parent = singleton_forest<std::uint64_t>(1000);
  for (std::uint64_t i = 0; i + 1 < 1000; ++i) parent[i] = i + 1;
  EXPECT_EQ(find_root(parent, 0), 999u);
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(parent[i], 999u);
}

}  // namespace

}  // namespace base_union_find_test
