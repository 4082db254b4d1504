#include "models/reduce/hdbscan.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/union_find.hpp"

namespace merova {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kPrimPollEvery = 1024;
constexpr std::size_t kPrimChunkPanels = 256;  // candidates per relaxation task: 2048

// Distances sort by the IEEE total order with NaN last, so no input breaks the selection.
inline std::int64_t order_key(double d) { return nan_last_key(d); }

struct Pick {
  std::int64_t key = std::numeric_limits<std::int64_t>::max();
  std::uint64_t index = kNone;
  // The lower of two candidates by (distance, index).
  void offer(std::int64_t k, std::uint64_t i) {
    if (index == kNone || k < key || (k == key && i < index)) {
      key = k;
      index = i;
    }
  }
};

}  // namespace

std::vector<MstEdge> hdbscan_mst(const PackedRows& all, const std::vector<double>& core, Progress& progress,
                                 int num_threads, std::size_t work_per_thread) {
  const std::size_t n = all.n, width = all.width;
  std::vector<MstEdge> edges;
  if (n == 0) return edges;
  edges.reserve(n - 1);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> best(n, inf);
  std::vector<std::uint64_t> from(n, kNone);
  // 0: active candidate, 1: in the tree, 2: settled. A vertex whose best value has reached its
  // own core distance can never improve (every later value is at least that core distance),
  // so it leaves the candidates and waits in a heap ordered like the picks.
  std::vector<char> state(n, 0);
  std::vector<std::pair<std::int64_t, std::uint64_t>> settled;  // min-heap on (key, index)
  auto heap_after = [](const auto& x, const auto& y) { return x > y; };
  // The active candidates, packed in ascending index order (with some that left since the
  // last repacking, skipped by their state).
  std::vector<std::size_t> alive(n);
  for (std::size_t j = 0; j < n; ++j) alive[j] = j;
  PackedRows packed = pack_rows_subset(all, alive);
  std::size_t active = n;
  std::vector<double> query(width), sums;
  const int threads = resolve_num_threads(num_threads);

  struct Relaxed {
    Pick pick;
    std::vector<std::uint64_t> newly_settled;
  };
  best[0] = 0.0;
  std::uint64_t v = 0;
  for (std::size_t step = 0; step < n; ++step) {
    if (step % kPrimPollEvery == 0) progress.poll();
    if (state[v] == 0) --active;
    state[v] = 1;
    if (from[v] != kNone) edges.push_back({from[v], v, best[v]});
    if (step + 1 == n) break;
    if (active * 4 < packed.n * 3 && packed.n > 4 * kPanelLanes) {
      std::vector<std::size_t> keep, keep_pos;
      keep.reserve(active);
      keep_pos.reserve(active);
      for (std::size_t t = 0; t < alive.size(); ++t)
        if (state[alive[t]] == 0) {
          keep.push_back(alive[t]);
          keep_pos.push_back(t);
        }
      packed = pack_rows_subset(packed, keep_pos);
      alive.swap(keep);
    }
    all.copy_row(v, query.data());
    const double core_v = core[v];
    const std::size_t panels = packed.panels();
    sums.resize(panels * kPanelLanes);
    // Relaxes the active candidates of panels [p0, p1) against v; returns the lowest of the
    // ones still active and those that settled.
    auto relax = [&](std::size_t p0, std::size_t p1, Relaxed& r) {
      sum_row_panels(PairSum::SquaredDiff, query.data(), packed, p0, p1, sums.data() + p0 * kPanelLanes);
      const std::size_t end = std::min(alive.size(), p1 * kPanelLanes);
      for (std::size_t t = p0 * kPanelLanes; t < end; ++t) {
        const std::size_t j = alive[t];
        if (state[j] != 0) continue;
        // A vertex not yet reached takes its first tree vertex even at an infinite distance
        // (overflowing squares), so the tree always spans every point. When the core
        // distances alone reach best[j], no distance can lower it: the root is skipped.
        const double cores = std::max(core_v, core[j]);
        if (from[j] == kNone || best[j] > cores) {
          const double mr = std::max(cores, std::sqrt(sums[t]));
          if (best[j] > mr || from[j] == kNone) {
            best[j] = mr;
            from[j] = v;
          }
        }
        if (order_key(best[j]) <= order_key(core[j])) r.newly_settled.push_back(j);
        else r.pick.offer(order_key(best[j]), j);
      }
    };
    Pick pick;
    std::vector<Relaxed> parts(1);
    // A step is split only when each thread gets enough work to outweigh the team's start.
    const std::size_t work = panels * kPanelLanes * (width + 8);
    const int team = static_cast<int>(std::min<std::size_t>(threads, work / std::max<std::size_t>(work_per_thread, 1)));
    if (team > 1) {
      const std::size_t chunks = (panels + kPrimChunkPanels - 1) / kPrimChunkPanels;
      parts.resize(chunks);
      parallel_for(
          chunks,
          [&](std::size_t c) {
            relax(c * kPrimChunkPanels, std::min(panels, (c + 1) * kPrimChunkPanels), parts[c]);
          },
          team);
    } else {
      relax(0, panels, parts[0]);
    }
    for (const Relaxed& r : parts) {
      if (r.pick.index != kNone) pick.offer(r.pick.key, r.pick.index);
      for (std::uint64_t j : r.newly_settled) {
        state[j] = 2;
        --active;
        settled.push_back({order_key(best[j]), j});
        std::push_heap(settled.begin(), settled.end(), heap_after);
      }
    }
    if (!settled.empty() && (pick.index == kNone || settled.front() < std::make_pair(pick.key, pick.index))) {
      pick.key = settled.front().first;
      pick.index = settled.front().second;
      std::pop_heap(settled.begin(), settled.end(), heap_after);
      settled.pop_back();
    }
    ensure(pick.index != kNone, "hdbscan_mst: no vertex left to join");
    v = pick.index;
  }
  return edges;
}

