#include "models/reduce/hdbscan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace merova {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kCorePanelsPerBlock = 64;
constexpr std::size_t kPrimPollEvery = 1024;
constexpr std::size_t kPrimChunkPanels = 256;  // candidates per relaxation task: 2048
constexpr std::size_t kPrimWorkPerThread = std::size_t{1} << 18;

// Distances sort by the IEEE total order with NaN last, so no input breaks the selection.
inline std::int64_t order_key(double d) {
  return std::isnan(d) ? std::numeric_limits<std::int64_t>::max() : total_order_key(d);
}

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

std::vector<double> hdbscan_core_distances(const PackedRows& rows, std::size_t s, Progress& progress,
                                           int num_threads) {
  const std::size_t n = rows.n, width = rows.width, panels = rows.panels();
  ensure(s >= 1 && s < n, "hdbscan_core_distances: min_samples out of range");
  std::vector<double> core(n, 0.0);
  const int threads = resolve_num_threads(num_threads);
  for (std::size_t b = 0; b < panels; b += kCorePanelsPerBlock) {
    progress.poll();
    parallel_for(
        std::min(kCorePanelsPerBlock, panels - b),
        [&](std::size_t t) {
          const std::size_t qp = b + t, first = qp * kPanelLanes;
          const std::size_t count = std::min(kPanelLanes, n - first);
          std::vector<double> query(kPanelLanes * width);
          const double* q[kPanelLanes];
          for (std::size_t a = 0; a < kPanelLanes; ++a) {
            rows.copy_row(first + std::min(a, count - 1), query.data() + a * width);
            q[a] = query.data() + a * width;
          }
          std::vector<double> dist(kPanelLanes * n);
          double tile[kPanelLanes * kPanelLanes];
          for (std::size_t p = 0; p < panels; ++p) {
            sum_tile_8x8(PairSum::SquaredDiff, q, rows, p, tile);
            const std::size_t lanes = std::min(kPanelLanes, n - p * kPanelLanes);
            for (std::size_t a = 0; a < count; ++a)
              for (std::size_t l = 0; l < lanes; ++l)
                dist[a * n + p * kPanelLanes + l] = std::sqrt(tile[a * kPanelLanes + l]);
          }
          for (std::size_t a = 0; a < count; ++a) {
            double* row = dist.data() + a * n;
            std::nth_element(row, row + s, row + n,
                             [](double x, double y) { return order_key(x) < order_key(y); });
            core[first + a] = row[s];
          }
        },
        threads);
  }
  return core;
}

std::vector<MstEdge> hdbscan_mst(const PackedRows& all, const std::vector<double>& core, Progress& progress,
                                 int num_threads) {
  const std::size_t n = all.n, width = all.width;
  std::vector<MstEdge> edges;
  if (n == 0) return edges;
  edges.reserve(n - 1);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> best(n, inf);
  std::vector<std::uint64_t> from(n, kNone);
  std::vector<char> in_tree(n, 0);
  // The candidates still outside the tree (and a few that joined since the last repacking),
  // packed in ascending index order.
  std::vector<std::size_t> alive(n);
  for (std::size_t j = 0; j < n; ++j) alive[j] = j;
  PackedRows packed = pack_rows_subset(all, alive);
  std::size_t outside = n;
  std::vector<double> query(width), sums;
  const int threads = resolve_num_threads(num_threads);

  best[0] = 0.0;
  std::uint64_t v = 0;
  for (std::size_t step = 0; step < n; ++step) {
    if (step % kPrimPollEvery == 0) progress.poll();
    in_tree[v] = 1;
    --outside;
    if (from[v] != kNone) edges.push_back({from[v], v, best[v]});
    if (outside == 0) break;
    if (outside * 4 < packed.n * 3 && packed.n > 4 * kPanelLanes) {
      std::vector<std::size_t> keep, keep_pos;
      keep.reserve(outside);
      keep_pos.reserve(outside);
      for (std::size_t t = 0; t < alive.size(); ++t)
        if (!in_tree[alive[t]]) {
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
    // Relaxes the candidates of panels [p0, p1) against v and returns their lowest.
    auto relax = [&](std::size_t p0, std::size_t p1) {
      sum_row_panels(PairSum::SquaredDiff, query.data(), packed, p0, p1, sums.data() + p0 * kPanelLanes);
      Pick pick;
      const std::size_t end = std::min(alive.size(), p1 * kPanelLanes);
      for (std::size_t t = p0 * kPanelLanes; t < end; ++t) {
        const std::size_t j = alive[t];
        if (in_tree[j]) continue;
        const double mr = std::max({core_v, core[j], std::sqrt(sums[t])});
        // A vertex not yet reached takes its first tree vertex even at an infinite distance
        // (overflowing squares), so the tree always spans every point.
        if (best[j] > mr || from[j] == kNone) {
          best[j] = mr;
          from[j] = v;
        }
        pick.offer(order_key(best[j]), j);
      }
      return pick;
    };
    Pick pick;
    // A step is split only when each thread gets enough work to outweigh the team's start.
    const std::size_t work = panels * kPanelLanes * (width + 8);
    const int team = static_cast<int>(std::min<std::size_t>(threads, work / kPrimWorkPerThread));
    if (team > 1) {
      const std::size_t chunks = (panels + kPrimChunkPanels - 1) / kPrimChunkPanels;
      std::vector<Pick> picks(chunks);
      parallel_for(
          chunks,
          [&](std::size_t c) {
            picks[c] = relax(c * kPrimChunkPanels, std::min(panels, (c + 1) * kPrimChunkPanels));
          },
          team);
      for (const Pick& p : picks)
        if (p.index != kNone) pick.offer(p.key, p.index);
    } else {
      pick = relax(0, panels);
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
  std::vector<std::uint64_t> parent(nodes, kNone), count(nodes, 0);
  for (std::size_t i = 0; i < n; ++i) count[i] = 1;
  auto find = [&](std::uint64_t x) {
    std::uint64_t root = x;
    while (parent[root] != kNone) root = parent[root];
    while (parent[x] != kNone) {
      const std::uint64_t up = parent[x];
      parent[x] = root;
      x = up;
    }
    return root;
  };
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const std::uint64_t a = find(edges[k].from), b = find(edges[k].to);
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

std::vector<std::int64_t> hdbscan_labels(const PointRows& points, std::uint64_t min_cluster_size,
                                         std::uint64_t min_samples, Progress& progress, int num_threads) {
  const std::size_t n = points.size();
  const std::uint64_t m = std::max<std::uint64_t>(min_cluster_size, 2);
  const std::uint64_t s = std::max<std::uint64_t>(min_samples, 1);
  if (n <= m || n <= s) return std::vector<std::int64_t>(n, -1);
  const std::size_t d = points.first_width();
  MemoryPlan plan;
  plan.add("points", {n, d}, 2 * sizeof(double));
  plan.add("points", {n}, 8 * sizeof(double));
  plan.check();
  const PackedRows rows = pack_rows(points, d, false);
  const std::vector<double> core = hdbscan_core_distances(rows, static_cast<std::size_t>(s), progress, num_threads);
  std::vector<MstEdge> mst = hdbscan_mst(rows, core, progress, num_threads);
  progress.poll();
  const std::vector<LinkageMerge> merges = single_linkage(std::move(mst), n);
  return select_cluster_labels(condense_tree(merges, n, static_cast<std::size_t>(m)), n);
}

}  // namespace merova
