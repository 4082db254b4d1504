/*
 * Turns points into an undirected nearest-neighbour graph with unit weights and groups its nodes
 * by greedy modularity moves. Each level moves nodes between communities until a pass changes
 * nothing, records a label per point, then collapses groups into the nodes of a smaller graph and
 * starts again. With refinement, the collapse follows a finer partition inside the communities,
 * while the labels still come from the communities themselves. One generator, seeded once,
 * supplies the node orders of all levels, so adding or removing a draw changes later results.
 */
#include "models/reduce/graph_cluster.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/base/checks.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/reduce/clusterers.hpp"
#include "models/reduce/knn_graph.hpp"

namespace merova {

namespace {

// A move must beat the best score so far by more than this, so that rounding noise cannot keep
// nodes swapping and the passes running.
constexpr double kGainTolerance = 1e-12;

// A node's strength is its edge weight plus twice its self-loop, since both ends of a loop lie on
// the node. This keeps the total strength unchanged, up to rounding, when edges collapse into
// loops.
std::vector<double> strengths(const CommunityGraph& g) {
  std::vector<double> k(g.n);
  for (std::size_t i = 0; i < g.n; ++i) {
    double s = 0.0;
    for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t) s += g.weight[t];
    k[i] = s + 2.0 * g.self_loop[i];
  }
  return k;
}

// Builds the sorted adjacency of `n` nodes from undirected edges (a < b, each pair once).
CommunityGraph from_edges(std::size_t n, const std::vector<std::pair<std::uint64_t, double>>& edges,
                          std::vector<double> self_loop) {
  CommunityGraph g;
  g.n = n;
  g.self_loop = std::move(self_loop);
  g.start.assign(n + 1, 0);
  // A key holds a in its upper 32 bits and b in its lower 32, so node ids must fit in 32 bits.
  // Counts go one slot late so that the running sum turns them into list starts: edges (0,1) and
  // (0,2) on 3 nodes count as 0, 2, 1, 1 and become 0, 2, 3, 4.
  for (const auto& [key, w] : edges) {
    ++g.start[(key >> 32) + 1];
    ++g.start[(key & 0xffffffffu) + 1];
  }
  for (std::size_t i = 0; i < n; ++i) g.start[i + 1] += g.start[i];
  g.nbr.resize(g.start[n]);
  g.weight.resize(g.start[n]);
  // Write cursors, one per node, so that start itself stays intact.
  std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
  // Edges come sorted by (a, b): node u first receives its lower neighbours (as b, in
  // ascending a), then its higher ones (as a, in ascending b), so each list ends up sorted.
  for (const auto& [key, w] : edges) {
    const std::uint32_t a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key & 0xffffffffu);
    g.nbr[fill[b]] = a;
    g.weight[fill[b]++] = w;
  }
  for (const auto& [key, w] : edges) {
    const std::uint32_t a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key & 0xffffffffu);
    g.nbr[fill[a]] = b;
    g.weight[fill[a]++] = w;
  }
  return g;
}

// Weights from one node to the groups of its neighbours, kept in a dense table with a stamp per
// entry (no clearing per node); `touched` lists the groups met, sorted before use.
struct GroupWeights {
  std::vector<double> weight;
  std::vector<std::uint64_t> stamp;
  std::vector<std::size_t> touched;
  std::uint64_t now = 0;

  // Stamps start equal to `now`, so begin() must run before the first add(); otherwise a group
  // would look already met and never reach `touched`.
  explicit GroupWeights(std::size_t n) : weight(n, 0.0), stamp(n, 0) {}
  void begin() {
    ++now;
    touched.clear();
  }
  void add(std::size_t c, double w) {
    if (stamp[c] != now) {
      stamp[c] = now;
      weight[c] = 0.0;
      touched.push_back(c);
    }
    weight[c] += w;
  }
  // weight[c] is left over from an earlier node unless this returns true, so check it before
  // reading a group that may not have been met.
  bool has(std::size_t c) const { return stamp[c] == now; }
  void sort_touched() { std::sort(touched.begin(), touched.end()); }
};