std::vector<LinkageMerge> single_linkage(std::vector<MstEdge> edges, std::size_t n) {
  std::stable_sort(edges.begin(), edges.end(),
                   [](const MstEdge& x, const MstEdge& y) { return order_key(x.weight) < order_key(y.weight); });
  std::vector<LinkageMerge> merges;
  merges.reserve(edges.size());
  const std::size_t nodes = n == 0 ? 0 : 2 * n - 1;
  // Every merge is a new node above the two roots it joins.
  std::vector<std::uint64_t> parent = singleton_forest<std::uint64_t>(nodes), count(nodes, 0);
  for (std::size_t i = 0; i < n; ++i) count[i] = 1;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const std::uint64_t a = find_root(parent, edges[k].from), b = find_root(parent, edges[k].to);
    ensure(a != b && n + k < nodes, "single_linkage: the edges do not form a spanning tree");
    const std::uint64_t node = n + k;
    merges.push_back({a, b, edges[k].weight, count[a] + count[b]});
    parent[a] = parent[b] = node;
    count[node] = count[a] + count[b];
  }
  return merges;
}

std::vector<std::uint64_t> hierarchy_descendants(const std::vector<LinkageMerge>& merges, std::size_t n,
                                                 std::uint64_t start) {
  std::vector<std::uint64_t> out{start};
  for (std::size_t t = 0; t < out.size(); ++t) {
    const std::uint64_t x = out[t];
    if (x < n) continue;
    const LinkageMerge& mg = merges[x - n];
    out.push_back(mg.left);
    out.push_back(mg.right);
  }
  return out;
}

std::vector<CondensedEdge> condense_tree(const std::vector<LinkageMerge>& merges, std::size_t n, std::size_t m) {
  std::vector<CondensedEdge> out;
  if (n < 2 || merges.size() != n - 1) return out;
  const std::uint64_t root = 2 * n - 2;
  std::vector<std::uint64_t> relabel(2 * n - 1, 0);
  std::vector<char> ignored(2 * n - 1, 0);
  relabel[root] = n;
  std::uint64_t next = n + 1;
  auto size_of = [&](std::uint64_t x) -> std::uint64_t { return x < n ? 1 : merges[x - n].size; };
  // Every point below `side` (itself included) leaves cluster `c` at `lambda`.
  auto leave = [&](std::uint64_t side, std::uint64_t c, double lambda) {
    for (std::uint64_t y : hierarchy_descendants(merges, n, side)) {
      if (y < n) out.push_back({c, y, lambda, 1});
      ignored[y] = 1;
    }
  };
  for (std::uint64_t x : hierarchy_descendants(merges, n, root)) {
    if (x < n || ignored[x]) continue;
    const LinkageMerge& mg = merges[x - n];
    const double lambda = mg.distance > 0.0 ? 1.0 / mg.distance : std::numeric_limits<double>::infinity();
    const std::uint64_t lc = size_of(mg.left), rc = size_of(mg.right);
    const std::uint64_t c = relabel[x];
    if (lc >= m && rc >= m) {
      relabel[mg.left] = next;
      out.push_back({c, next, lambda, lc});
      relabel[mg.right] = next + 1;
      out.push_back({c, next + 1, lambda, rc});
      next += 2;
    } else if (lc < m && rc < m) {
      leave(mg.left, c, lambda);
      leave(mg.right, c, lambda);
    } else if (lc < m) {
      relabel[mg.right] = c;
      leave(mg.left, c, lambda);
    } else {
      relabel[mg.left] = c;
      leave(mg.right, c, lambda);
    }
  }
  return out;
}

