// Louvain and Leiden: the neighbour graph (unit weights, union of the relations, duplicates by
// index, the clamps of k), the two-point resolutions, components never mixed, the shuffle,
// hand-made graphs through the levels, polls, thread invariance and planted recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/reduce/clusterers.hpp"
#include "models/reduce/graph_cluster.hpp"
#include "reduce/reduce_fixtures.hpp"

namespace reduce_graph_cluster_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Only `progress` is fixed here. With the default seed and a single thread, two calls differ only
// in the arguments a test names, so their labels can be compared directly.
std::vector<std::int64_t> communities(const Rows& rows, double resolution, std::uint64_t knn, bool refine,
                                      std::uint64_t seed = 7, int threads = 1) {
  NoProgress progress;
  return graph_cluster(rows, resolution, knn, seed, refine, progress, threads);
}

// The undirected edges of a graph as (a, b, w) with a < b.
std::set<std::tuple<std::uint32_t, std::uint32_t, double>> edges_of(const CommunityGraph& g) {
  std::set<std::tuple<std::uint32_t, std::uint32_t, double>> out;
  // Row i of the graph is the slice of `nbr` and `weight` from start[i] up to start[i + 1]. Each
  // row must be ascending and must not contain i itself.
  for (std::size_t i = 0; i < g.n; ++i) {
    EXPECT_TRUE(std::is_sorted(g.nbr.begin() + g.start[i], g.nbr.begin() + g.start[i + 1]));
    for (std::size_t t = g.start[i]; t < g.start[i + 1]; ++t) {
      EXPECT_NE(g.nbr[t], i);
      // An undirected edge sits in the rows of both endpoints, so keeping only the larger
      // neighbour yields it once, as (smaller, larger, weight).
      if (g.nbr[t] > i) out.insert({static_cast<std::uint32_t>(i), g.nbr[t], g.weight[t]});
    }
  }
  return out;
}

// Builds the row layout that `edges_of` reads, with weight 1 and no self loops. List each pair
// once, with two different ends below n: every pair is entered in both rows and repeats are not
// merged.
CommunityGraph graph_from(std::size_t n, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  CommunityGraph g;
  g.n = n;
  g.start.assign(n + 1, 0);
  g.self_loop.assign(n, 0.0);
  std::vector<std::vector<std::uint32_t>> adj(n);
  for (auto [a, b] : pairs) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Pairs arrive in any order. In the two-triangle graph below, node 2 collects 1, 0, 3 and is
    // stored as 0, 1, 3.
    std::sort(adj[i].begin(), adj[i].end());
    for (std::uint32_t j : adj[i]) {
      g.nbr.push_back(j);
      g.weight.push_back(1.0);
    }
    // The end of row i is the start of row i + 1. The two-triangle rows begin 0, 2, 4, 7.
    g.start[i + 1] = g.nbr.size();
  }
  return g;
}

}  // namespace