// Aggregation over partition `part` (ids below g.n): new nodes are the distinct ids in
// ascending order; `map` receives each old node's new node.
CommunityGraph aggregate(const CommunityGraph& g, const std::vector<std::size_t>& part, std::vector<std::size_t>& map) {
  std::vector<std::size_t> pos(g.n, SIZE_MAX);
  // Ids in use are marked 0, then numbered in ascending order: part [3, 1, 3, 1] gives map [1, 0,
  // 1, 0].
  for (std::size_t i = 0; i < g.n; ++i) pos[part[i]] = 0;
  std::size_t m = 0;
  for (std::size_t id = 0; id < g.n; ++id)
    if (pos[id] == 0) pos[id] = m++;
  map.resize(g.n);
  for (std::size_t i = 0; i < g.n; ++i) map[i] = pos[part[i]];
  std::vector<double> self(m, 0.0);
  for (std::size_t i = 0; i < g.n; ++i) self[map[i]] += g.self_loop[i];
  // Old edges once each, from the lower endpoint, in node then list order: the additions of
  // the new self-loops and edge weights follow that order (the sort below is stable).
  std::vector<std::pair<std::uint64_t, double>> between;
  for (std::size_t i = 0; i < g.n; ++i)
    for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t) {
      const std::size_t j = g.nbr[t];
      // Both endpoints list the edge; taking it from the lower one keeps its weight from being
      // counted twice.
      if (j <= i) continue;
      const std::size_t a = map[i], b = map[j];
      // An edge inside a group adds its weight to the loop once, because strengths() does the
      // doubling.
      if (a == b) self[a] += g.weight[t];
      else between.push_back({(static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b), g.weight[t]});
    }
  std::stable_sort(between.begin(), between.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::pair<std::uint64_t, double>> edges;
  for (const auto& e : between) {
    // Parallel edges between two groups are now adjacent and merge into one summed weight, as
    // from_edges expects each pair once.
    if (!edges.empty() && edges.back().first == e.first) edges.back().second += e.second;
    else edges.push_back(e);
  }
  return from_edges(m, edges, std::move(self));
}

}  // namespace

CommunityGraph knn_unit_graph(const PointRows& points, std::uint64_t knn_neighbors, Progress& progress,
                              int num_threads) {
  const std::size_t n = points.size();
  if (n < 2) {
    CommunityGraph g;
    g.n = n;
    g.start.assign(n + 1, 0);
    g.self_loop.assign(n, 0.0);
    return g;
  }
  // Clamped to 1 .. n - 1: with 5 points, a request for 15 gives 4 and a request for 0 gives 1.
  const std::size_t k = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(knn_neighbors, n - 1)));
  MemoryPlan plan;
  plan_neighbour_lists(plan, "knn_neighbors", n, k + 1);
  plan.add("knn_neighbors", {n, k}, 2 * sizeof(std::pair<std::uint64_t, double>) + 2 * sizeof(std::uint32_t) +
                                        2 * sizeof(double));
  plan_knn_search(plan, n, points.max_width());
  plan.check();
  NeighbourLists lists;
  {
    const KnnSearch search = prepare_knn_search(points, KnnMetric::SquaredEuclidean);
    // One neighbour more than k is requested because the edge loop below skips slot 0 of every
    // list. The enclosing block ends the search object's life before the edges are reserved.
    lists = knn_exact(search, k + 1, progress, num_threads);
  }
  std::vector<std::pair<std::uint64_t, double>> edges;
  edges.reserve(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const auto idx = lists.indices_of(i);
    for (std::size_t m = 1; m <= k; ++m) {
      // With the smaller index first, points 2 and 5 that list each other produce the same key
      // twice; the unique step below keeps one edge of weight 1 instead of summing them.
      const std::uint64_t a = std::min<std::uint64_t>(i, idx[m]), b = std::max<std::uint64_t>(i, idx[m]);
      edges.push_back({(a << 32) | b, 1.0});
    }
  }
  // Releases the lists before the sort, as the edges hold all that is still needed.
  lists = NeighbourLists();
  std::sort(edges.begin(), edges.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  edges.erase(std::unique(edges.begin(), edges.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
              edges.end());
  return from_edges(n, edges, std::vector<double>(n, 0.0));
}

std::vector<std::size_t> shuffled_node_order(std::size_t n, ChaCha8& rng) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A Fisher-Yates shuffle from the top down: n = 4 draws with bounds 4, 3 and 2. The number of
  // draws is part of the random sequence that later levels continue.
  for (std::size_t i = n; i >= 2; --i) std::swap(order[i - 1], order[uniform_below(rng, i)]);
  return order;
}