std::vector<std::int64_t> select_cluster_labels(const std::vector<CondensedEdge>& condensed, std::size_t n) {
  std::vector<std::int64_t> labels(n, -1);
  std::uint64_t clusters = 1;  // ids n .. n + clusters - 1, the root first
  for (const auto& e : condensed) {
    clusters = std::max(clusters, e.parent - n + 1);
    if (e.child >= n) clusters = std::max(clusters, e.child - n + 1);
  }
  std::vector<double> birth(clusters, 0.0), stability(clusters, 0.0);
  std::vector<std::uint64_t> parent(clusters, kNone);
  std::vector<std::vector<std::uint64_t>> children(clusters);
  for (const auto& e : condensed)
    if (e.child >= n) {
      birth[e.child - n] = e.lambda;
      parent[e.child - n] = e.parent - n;
      children[e.parent - n].push_back(e.child - n);
    }
  birth[0] = 0.0;
  for (const auto& e : condensed) {
    const std::uint64_t p = e.parent - n;
    stability[p] = static_cast<double>(e.child_size) * (e.lambda - birth[p]) + stability[p];
  }
  // Excess of mass, children before parents (a child's id is larger).
  std::vector<char> selected(clusters, 1), cleared(clusters, 0);
  selected[0] = 0;
  std::vector<std::uint64_t> stack;
  for (std::uint64_t c = clusters; c-- > 1;) {
    double subtree = 0.0;
    for (std::uint64_t ch : children[c]) subtree += stability[ch];
    if (subtree > stability[c]) {
      selected[c] = 0;
      stability[c] = subtree;
      continue;
    }
    // Keep c and deselect everything below it; a cleared subtree needs no second walk.
    stack.assign(children[c].begin(), children[c].end());
    while (!stack.empty()) {
      const std::uint64_t x = stack.back();
      stack.pop_back();
      selected[x] = 0;
      if (!cleared[x]) stack.insert(stack.end(), children[x].begin(), children[x].end());
      cleared[x] = 1;
    }
    cleared[c] = 1;
  }
  // The label of each cluster's nearest selected ancestor (itself included), parents first.
  std::vector<std::int64_t> resolved(clusters, -1);
  std::int64_t number = 0;
  for (std::uint64_t c = 0; c < clusters; ++c) {
    if (selected[c]) resolved[c] = number++;
    else if (parent[c] != kNone) resolved[c] = resolved[parent[c]];
  }
  for (const auto& e : condensed)
    if (e.child < n) labels[e.child] = resolved[e.parent - n];
  return labels;
}

std::vector<MstEdge> prim_order(const std::vector<ReachEdge>& tree, std::size_t n) {
  std::vector<MstEdge> out;
  if (n == 0) return out;
  ensure(tree.size() == n - 1, "prim_order: not a spanning tree");
  std::vector<std::size_t> start(n + 1, 0);
  for (const auto& e : tree) {
    ++start[e.a + 1];
    ++start[e.b + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::pair<std::uint32_t, double>> adj(2 * tree.size());
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (const auto& e : tree) {
    adj[fill[e.a]++] = {e.b, e.weight};
    adj[fill[e.b]++] = {e.a, e.weight};
  }
  // Min-heap on (weight, vertex); in a tree every vertex is reached through one edge only.
  struct Reach {
    std::int64_t key;
    std::uint64_t to;
    std::uint64_t from;
    double weight;
    bool operator>(const Reach& o) const { return key != o.key ? key > o.key : to > o.to; }
  };
  std::vector<Reach> heap;
  std::vector<char> joined(n, 0);
  out.reserve(n - 1);
  auto join = [&](std::uint64_t v) {
    joined[v] = 1;
    for (std::size_t t = start[v]; t < start[v + 1]; ++t)
      if (!joined[adj[t].first]) {
        heap.push_back({order_key(adj[t].second), adj[t].first, v, adj[t].second});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
  };
  join(0);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const Reach r = heap.back();
    heap.pop_back();
    out.push_back({r.from, r.to, r.weight});
    join(r.to);
  }
  ensure(out.size() == n - 1, "prim_order: the edges do not connect every point");
  return out;
}

std::vector<std::int64_t> hdbscan_labels(const PointRows& points, std::uint64_t min_cluster_size,
                                         std::uint64_t min_samples, Progress& progress, int num_threads,
                                         HdbscanSearch search) {
  const std::size_t n = points.size();
  const std::uint64_t m = std::max<std::uint64_t>(min_cluster_size, 2);
  const std::uint64_t s = std::max<std::uint64_t>(min_samples, 1);
  if (n <= m || n <= s) return std::vector<std::int64_t>(n, -1);
  const std::size_t d = points.first_width();
  MemoryPlan plan;
  plan.add("points", {n, d}, 4 * sizeof(double));
  plan.add("points", {n}, 16 * sizeof(double));
  plan.check();
  std::vector<MstEdge> mst;
  if (search == HdbscanSearch::Tree || (search == HdbscanSearch::Auto && d <= kHdbscanTreeMaxDims)) {
    const KdTree tree = build_kd_tree(points, d);
    const std::vector<double> core = kd_kth_neighbour_distances(tree, static_cast<std::size_t>(s), progress, num_threads);
    mst = prim_order(kd_boruvka_mst(tree, core, progress, num_threads), n);
  } else {
    const KnnSearch rows = packed_search(pack_rows(points, d, false), KnnMetric::Euclidean);
    const std::vector<double> core = kth_neighbour_distances(rows, static_cast<std::size_t>(s), progress, num_threads);
    mst = hdbscan_mst(rows.packed, core, progress, num_threads);
  }
  progress.poll();
  const std::vector<LinkageMerge> merges = single_linkage(std::move(mst), n);
  return select_cluster_labels(condense_tree(merges, n, static_cast<std::size_t>(m)), n);
}

}  // namespace merova
