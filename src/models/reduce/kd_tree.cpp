/*
 * Builds an implicit, array-based kd-tree and runs two exact searches over it: kth-nearest
 * distances and a minimum spanning tree under the mutual-reachability weight. The build reorders
 * the points so that a node is a contiguous range of positions. The searches therefore work in
 * tree positions and translate through perm when they write or compare point indices. Both walk
 * the tree with an explicit stack, dropping cells whose lower bound cannot improve the current
 * answer. Queries run in parallel blocks, while polling and component merging stay on the calling
 * thread. The spanning tree needs core distances in point order, the order in which the
 * kth-distance search returns its results.
 */
#include "models/reduce/kd_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/union_find.hpp"
#include "core/numeric/vector_ops.hpp"

namespace merova {

namespace {

constexpr std::size_t kLeafSize = 16;
constexpr std::size_t kQueriesPerTask = 256;
constexpr std::size_t kTasksPerPoll = 64;
// Marks a mixed node or a missing edge. The size check in build_kd_tree keeps point indices below
// this value, so it cannot collide with a real root or endpoint.
constexpr std::uint32_t kNoComponent = std::numeric_limits<std::uint32_t>::max();

// Runs body(first, last) over [0, n) in blocks of kQueriesPerTask positions on the team,
// polling between groups of blocks on the calling thread.
template <class Body>
void for_each_query_block(std::size_t n, Progress& progress, int threads, Body&& body) {
  // Rounds up so a short last block is kept: n = 1000 gives 4 blocks, the last covering [768,
  // 1000). With n = 0 the body is not called and nothing is polled.
  const std::size_t blocks = (n + kQueriesPerTask - 1) / kQueriesPerTask;
  for (std::size_t g = 0; g < blocks; g += kTasksPerPoll) {
    progress.poll();
    parallel_for(
        std::min(kTasksPerPoll, blocks - g),
        [&](std::size_t t) {
          const std::size_t first = (g + t) * kQueriesPerTask;
          body(first, std::min(n, first + kQueriesPerTask));
        },
        threads);
  }
}

// The order of graph edges: weight, then the lower endpoint, then the higher one.
struct EdgeKey {
  // The default key sorts after any real edge, even one of infinite weight, because its endpoints
  // are larger than any point index. Searches start from it and test a to see whether anything was
  // found.
  double w = std::numeric_limits<double>::infinity();
  std::uint32_t a = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t b = std::numeric_limits<std::uint32_t>::max();
  // Ties must be broken the same way for all components. If three components at equal mutual
  // distances each chose a tied edge arbitrarily, their choices could close a cycle; a strict
  // total order over edges rules that out.
  bool operator<(const EdgeKey& o) const {
    if (w != o.w) return w < o.w;
    if (a != o.a) return a < o.a;
    return b < o.b;
  }
};

inline EdgeKey edge_key(double w, std::uint32_t u, std::uint32_t v) {
  return u < v ? EdgeKey{w, u, v} : EdgeKey{w, v, u};
}

// Weights are >= 0 (or +inf), whose bit patterns order like the values.
inline std::uint64_t weight_bits(double w) {
  std::uint64_t b;
  __builtin_memcpy(&b, &w, sizeof b);
  return b;
}
inline double bits_weight(std::uint64_t b) {
  double w;
  __builtin_memcpy(&w, &b, sizeof w);
  return w;
}
// Atomic minimum. A failed exchange reloads cur, so the loop ends once the stored value is already
// as low or the write succeeds. Relaxed order is enough because the value is only a pruning limit:
// a stale read is too high and merely prunes less.
inline void lower_to(std::atomic<std::uint64_t>& bound, double w) {
  const std::uint64_t bits = weight_bits(w);
  std::uint64_t cur = bound.load(std::memory_order_relaxed);
  while (bits < cur && !bound.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

}  // namespace

KdTree build_kd_tree(const PointRows& points, std::size_t dim) {
  KdTree tree;
  const std::size_t n = points.size();
  if (n > std::numeric_limits<std::uint32_t>::max() - 1)
    throw_value_error(fmt("the density clusterer takes fewer than 4294967295 points, got {}", n));
  tree.n = n;
  tree.dim = dim;
  // Zero-filled, so a row shorter than dim is padded with zeros; a longer row is cut to dim
  // entries.
  std::vector<double> flat(n * dim, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = points.row(i);
    std::copy_n(row.begin(), std::min(dim, row.size()), flat.begin() + i * dim);
  }
  // Finds the smallest depth at which ceil(n / 2^depth) fits in a leaf. For n = 100, depth 2 gives
  // 25 and depth 3 gives 13, so depth is 3 and the arrays hold 15 nodes.
  std::size_t depth = 0;
  while (depth < 40 && ((n + (std::size_t{1} << depth) - 1) >> depth) > kLeafSize) ++depth;
  const std::size_t nodes = (std::size_t{2} << depth) - 1;
  tree.begin.assign(nodes, 0);
  tree.end.assign(nodes, 0);
  tree.lo.assign(nodes * dim, 0.0);
  tree.hi.assign(nodes * dim, 0.0);
  tree.min_index.assign(nodes, std::numeric_limits<std::uint32_t>::max());
  tree.perm.resize(n);
  for (std::size_t i = 0; i < n; ++i) tree.perm[i] = static_cast<std::uint32_t>(i);
  tree.end[0] = static_cast<std::uint32_t>(n);
  // Children have larger numbers than their parent, so one ascending pass sees each range after
  // its parent has set it. Slots below an early leaf keep begin == end == 0, which is what leaf()
  // tests.
  for (std::size_t t = 0; t < nodes; ++t) {
    const std::size_t b = tree.begin[t], e = tree.end[t];
    if (b == e) continue;
    double* l = tree.lo.data() + t * dim;
    double* h = tree.hi.data() + t * dim;
    for (std::size_t k = 0; k < dim; ++k) {
      l[k] = std::numeric_limits<double>::infinity();
      h[k] = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t p = b; p < e; ++p) {
      const double* x = flat.data() + static_cast<std::size_t>(tree.perm[p]) * dim;
      for (std::size_t k = 0; k < dim; ++k) {
        l[k] = std::min(l[k], x[k]);
        h[k] = std::max(h[k], x[k]);
      }
    }
    // A cell can stop above the deepest level: 33 points split into 16 and 17, and only the 17 are
    // split again, into 8 and 9.
    if (e - b <= kLeafSize || 2 * t + 2 >= nodes || dim == 0) continue;
    std::size_t split = 0;
    for (std::size_t k = 1; k < dim; ++k)
      if (h[k] - l[k] > h[split] - l[split]) split = k;
    const std::size_t mid = b + (e - b) / 2;
    // Breaking ties on the point index makes the order strict, so which points go left is fully
    // determined and duplicates still divide evenly instead of piling up on one side.
    std::nth_element(tree.perm.begin() + b, tree.perm.begin() + mid, tree.perm.begin() + e,
                     [&](std::uint32_t x, std::uint32_t y) {
                       const double vx = flat[static_cast<std::size_t>(x) * dim + split];
                       const double vy = flat[static_cast<std::size_t>(y) * dim + split];
                       return vx != vy ? vx < vy : x < y;
                     });
    tree.begin[2 * t + 1] = static_cast<std::uint32_t>(b);
    tree.end[2 * t + 1] = static_cast<std::uint32_t>(mid);
    tree.begin[2 * t + 2] = static_cast<std::uint32_t>(mid);
    tree.end[2 * t + 2] = static_cast<std::uint32_t>(e);
  }
  // Descending order finishes both children before their parent combines them.
  for (std::size_t t = nodes; t-- > 0;) {
    if (tree.begin[t] == tree.end[t]) continue;
    if (tree.leaf(t)) {
      for (std::size_t p = tree.begin[t]; p < tree.end[t]; ++p)
        tree.min_index[t] = std::min(tree.min_index[t], tree.perm[p]);
    } else {
      tree.min_index[t] = std::min(tree.min_index[2 * t + 1], tree.min_index[2 * t + 2]);
    }
  }
  // Copies the points into tree order so a leaf scan reads consecutive rows without going through
  // perm.
  tree.coords.resize(n * dim);
  for (std::size_t p = 0; p < n; ++p)
    std::copy_n(flat.begin() + static_cast<std::size_t>(tree.perm[p]) * dim, dim, tree.coords.begin() + p * dim);
  return tree;
}

std::vector<double> kd_kth_neighbour_distances(const KdTree& tree, std::size_t kth, Progress& progress,
                                               int num_threads) {
  const std::size_t n = tree.n, dim = tree.dim;
  // With kth < n, the n - 1 other points are enough to fill the heap, so heap.front() below is
  // valid.
  ensure(kth >= 1 && kth < n, "kd_kth_neighbour_distances: position out of range");
  std::vector<double> out(n, 0.0);
  const int threads = resolve_num_threads(num_threads);
  for_each_query_block(n, progress, threads, [&](std::size_t first, std::size_t last) {
    std::vector<double> heap;  // max-heap of the kth smallest sums so far
    heap.reserve(kth);
    std::vector<std::pair<double, std::uint32_t>> stack;
    for (std::size_t p = first; p < last; ++p) {
      const double* q = tree.coords.data() + p * dim;
      heap.clear();
      stack.clear();
      stack.push_back({0.0, 0});
      while (!stack.empty()) {
        const auto [bound, t] = stack.back();
        stack.pop_back();
        // Tested on popping because the heap may have improved since the push. Nothing is pruned
        // until the heap is full. An equal bound can be dropped, since a tied sum would leave the
        // kth value unchanged.
        if (heap.size() == kth && bound >= heap.front()) continue;
        if (tree.leaf(t)) {
          for (std::size_t r = tree.begin[t]; r < tree.end[t]; ++r) {
            // Skips the query by position, not by distance, so other points with the same
            // coordinates still count.
            if (r == p) continue;
            const double s = squared_distance(q, tree.coords.data() + r * dim, dim);
            if (heap.size() < kth) {
              heap.push_back(s);
              std::push_heap(heap.begin(), heap.end());
            } else if (s < heap.front()) {
              std::pop_heap(heap.begin(), heap.end());
              heap.back() = s;
              std::push_heap(heap.begin(), heap.end());
            }
          }
          continue;
        }
        const std::uint32_t c0 = 2 * t + 1, c1 = 2 * t + 2;
        const double b0 = tree.box_sum(q, c0), b1 = tree.box_sum(q, c1);
        // The nearer child is searched first: pushed last.
        if (b0 <= b1) {
          stack.push_back({b1, c1});
          stack.push_back({b0, c0});
        } else {
          stack.push_back({b0, c0});
          stack.push_back({b1, c1});
        }
      }
      // Sums are compared squared and rooted once here. Each position maps to a different point,
      // so tasks write separate slots.
      out[tree.perm[p]] = std::sqrt(heap.front());
    }
  });
  return out;
}

std::vector<ReachEdge> kd_boruvka_mst(const KdTree& tree, const std::vector<double>& core, Progress& progress,
                                      int num_threads) {
  const std::size_t n = tree.n, dim = tree.dim, nodes = tree.nodes();
  std::vector<ReachEdge> mst;
  if (n < 2) return mst;
  mst.reserve(n - 1);
  const int threads = resolve_num_threads(num_threads);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> core_at(n);  // core distance by tree position
  for (std::size_t p = 0; p < n; ++p) core_at[p] = core[tree.perm[p]];
  std::vector<double> node_core(nodes, inf);  // smallest core distance below each node
  for (std::size_t t = nodes; t-- > 0;) {
    if (tree.begin[t] == tree.end[t]) continue;
    if (tree.leaf(t)) {
      for (std::size_t p = tree.begin[t]; p < tree.end[t]; ++p) node_core[t] = std::min(node_core[t], core_at[p]);
    } else {
      node_core[t] = std::min(node_core[2 * t + 1], node_core[2 * t + 2]);
    }
  }
  // Union-find over point indices; a component is named by its root.
  std::vector<std::uint32_t> parent = singleton_forest<std::uint32_t>(n);
  // Called only between the parallel searches; those read the comp snapshot instead, so component
  // names stay fixed while tasks run.
  auto find = [&](std::uint32_t x) { return find_root(parent, x); };
  std::vector<std::uint32_t> comp(n);           // component by tree position
  std::vector<std::uint32_t> node_comp(nodes);  // the one component below a node, or none
  // Each position's lightest edge out of its component, as found (exact while `cached`):
  // the set of points outside a component only shrinks, so it stays the lightest as long
  // as its other end is still outside.
  std::vector<EdgeKey> best(n);
  std::vector<std::uint32_t> best_at(n);  // tree position of the other end
  std::vector<char> cached(n, 0);
  std::vector<std::atomic<std::uint64_t>> bound(n);  // per component root: lightest weight found
  std::vector<EdgeKey> comp_best(n);
  std::size_t components = n;
  while (components > 1) {
    progress.poll();
    for (std::size_t p = 0; p < n; ++p) comp[p] = find(tree.perm[p]);
    for (std::size_t t = nodes; t-- > 0;) {
      if (tree.begin[t] == tree.end[t]) continue;
      if (tree.leaf(t)) {
        std::uint32_t c = comp[tree.begin[t]];
        for (std::size_t p = tree.begin[t] + 1; p < tree.end[t] && c != kNoComponent; ++p)
          if (comp[p] != c) c = kNoComponent;
        node_comp[t] = c;
      } else {
        // Two mixed children compare equal as kNoComponent, so the parent comes out mixed as well.
        node_comp[t] = node_comp[2 * t + 1] == node_comp[2 * t + 2] ? node_comp[2 * t + 1] : kNoComponent;
      }
    }
    // Only current roots are reset, and this must precede the next loop, which seeds the bounds
    // from cached edges before any search reads them.
    for (std::size_t p = 0; p < n; ++p) {
      bound[comp[p]].store(weight_bits(inf), std::memory_order_relaxed);
      comp_best[comp[p]] = EdgeKey{};
    }
    for (std::size_t p = 0; p < n; ++p) {
      // A cached edge whose far end has since joined the same component is no longer an edge out,
      // so this position must search again.
      if (cached[p] && comp[best_at[p]] == comp[p]) cached[p] = 0;
      if (cached[p]) lower_to(bound[comp[p]], best[p].w);
    }
    for_each_query_block(n, progress, threads, [&](std::size_t first, std::size_t last) {
      std::vector<std::pair<EdgeKey, std::uint32_t>> stack;
      for (std::size_t p = first; p < last; ++p) {
        if (cached[p]) continue;
        const std::uint32_t c = comp[p], u = tree.perm[p];
        const double core_u = core_at[p];
        std::atomic<std::uint64_t>& cb = bound[c];
        // Every edge of u weighs at least core_u: when the component already has a lighter
        // one, u cannot supply its lightest edge.
        if (core_u > bits_weight(cb.load(std::memory_order_relaxed))) continue;
        const double* q = tree.coords.data() + p * dim;
        EdgeKey found;
        std::uint32_t found_at = 0;
        stack.clear();
        stack.push_back({EdgeKey{0.0, 0, 0}, 0});
        while (!stack.empty()) {
          const auto [low, t] = stack.back();
          stack.pop_back();
          // The key test prunes against this point's own best, ties included. The shared bound is
          // compared by weight only and strictly, because an edge of equal weight may still win on
          // its endpoints.
          if (!(low < found) || low.w > bits_weight(cb.load(std::memory_order_relaxed))) continue;
          if (node_comp[t] == c) continue;
          if (tree.leaf(t)) {
            for (std::size_t r = tree.begin[t]; r < tree.end[t]; ++r) {
              if (comp[r] == c) continue;
              const double cores = std::max(core_u, core_at[r]);
              // Skips the distance when the core distances alone already lose; equality continues,
              // as the endpoints may decide.
              if (cores > found.w) continue;
              const double w = std::max(cores, std::sqrt(squared_distance(q, tree.coords.data() + r * dim, dim)));
              const EdgeKey key = edge_key(w, u, tree.perm[r]);
              if (key < found) {
                found = key;
                found_at = static_cast<std::uint32_t>(r);
                lower_to(cb, w);
              }
            }
            continue;
          }
          EdgeKey low_child[2];
          for (int side = 0; side < 2; ++side) {
            const std::uint32_t ch = 2 * t + 1 + side;
            // Lower bound for any edge from u into the child. With core_u = 2, a smallest core of
            // 3 and a box sum of 16, it is max(2, 3, 4) = 4.
            const double w = std::max({core_u, node_core[ch], std::sqrt(tree.box_sum(q, ch))});
            // Pairing u with the child's smallest index bounds the endpoints too. For u = 5 and a
            // child holding 3 and 9, the key uses (3, 5), which sorts before (5, 9). Cells tied on
            // weight can then be pruned without losing the winning edge.
            const std::uint32_t m = tree.min_index[ch];
            low_child[side] = m < u ? EdgeKey{w, m, u} : EdgeKey{w, u, m};
          }
          const int nearer = low_child[1] < low_child[0] ? 1 : 0;
          stack.push_back({low_child[1 - nearer], 2 * t + 2 - nearer});
          stack.push_back({low_child[nearer], 2 * t + 1 + nearer});
        }
        // Cells were cut at the component's bound, which only fell during the search: the
        // edge found is u's own lightest when it does not exceed the bound.
        if (found.w <= bits_weight(cb.load(std::memory_order_relaxed)) && found.a != kNoComponent) {
          best[p] = found;
          best_at[p] = found_at;
          cached[p] = 1;
        }
      }
    });
    // Which points end up cached can depend on thread timing, but those holding an edge of the
    // component's lightest weight do get cached, so this minimum does not vary.
    for (std::size_t p = 0; p < n; ++p)
      if (cached[p] && best[p] < comp_best[comp[p]]) comp_best[comp[p]] = best[p];
    std::size_t joined = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint32_t c = comp[p];
      if (tree.perm[p] != c) continue;  // one visit per component, at its root
      const EdgeKey e = comp_best[c];
      ensure(e.a != kNoComponent, "kd_boruvka_mst: a component found no edge out");
      // Roots are looked up afresh because earlier joins in this loop may have moved them; comp
      // still names the components as they were when the round began.
      const std::uint32_t ra = find(e.a), rb = find(e.b);
      if (ra == rb) continue;  // chosen from both sides
      parent[ra] = rb;
      mst.push_back({e.a, e.b, e.w});
      ++joined;
    }
    // Guards against looping forever. Since each component picks an edge and at most two share
    // one, a round at least halves the count.
    ensure(joined > 0, "kd_boruvka_mst: a round joined no components");
    components -= joined;
  }
  return mst;
}

}  // namespace merova