std::vector<std::int64_t> cluster_communities(const CommunityGraph& first, double gamma, std::uint64_t seed,
                                              bool refine, Progress& progress) {
  const std::size_t points = first.n;
  if (points == 0) return {};
  if (points == 1) return {0};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  // node_of maps each point to its node in the current graph, and comm maps each node to its
  // community; a point's label is comm[node_of[p]].
  std::vector<std::size_t> node_of(points), comm(points);
  std::iota(node_of.begin(), node_of.end(), std::size_t{0});
  std::iota(comm.begin(), comm.end(), std::size_t{0});
  // Starts with each point alone, which is the answer if the first graph carries no weight.
  std::vector<std::int64_t> labels(points);
  std::iota(labels.begin(), labels.end(), std::int64_t{0});
  CommunityGraph level;  // the aggregated graph of the current level (the first is `first`)
  const CommunityGraph* g = &first;
  for (;;) {
    const std::size_t n = g->n;
    const std::vector<double> k = strengths(*g);
    double two_m = 0.0;
    for (double x : k) two_m += x;
    // Without weight there is nothing to gain, and the score would divide by zero.
    if (n == 0 || two_m <= 0.0) break;
    const std::vector<std::size_t> order = shuffled_node_order(n, rng);
    // Total strength per community, indexed by id, so the ids in comm must stay below n at every
    // level.
    std::vector<double> tot(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) tot[comm[i]] += k[i];
    GroupWeights w(n);
    // A move's gain over staying: weight into the community minus its expected share.
    auto score = [&](double wc, double total, double ki) { return wc - ((total * gamma) * ki) / two_m; };

    bool level_moved = false;
    for (bool pass_moved = true; pass_moved;) {
      progress.poll();
      pass_moved = false;
      for (std::size_t i : order) {
        const std::size_t a = comm[i];
        w.begin();
        // Sums the node's edge weight per neighbouring community. Its self-loop is left out
        // because it moves along with the node and favours no community.
        for (std::size_t t = g->start[i]; t < g->start[i + 1]; ++t) w.add(comm[g->nbr[t]], g->weight[t]);
        // The node is taken out first, so staying and moving are scored alike. For two nodes
        // joined by one unit edge with gamma 1, staying scores 0 and joining scores 1 - 1 * 1 / 2
        // = 0.5, so the first one moves; with gamma 2 joining scores 0 and it stays.
        tot[a] -= k[i];
        std::size_t best = a;
        double best_score = score(w.has(a) ? w.weight[a] : 0.0, tot[a], k[i]);
        // Ascending ids fix the order of comparison, so among equal scores the lower id wins, and
        // the current community wins over both.
        w.sort_touched();
        for (std::size_t c : w.touched) {
          if (c == a) continue;
          const double s = score(w.weight[c], tot[c], k[i]);
          if (s - best_score > kGainTolerance) {
            best = c;
            best_score = s;
          }
        }
        // Puts the strength back whether or not the node moved, undoing the subtraction above.
        tot[best] += k[i];
        if (best != a) {
          comm[i] = best;
          pass_moved = level_moved = true;
        }
      }
    }
    // Must run before node_of advances to the next graph. It reads comm and not the refined
    // partition, so refinement affects the labels through later levels alone.
    for (std::size_t p = 0; p < points; ++p) labels[p] = static_cast<std::int64_t>(comm[node_of[p]]);
    if (!level_moved) break;

    std::vector<std::size_t> part = comm;
    if (refine) {
      // Refinement inside each community: every node may join a refined community of its
      // neighbours in the same community, once, in a second random order.
      const std::vector<std::size_t> order2 = shuffled_node_order(n, rng);
      std::iota(part.begin(), part.end(), std::size_t{0});
      // Each node starts as its own refined group, so the group totals are the node strengths.
      std::vector<double> rtot = k;
      for (std::size_t i : order2) {
        const std::size_t a = comm[i], q = part[i];
        w.begin();
        for (std::size_t t = g->start[i]; t < g->start[i + 1]; ++t) {
          const std::size_t j = g->nbr[t];
          // Leaving out other communities keeps each refined group inside one community, which
          // lets a collapsed node inherit a single community below.
          if (comm[j] == a) w.add(part[j], g->weight[t]);
        }
        if (w.touched.empty()) continue;
        rtot[q] -= k[i];
        std::size_t best = q;
        // Zero is the score of a group with no other member. The node's own group q is not skipped
        // in the loop: if others have joined it, it competes with its actual score.
        double best_score = 0.0;
        w.sort_touched();
        for (std::size_t p : w.touched) {
          const double s = score(w.weight[p], rtot[p], k[i]);
          if (s - best_score > kGainTolerance) {
            best = p;
            best_score = s;
          }
        }
        rtot[best] += k[i];
        part[i] = best;
      }
    }
    std::vector<std::size_t> map;
    CommunityGraph next = aggregate(*g, part, map);
    // Nothing merged, so another level would work on a graph of the same size; the labels are
    // already recorded.
    if (next.n == n) break;
    for (std::size_t& v : node_of) v = map[v];
    std::vector<std::size_t> start_comm(next.n);
    if (refine) {
      // Each new node keeps its nodes' community, renumbered by rank among those present.
      for (std::size_t i = 0; i < n; ++i) start_comm[map[i]] = comm[i];
      std::vector<std::int64_t> ranked(start_comm.begin(), start_comm.end());
      // The community ids of this level can exceed the new node count, and they index tot on the
      // next level: ids 0, 7 and 9 become 0, 1 and 2.
      relabel_dense(ranked);
      for (std::size_t v = 0; v < next.n; ++v) start_comm[v] = static_cast<std::size_t>(ranked[v]);
    } else {
      // Without refinement each new node is a whole community, so it starts the next level alone.
      std::iota(start_comm.begin(), start_comm.end(), std::size_t{0});
    }
    comm = std::move(start_comm);
    // aggregate() has finished reading the old graph, which may be `level` itself, so it can be
    // replaced here. Pointing g at `level` leaves the caller's graph untouched.
    level = std::move(next);
    g = &level;
  }
  relabel_dense(labels);
  return labels;
}

