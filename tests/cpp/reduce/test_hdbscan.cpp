// HDBSCAN: the degenerate sizes and parameter floors, identical points, two identical groups
// at lambda = inf, a blob that never splits, and the on-the-fly distances against a dense
// reference (the whole distance matrix held, as a plain implementation would) on points full
// of ties, for several team sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/reduce/hdbscan.hpp"
#include "reduce/reduce_fixtures.hpp"

namespace reduce_hdbscan_test {

using namespace merova;
using namespace merova::test_support;

namespace {

std::vector<std::int64_t> labels_of(const Rows& rows, std::uint64_t m, std::uint64_t s, int threads = 1) {
  NoProgress progress;
  return hdbscan_labels(rows, m, s, progress, threads);
}

// Steps 3 to 5 with the full matrix: distances summed in ascending entry order, core
// distances by selection on a copy of each row, Prim over the stored matrix.
struct DenseReference {
  std::size_t n = 0;
  std::vector<double> dist;

  explicit DenseReference(const Rows& rows) : n(rows.size()), dist(n * n, 0.0) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k < rows[0].size(); ++k) acc += (rows[i][k] - rows[j][k]) * (rows[i][k] - rows[j][k]);
        dist[i * n + j] = dist[j * n + i] = std::sqrt(acc);
      }
  }
  std::vector<double> core(std::size_t s) const {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> row(dist.begin() + i * n, dist.begin() + (i + 1) * n);
      std::nth_element(row.begin(), row.begin() + s, row.end());
      out[i] = row[s];
    }
    return out;
  }
  std::vector<MstEdge> mst(const std::vector<double>& core) const {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> best(n, inf);
    std::vector<std::int64_t> from(n, -1);
    std::vector<bool> in(n, false);
    std::vector<MstEdge> out;
    best[0] = 0.0;
    for (std::size_t step = 0; step < n; ++step) {
      std::int64_t v = -1;
      for (std::size_t j = 0; j < n; ++j)
        if (!in[j] && best[j] < inf && (v < 0 || best[j] < best[v])) v = static_cast<std::int64_t>(j);
      if (v < 0) break;
      in[v] = true;
      if (from[v] >= 0) out.push_back({std::uint64_t(from[v]), std::uint64_t(v), best[v]});
      for (std::size_t j = 0; j < n; ++j) {
        if (in[j]) continue;
        const double mr = std::max({core[v], core[j], dist[v * n + j]});
        if (best[j] > mr) {
          best[j] = mr;
          from[j] = v;
        }
      }
    }
    return out;
  }
};

}  // namespace

TEST(Hdbscan, DegenerateSizesAndFloors) {
  EXPECT_TRUE(labels_of({}, 5, 5).empty());
  const Planted p = planted_clusters(3, 5, 2, 10.0, 1);  // 15 points
  EXPECT_EQ(labels_of(p.rows, 15, 1), std::vector<std::int64_t>(15, -1));
  EXPECT_EQ(labels_of(p.rows, 2, 15), std::vector<std::int64_t>(15, -1));
  const Planted q = planted_clusters(3, 30, 3, 20.0, 2);
  for (std::uint64_t m : {0u, 1u}) EXPECT_EQ(labels_of(q.rows, m, 4), labels_of(q.rows, 2, 4));
  EXPECT_EQ(labels_of(q.rows, 10, 0), labels_of(q.rows, 10, 1));
}

TEST(Hdbscan, IdenticalPointsAndASingleBlobAreNoise) {
  const Rows same(40, std::vector<double>{1.0, -2.0, 3.0});
  EXPECT_EQ(labels_of(same, 5, 5), std::vector<std::int64_t>(40, -1));
  const Planted blob = planted_clusters(1, 120, 4, 0.0, 3);
  EXPECT_EQ(labels_of(blob.rows, 60, 10), std::vector<std::int64_t>(120, -1));
}