TEST(GraphCluster, SmallInputsAndTwoPointResolutions) {
  for (bool refine : {false, true}) {
    EXPECT_TRUE(communities({}, 1.0, 15, refine).empty());
    EXPECT_EQ(communities(Rows{{3.0}}, 1.0, 15, refine), (std::vector<std::int64_t>{0}));
    const Rows two{{0.0}, {1.0}};
    EXPECT_EQ(communities(two, 1.0, 15, refine), (std::vector<std::int64_t>{0, 0}));
    // Two points share one edge. At resolution r, modularity is 1 - r when joined and -r/2 when
    // apart, so joining gains 1 - r/2: positive at 1, exactly 0 at 2, where the points stay apart,
    // and negative at 3.5.
    EXPECT_EQ(communities(two, 2.0, 15, refine), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(communities(two, 3.5, 15, refine), (std::vector<std::int64_t>{0, 1}));
  }
}

TEST(GraphCluster, NeighbourGraphIsTheUnionWithUnitWeights) {
  NoProgress progress;
  // Duplicates at distance 0 are ordered by index; a mutual pair is one edge of weight 1.
  const Rows dup{{0.0}, {0.0}, {0.0}, {5.0}};
  using E = std::tuple<std::uint32_t, std::uint32_t, double>;
  // With k = 1, point 0 picks 1, and points 1, 2 and 3 all pick 0, the lowest index among equal
  // distances.
  EXPECT_EQ(edges_of(knn_unit_graph(dup, 1, progress)), (std::set<E>{{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}}));
  EXPECT_EQ(edges_of(knn_unit_graph(dup, 0, progress)), edges_of(knn_unit_graph(dup, 1, progress)));
  // k >= n - 1: the complete graph.
  const auto complete = edges_of(knn_unit_graph(dup, 50, progress));
  // Four points have 4 * 3 / 2 = 6 pairs.
  EXPECT_EQ(complete.size(), 6u);
  for (const auto& [a, b, w] : complete) EXPECT_EQ(w, 1.0);
  // The search keys on squared distances, so it keeps the same neighbours for any team.
  const Planted p = planted_clusters(4, 40, 6, 3.0, 2);
  const auto one = edges_of(knn_unit_graph(p.rows, 5, progress, 1));
  EXPECT_EQ(edges_of(knn_unit_graph(p.rows, 5, progress, 4)), one);
}

TEST(GraphCluster, ShuffleIsAPermutationAndDrawsNothingBelowTwo) {
  ChaCha8 a = seed_rng_from_u64<ChaCha8>(3), b = seed_rng_from_u64<ChaCha8>(3);
  EXPECT_EQ(shuffled_node_order(1, a), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(shuffled_node_order(0, a).empty());
  // `b` never drew, so equal next outputs show that sizes 1 and 0 consumed nothing from `a`.
  EXPECT_EQ(a.next_u64(), b.next_u64());
  auto order = shuffled_node_order(50, a);
  std::sort(order.begin(), order.end());
  // After sorting, position i must hold i, which rules out repeated or skipped indices.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(GraphCluster, TwoTrianglesAndAChainOfCliques) {
  NoProgress progress;
  const CommunityGraph triangles = graph_from(6, {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}, {2, 3}});
  for (bool refine : {false, true})
    EXPECT_EQ(cluster_communities(triangles, 1.0, 5, refine, progress),
              (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
  // A ring of eight 4-cliques joined by single edges: a second level merges neighbouring
  // cliques at a low resolution, and no community ever splits a clique.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t c = 0; c < 8; ++c) {
    for (std::uint32_t a = 0; a < 4; ++a)
      for (std::uint32_t b = a + 1; b < 4; ++b) pairs.push_back({4 * c + a, 4 * c + b});
    // Links the last node of clique c to the first of the next; for c = 7 the modulo takes 32 back
    // to node 0, closing the ring.
    pairs.push_back({4 * c + 3, (4 * c + 4) % 32});
  }
  const CommunityGraph ring = graph_from(32, pairs);
  for (bool refine : {false, true})
    for (double resolution : {1.0, 0.2}) {
      const auto labels = cluster_communities(ring, resolution, 9, refine, progress);
      for (std::uint32_t c = 0; c < 8; ++c)
        for (std::uint32_t a = 1; a < 4; ++a) EXPECT_EQ(labels[4 * c + a], labels[4 * c]);
      const auto k = *std::max_element(labels.begin(), labels.end()) + 1;
      // The ring has 56 edges and each clique has total degree 14, so merging two neighbours
      // changes modularity by 1/56 - r/32: a loss at 1.0, a gain at 0.2. Reading the count as the
      // largest label plus one relies on dense labels.
      if (resolution == 1.0) EXPECT_EQ(k, 8) << refine;
      else EXPECT_LT(k, 8) << refine;
      EXPECT_GT(graph_modularity(ring, labels, resolution), 0.0);
    }
}

TEST(GraphCluster, SeparatedGroupsNeverMixAndPlantedClustersAreFound) {
  const Planted p = planted_clusters(5, 60, 10, 10.0, 13);
  for (bool refine : {false, true}) {
    const auto labels = communities(p.rows, 1.0, 15, refine);
    for (std::size_t i = 0; i < labels.size(); ++i)
      for (std::size_t j = 0; j < labels.size(); ++j)
        if (p.truth[i] != p.truth[j]) {
          // This forbids mixing two planted groups but still allows one group to be split.
          ASSERT_NE(labels[i], labels[j]);
        }
  }
  // The index also drops when a group is split, which the pair check above lets through.
  EXPECT_GE(adjusted_rand_index(communities(p.rows, 1.0, 15, true), p.truth), 0.95);
}

TEST(GraphCluster, FixedBySeedForAnyTeamAndPollsEveryPass) {
  const Planted p = planted_clusters(6, 50, 8, 2.0, 4);
  for (bool refine : {false, true}) {
    const auto one = communities(p.rows, 1.0, 10, refine, 7, 1);
    EXPECT_EQ(communities(p.rows, 1.0, 10, refine, 7, 4), one);
  }
  ClusterSettings s;
  s.clusterer = "leiden";
  s.knn_neighbors = 10;
  CountingProgress counting;
  cluster_points(p.rows, s, counting, 1);
  EXPECT_GE(counting.polls, 3u);
  // The same settings repeat the same run, so stopping at the counted total makes the very last
  // poll throw, and `Stopped` must still reach the caller.
  CountingProgress stop(counting.polls);
  EXPECT_THROW(cluster_points(p.rows, s, stop, 1), Stopped);
}

}  // namespace reduce_graph_cluster_test