// Adds up, per community, the share of weight inside it minus resolution times its squared share
// of strength. Two separate unit edges, each its own community, give two_m = 4 and 2/4 - (2/4)^2 =
// 0.25 each, 0.5 in total. Labels index the tables directly, so they must be non-negative and
// cover all nodes.
double graph_modularity(const CommunityGraph& g, const std::vector<std::int64_t>& labels, double resolution) {
  const std::vector<double> k = strengths(g);
  double two_m = 0.0;
  for (double x : k) two_m += x;
  if (!(two_m > 0.0)) return 0.0;
  std::int64_t top = -1;
  for (std::int64_t l : labels) top = std::max(top, l);
  std::vector<double> inner(static_cast<std::size_t>(top + 1), 0.0), tot(inner.size(), 0.0);
  for (std::size_t i = 0; i < g.n; ++i) {
    const auto c = static_cast<std::size_t>(labels[i]);
    tot[c] += k[i];
    // Loops count twice here to match the edges, which are met once from each endpoint.
    inner[c] += 2.0 * g.self_loop[i];
    for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t)
      if (labels[g.nbr[t]] == labels[i]) inner[c] += g.weight[t];
  }
  double q = 0.0;
  // Label numbers without nodes have zero sums and add nothing, so labels need not be dense.
  for (std::size_t c = 0; c < inner.size(); ++c) q += inner[c] / two_m - resolution * (tot[c] / two_m) * (tot[c] / two_m);
  return q;
}

std::vector<std::int64_t> graph_cluster(const PointRows& points, double resolution, std::uint64_t knn_neighbors,
                                        std::uint64_t seed, bool refine, Progress& progress, int num_threads) {
  // A single point gets label 0 and no points give an empty result, without building a graph.
  if (points.size() < 2) return std::vector<std::int64_t>(points.size(), 0);
  // The thread count goes to the graph construction alone; the community moves run one after
  // another, since each depends on the moves before it.
  const CommunityGraph graph = knn_unit_graph(points, knn_neighbors, progress, num_threads);
  return cluster_communities(graph, resolution, seed, refine, progress);
}

}  // namespace merova