TEST(Hdbscan, TwoIdenticalGroupsSplitAtInfiniteLambda) {
  // Rows alternate between two groups of identical points; row 0 is in the far group.
  Rows rows;
  for (int i = 0; i < 24; ++i) rows.push_back(i % 2 == 0 ? std::vector<double>{100, 100} : std::vector<double>{0, 0});
  const auto labels = labels_of(rows, 5, 3);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(labels[i], i % 2 == 0 ? 0 : 1) << i;
}

TEST(Hdbscan, PlantedClustersAreFound) {
  const Planted p = planted_clusters(5, 40, 3, 30.0, 4);
  EXPECT_GE(adjusted_rand_index(labels_of(p.rows, 10, 10), p.truth), 0.95);
}

TEST(Hdbscan, CoreDistancesAtMinSamplesNMinusOneAreRowMaxima) {
  const Planted p = planted_clusters(2, 15, 3, 5.0, 5);
  const std::size_t n = p.rows.size();
  NoProgress progress;
  const KnnSearch search = packed_search(pack_rows(p.rows, 3, false), KnnMetric::Euclidean);
  const auto core = kth_neighbour_distances(search, n - 1, progress);
  for (std::size_t i = 0; i < n; ++i) {
    double largest = 0.0;
    for (std::size_t j = 0; j < n; ++j)
      largest = std::max(largest, std::sqrt(pair_sum(PairSum::SquaredDiff, p.rows[i], p.rows[j])));
    EXPECT_EQ(core[i], largest);
  }
}

TEST(Hdbscan, HierarchyDescendantsInLevelOrder) {
  // Points 0..3; node 4 = (0, 1), node 5 = (2, 4), node 6 = (5, 3).
  const std::vector<LinkageMerge> merges = {{0, 1, 1.0, 2}, {2, 4, 2.0, 3}, {5, 3, 3.0, 4}};
  EXPECT_EQ(hierarchy_descendants(merges, 4, 6), (std::vector<std::uint64_t>{6, 5, 3, 2, 4, 0, 1}));
  EXPECT_EQ(hierarchy_descendants(merges, 4, 2), (std::vector<std::uint64_t>{2}));
}

TEST(Hdbscan, OnTheFlyMatchesDenseReferenceWithTies) {
  // 3,000 points on an integer lattice around 6 centres, 20 entries each: distances repeat
  // constantly and many points coincide.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(17);
  Rows rows;
  for (std::size_t i = 0; i < 3000; ++i) {
    const double centre = static_cast<double>(10 * (i % 6));
    std::vector<double> row(20);
    for (std::size_t k = 0; k < 20; ++k)
      row[k] = (k == i % 6 ? centre : 0.0) + static_cast<double>(uniform_below(rng, 3));
    rows.push_back(std::move(row));
  }
  const std::size_t s = 7, m = 25;
  const DenseReference ref(rows);
  const std::vector<double> core = ref.core(s), core_wide = ref.core(100);
  const std::vector<MstEdge> mst = ref.mst(core);
  const auto labels_ref = select_cluster_labels(condense_tree(single_linkage(mst, 3000), 3000, m), 3000);
  std::int64_t clusters = 0;
  for (auto l : labels_ref) clusters = std::max(clusters, l + 1);
  EXPECT_GE(clusters, 2);
  NoProgress progress;
  const KnnSearch search = packed_search(pack_rows(rows, 20, false), KnnMetric::Euclidean);
  for (int threads : {1, 2, 8}) {
    EXPECT_EQ(kth_neighbour_distances(search, s, progress, threads), core) << threads;
    EXPECT_EQ(kth_neighbour_distances(search, 100, progress, threads), core_wide) << threads;
    EXPECT_EQ(hdbscan_mst(search.packed, core, progress, threads), mst) << threads;
    EXPECT_EQ(labels_of(rows, m, s, threads), labels_ref) << threads;
  }
}

TEST(Hdbscan, PollsDuringPrim) {
  const Planted p = planted_clusters(2, 2100, 2, 5.0, 6);
  CountingProgress count;
  hdbscan_labels(p.rows, 10, 5, count, 1);
  EXPECT_GE(count.polls, 5u);  // one core-distance block and 1024-step Prim polls
}

