// Union-find over a parent array whose roots are their own parents. Callers keep their own
// union rule (which root goes under which decides the names their results carry).
#pragma once

#include <cstddef>
#include <numeric>
#include <type_traits>
#include <vector>

namespace merova {

// n singletons: parent[i] = i.
template <class Index>
std::vector<Index> singleton_forest(std::size_t n) {
  std::vector<Index> parent(n);
  std::iota(parent.begin(), parent.end(), Index{0});
  return parent;
}

// The root of `node`'s set; every node on the way ends up pointing at the root.
template <class Index>
Index find_root(std::vector<Index>& parent, std::type_identity_t<Index> node) {
  Index root = node;
  while (parent[root] != root) root = parent[root];
  while (parent[node] != root) {
    const Index up = parent[node];
    parent[node] = root;
    node = up;
  }
  return root;
}

}  // namespace merova