TEST(Hdbscan, WideRowsSameBitsForAnyTeamSize) {
  // 384 entries: the relaxation of the early Prim steps is spread over the team.
  const Planted p = planted_clusters(4, 350, 384, 1.0, 7);
  NoProgress progress;
  const KnnSearch search = packed_search(pack_rows(p.rows, 384, false), KnnMetric::Euclidean);
  const auto core = kth_neighbour_distances(search, 5, progress, 1);
  const auto mst = hdbscan_mst(search.packed, core, progress, 1);
  for (int threads : {2, 8}) {
    EXPECT_EQ(kth_neighbour_distances(search, 5, progress, threads), core);
    EXPECT_EQ(hdbscan_mst(search.packed, core, progress, threads, 1 << 16), mst);
  }
}

TEST(Hdbscan, OverflowingDistancesStillSpanEveryPoint) {
  // Finite entries whose squared differences overflow: distances of +inf between the two
  // groups. Every point still joins the tree (at weight inf) and both groups are found.
  Rows rows;
  for (int i = 0; i < 30; ++i)
    rows.push_back({i % 2 == 0 ? 1e300 : -1e300, static_cast<double>(i % 5)});
  const auto labels = labels_of(rows, 5, 3);
  ASSERT_EQ(labels.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(labels[i], labels[i % 2]) << i;
  EXPECT_NE(labels[0], labels[1]);
}

// ---- the kd-tree search against the dense one ----

namespace {

// Points of few dimensions: Gaussian blobs of unequal spread and uniform background noise.
Rows blobs_and_noise(std::size_t n, std::size_t dim, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row(dim);
    const std::size_t c = i % 7;
    for (std::size_t k = 0; k < dim; ++k)
      row[k] = c == 6 ? 40.0 * uniform01(rng) - 20.0
                      : 8.0 * static_cast<double>((c * (k + 3)) % 5) + (0.3 + 0.2 * c) * sample_normal(rng);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Integer lattice points: every distance repeats and many points coincide.
Rows lattice(std::size_t n, std::size_t dim, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row(dim);
    for (std::size_t k = 0; k < dim; ++k)
      row[k] = static_cast<double>(6 * ((i + k) % 3)) + static_cast<double>(uniform_below(rng, 4));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> sorted_weights(const std::vector<MstEdge>& edges) {
  std::vector<double> w;
  for (const auto& e : edges) w.push_back(e.weight);
  std::sort(w.begin(), w.end());
  return w;
}

}  // namespace

TEST(HdbscanTree, CoreDistancesAreTheDenseBits) {
  NoProgress progress;
  for (const Rows& rows : {blobs_and_noise(1500, 3, 1), lattice(1200, 4, 2), random_rows(900, 9, 3)}) {
    const std::size_t d = rows[0].size();
    const KnnSearch dense = packed_search(pack_rows(rows, d, false), KnnMetric::Euclidean);
    const KdTree tree = build_kd_tree(rows, d);
    for (std::size_t s : {1, 5, 15, 70, 200})
      for (int threads : {1, 3}) EXPECT_EQ(kd_kth_neighbour_distances(tree, s, progress, threads),
                                           kth_neighbour_distances(dense, s, progress, 1))
          << d << " " << s << " " << threads;
  }
}

TEST(HdbscanTree, SpanningTreeIsPrimsOnDistinctWeights) {
  // min_samples 1 on points in general position: the mutual-reachability weights of the
  // candidate edges differ, so Prim's tree is the minimum spanning tree and prim_order gives
  // it edge for edge, in Prim's order.
  NoProgress progress;
  for (std::size_t d : {2, 5, 12}) {
    const Rows rows = blobs_and_noise(2000, d, 10 + d);
    const KnnSearch dense = packed_search(pack_rows(rows, d, false), KnnMetric::Euclidean);
    const std::vector<double> core = kth_neighbour_distances(dense, 1, progress, 1);
    const std::vector<MstEdge> prim = hdbscan_mst(dense.packed, core, progress, 1);
    const KdTree tree = build_kd_tree(rows, d);
    for (int threads : {1, 2, 8}) {
      EXPECT_EQ(prim_order(kd_boruvka_mst(tree, core, progress, threads), rows.size()), prim) << d << " " << threads;
      EXPECT_EQ(hdbscan_labels(rows, 15, 1, progress, threads, HdbscanSearch::Tree),
                hdbscan_labels(rows, 15, 1, progress, 1, HdbscanSearch::Dense))
          << d << " " << threads;
    }
  }
}

TEST(HdbscanTree, TiesGiveAMinimumTreeAndTheSameClusters) {
  // With min_samples > 1 many edges weigh a core distance exactly, and on the lattice all
  // kinds of weights repeat: the trees may differ edge for edge, never in their weights, and
  // the labels agree up to points whose side a tie decides.
  NoProgress progress;
  struct Case {
    Rows rows;
    std::size_t m, s;
  };
  const std::vector<Case> cases = {{blobs_and_noise(3000, 5, 4), 15, 15},
                                   {blobs_and_noise(2500, 3, 5), 25, 5},
                                   {lattice(1500, 3, 6), 20, 7},
                                   {random_rows(2000, 4, 7), 10, 10}};
  for (const Case& c : cases) {
    const std::size_t n = c.rows.size(), d = c.rows[0].size();
    const KnnSearch dense = packed_search(pack_rows(c.rows, d, false), KnnMetric::Euclidean);
    const std::vector<double> core = kth_neighbour_distances(dense, c.s, progress, 1);
    const std::vector<MstEdge> prim = hdbscan_mst(dense.packed, core, progress, 1);
    const KdTree tree = build_kd_tree(c.rows, d);
    const std::vector<MstEdge> fast = prim_order(kd_boruvka_mst(tree, core, progress, 1), n);
    EXPECT_EQ(sorted_weights(fast), sorted_weights(prim)) << d;
    const auto exact = hdbscan_labels(c.rows, c.m, c.s, progress, 1, HdbscanSearch::Dense);
    const auto labels = hdbscan_labels(c.rows, c.m, c.s, progress, 1, HdbscanSearch::Tree);
    for (int threads : {2, 8})
      EXPECT_EQ(hdbscan_labels(c.rows, c.m, c.s, progress, threads, HdbscanSearch::Tree), labels) << threads;
    std::int64_t k_exact = 0, k_fast = 0;
    for (auto l : exact) k_exact = std::max(k_exact, l + 1);
    for (auto l : labels) k_fast = std::max(k_fast, l + 1);
    EXPECT_EQ(k_fast, k_exact) << d;
    EXPECT_GE(adjusted_rand_index(labels, exact), 0.99) << d;
  }
}

TEST(HdbscanTree, DegenerateSets) {
  // Identical points (every weight 0), rows without entries, two identical groups and
  // overflowing distances.
  NoProgress progress;
  const Rows same(500, std::vector<double>{1.5, -2.0});
  EXPECT_EQ(hdbscan_labels(same, 5, 5, progress, 2, HdbscanSearch::Tree), std::vector<std::int64_t>(500, -1));
  Rows groups;
  for (int i = 0; i < 60; ++i) groups.push_back({i % 3 == 0 ? 100.0 : 0.0, 1.0});
  EXPECT_EQ(hdbscan_labels(groups, 10, 4, progress, 1, HdbscanSearch::Tree),
            hdbscan_labels(groups, 10, 4, progress, 1, HdbscanSearch::Dense));
  const Rows empty_rows(40, std::vector<double>{});
  EXPECT_EQ(hdbscan_labels(empty_rows, 5, 3, progress, 1, HdbscanSearch::Tree), std::vector<std::int64_t>(40, -1));
  Rows far;
  for (int i = 0; i < 30; ++i) far.push_back({i % 2 == 0 ? 1e300 : -1e300, static_cast<double>(i % 5)});
  EXPECT_EQ(hdbscan_labels(far, 5, 3, progress, 1, HdbscanSearch::Tree),
            hdbscan_labels(far, 5, 3, progress, 1, HdbscanSearch::Dense));
}

}  // namespace reduce_hdbscan_test
