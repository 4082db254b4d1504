// The exact neighbour graph: lists against a full-sort reference, tie order, duplicates and
// identical points, the cosine zero row, smooth kNN scales, one-sided strengths, fuzzy union
// and pruning, and identical results for any team size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/random/uniform.hpp"
#include "models/reduce/knn_graph.hpp"
#include "reduce/reduce_fixtures.hpp"
#include "support/errors.hpp"

namespace reduce_knn_graph_test {

using namespace merova;
using namespace merova::test_support;

namespace {

NeighbourLists lists_of(const Rows& rows, KnnMetric metric, std::size_t k_nn, int threads = 1) {
  NoProgress progress;
  return knn_exact(prepare_knn_search(rows, metric), k_nn, progress, threads);
}

// The reference: every other point by a stable full sort of the distances of pair_sum.
std::vector<std::uint32_t> reference_list(const Rows& rows, KnnMetric metric, std::size_t i, std::size_t k_nn) {
  auto unit = [&](const std::vector<double>& r) {
    double sq = 0;
    for (double x : r) sq += x * x;
    std::vector<double> u = r;
    if (sq > 0)
      for (double& x : u) x /= std::sqrt(sq);
    return u;
  };
  std::vector<std::pair<double, std::uint32_t>> cand;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (j == i) continue;
    double d;
    if (metric == KnnMetric::Cosine) d = std::max(1.0 - pair_sum(PairSum::Dot, unit(rows[i]), unit(rows[j])), 0.0);
    else d = std::sqrt(pair_sum(PairSum::SquaredDiff, rows[i], rows[j]));
    cand.push_back({d, static_cast<std::uint32_t>(j)});
  }
  std::stable_sort(cand.begin(), cand.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> out{static_cast<std::uint32_t>(i)};
  for (std::size_t t = 0; t + 1 < k_nn; ++t) out.push_back(cand[t].second);
  return out;
}

struct KnnCase {
  const char* name;
  Rows rows;
  KnnMetric metric;
  std::size_t k_nn;
};

std::vector<FuzzyEdge> graph(const Rows& rows, std::uint64_t n_neighbors, std::string_view metric,
                             std::uint64_t n_epochs = 500, int threads = 1) {
  NoProgress progress;
  return build_fuzzy_graph(rows, n_neighbors, metric, n_epochs, progress, threads);
}

double weight_of(const std::vector<FuzzyEdge>& edges, std::uint32_t h, std::uint32_t t) {
  for (const auto& e : edges)
    if (e.head == h && e.tail == t) return e.weight;
  return 0.0;
}

}  // namespace

TEST(KnnExact, MatchesFullSortReference) {
  Rows ragged = random_rows(90, 13, 4);
  for (std::size_t i = 0; i < ragged.size(); i += 7) ragged[i].resize(5 + i % 9);
  // Integer grid points: many equal distances, which must come out by ascending index.
  Rows grid;
  for (int i = 0; i < 70; ++i) grid.push_back({double(i % 4), double((i / 4) % 3), double(i % 2)});
  const KnnCase cases[] = {
      {"cosine", random_rows(83, 17, 1), KnnMetric::Cosine, 9},
      {"euclidean", random_rows(83, 17, 2), KnnMetric::Euclidean, 16},
      {"all of them", random_rows(20, 3, 3), KnnMetric::Euclidean, 20},
      {"ragged euclidean", ragged, KnnMetric::Euclidean, 7},
      {"ragged cosine", ragged, KnnMetric::Cosine, 7},
      {"ties", grid, KnnMetric::Euclidean, 12},
  };
  for (const auto& c : cases) {
    const NeighbourLists lists = lists_of(c.rows, c.metric, c.k_nn);
    const KnnSearch search = prepare_knn_search(c.rows, c.metric);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto got = lists.indices_of(i);
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), reference_list(c.rows, c.metric, i, c.k_nn))
          << c.name << " row " << i;
      EXPECT_EQ(lists.distances_of(i)[0], 0.0);
      const NeighbourList one = knn_row_exact(i, search, c.k_nn);
      EXPECT_EQ(one.indices, std::vector<std::uint32_t>(got.begin(), got.end())) << c.name;
      const auto dist = lists.distances_of(i);
      EXPECT_EQ(one.distances, std::vector<double>(dist.begin(), dist.end())) << c.name;
      for (std::size_t t = 1; t < c.k_nn; ++t) EXPECT_EQ(dist[t], knn_distance(search, i, got[t])) << c.name;
    }
  }
}

// Lists of at most an eighth of the points are screened in single precision and ranked
// exactly; they must be the exact scan's lists bit for bit, near-ties below single precision,
// duplicates, zero rows and rows crowded by near-ties (scanned exactly) included.
TEST(KnnExact, ScreenedListsAreTheExactScans) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(21);
  auto tiny = [&] { return 1e-6 * (uniform01(rng) - 0.5); };
  // Directions within ~1e-12 in cosine distance of their cluster's base: single precision sees
  // ties; clusters of 100 stay screened, the cluster of 200 crowds its rows.
  Rows near_cosine;
  const Rows bases = random_rows(3, 8, 22);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t t = 0; t < (c == 2 ? 200u : 100u); ++t) {
      std::vector<double> r = bases[c];
      for (double& x : r) x += tiny();
      near_cosine.push_back(r);
    }
  for (const auto& r : random_rows(100, 8, 23)) near_cosine.push_back(r);
  for (std::size_t i = 0; i < 20; ++i) near_cosine[5 + 17 * i] = std::vector<double>(8, 0.0);  // zero rows
  // The same for Euclidean distances: clusters 1e-7 wide around centres far apart.
  Rows near_euclidean;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t t = 0; t < 100; ++t) {
      std::vector<double> r(5, 0.0);
      r[c] = c == 1 ? -1.0 : 1.0;
      for (double& x : r) x += 0.2 * tiny();
      near_euclidean.push_back(r);
    }
  for (const auto& r : random_rows(60, 5, 29)) near_euclidean.push_back(r);
  // Points on a line far from the origin at unit steps, moved by ~1e-12: the distances to i - d
  // and i + d differ below single precision.
  Rows line;
  for (std::size_t i = 0; i < 300; ++i)
    line.push_back({1e3, -2e3, double(i) + 1e-12 * double((i * 7919) % 13), 5.0});
  // Integer grid points, each 20 times: duplicates and many equal distances.
  Rows grid;
  for (int i = 0; i < 540; ++i) grid.push_back({double(i % 3), double((i / 3) % 3), double((i / 9) % 3)});
  Rows ragged = random_rows(300, 12, 24);
  for (std::size_t i = 0; i < ragged.size(); i += 5) ragged[i].resize(3 + i % 8);
  const Rows same(300, std::vector<double>{0.3, -1.0, 2.0});
  Rows far = random_rows(400, 6, 25);
  for (auto& r : far) r[0] += 1e6;
  const KnnCase cases[] = {
      {"cosine", random_rows(300, 17, 26), KnnMetric::Cosine, 15},
      {"euclidean, three blocks", random_rows(600, 9, 27), KnnMetric::Euclidean, 12},
      {"squared euclidean, two blocks", random_rows(512, 5, 28), KnnMetric::SquaredEuclidean, 10},
      {"near-ties below single precision", near_cosine, KnnMetric::Cosine, 15},
      {"near-ties below single precision, euclidean", near_euclidean, KnnMetric::Euclidean, 15},
      {"near-ties on a far line", line, KnnMetric::Euclidean, 15},
      {"duplicates and ties", grid, KnnMetric::Euclidean, 16},
      {"ragged cosine", ragged, KnnMetric::Cosine, 9},
      {"identical points", same, KnnMetric::Cosine, 15},
      {"far from the origin", far, KnnMetric::SquaredEuclidean, 15},
  };
  for (const auto& c : cases) {
    const NeighbourLists lists = lists_of(c.rows, c.metric, c.k_nn, 3);
    const KnnSearch search = prepare_knn_search(c.rows, c.metric);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const NeighbourList one = knn_row_exact(i, search, c.k_nn);
      const auto got = lists.indices_of(i);
      const auto dist = lists.distances_of(i);
      const bool same_list = std::equal(got.begin(), got.end(), one.indices.begin()) &&
                             std::equal(dist.begin(), dist.end(), one.distances.begin());
      if (!same_list && wrong++ < 3) ADD_FAILURE() << c.name << ": row " << i << " differs from the exact scan";
      if (c.metric != KnnMetric::SquaredEuclidean && i % 7 == 0)
        EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), reference_list(c.rows, c.metric, i, c.k_nn))
            << c.name << " row " << i;
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

TEST(KnnExact, ScreenedSearchPollsAndStops) {
  // 12 blocks of rows: 78 tiles, a poll every few of those the calling thread runs.
  const Rows rows = random_rows(3000, 10, 30);
  const KnnSearch search = prepare_knn_search(rows, KnnMetric::Cosine);
  CountingProgress count;
  knn_exact(search, 15, count, 1);
  EXPECT_GE(count.polls, 10u);
  CountingProgress stop(5);
  EXPECT_THROW(knn_exact(search, 15, stop, 1), Stopped);
  CountingProgress stop_team(1);
  EXPECT_THROW(knn_exact(search, 15, stop_team, 3), Stopped);
}

TEST(KnnExact, SameBitsForAnyTeamSize) {
  const Rows rows = random_rows(1100, 24, 8);
  for (KnnMetric metric : {KnnMetric::Cosine, KnnMetric::Euclidean}) {
    const NeighbourLists one = lists_of(rows, metric, 15, 1);
    for (int threads : {2, 8}) {
      const NeighbourLists many = lists_of(rows, metric, 15, threads);
      EXPECT_EQ(many.indices, one.indices);
      EXPECT_EQ(many.distances, one.distances);
    }
  }
}

TEST(KnnExact, CosineZeroRowAndNoNegativeDistance) {
  Rows rows = {{0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {2, 4, 6}, {-1, 0.5, 7}};
  const NeighbourLists lists = lists_of(rows, KnnMetric::Cosine, 5);
  for (std::size_t t = 1; t < 5; ++t) EXPECT_EQ(lists.distances_of(0)[t], 1.0);  // zero row: 1 to all
  // Rows 1 and 3 are parallel: distance 0 (never a negative rounding error).
  EXPECT_EQ(lists.indices_of(1)[1], 3u);
  EXPECT_EQ(lists.distances_of(1)[1], 0.0);
  for (double d : lists.distances) EXPECT_GE(d, 0.0);
}

TEST(FuzzyGraph, NeighbourCountRules) {
  const Rows rows = random_rows(10, 4, 5);
  const NeighbourLists all = lists_of(rows, KnnMetric::Euclidean, 10);
  for (std::size_t i = 0; i < 10; ++i) {
    auto idx = all.indices_of(i);
    EXPECT_EQ(idx[0], i);
    std::vector<std::uint32_t> sorted(idx.begin(), idx.end());
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t j = 0; j < 10; ++j) EXPECT_EQ(sorted[j], j);
  }
  // n_neighbors 15 on 10 points means 10; 0 and 1 mean 2.
  EXPECT_EQ(graph(rows, 15, "euclidean", 1000000), graph(rows, 10, "euclidean", 1000000));
  EXPECT_EQ(graph(rows, 0, "euclidean"), graph(rows, 2, "euclidean"));
  EXPECT_EQ(graph(rows, 1, "euclidean"), graph(rows, 2, "euclidean"));
}

TEST(FuzzyGraph, DuplicatesAndIdenticalPoints) {
  // Point 2 duplicates point 0: listed right after it, strength 1, edge weight 1.
  const Rows dup = {{0, 0}, {3, 0}, {0, 0}, {0, 5}, {7, 7}};
  const NeighbourLists lists = lists_of(dup, KnnMetric::Euclidean, 3);
  EXPECT_EQ(lists.indices_of(0)[1], 2u);
  EXPECT_EQ(lists.indices_of(2)[1], 0u);
  EXPECT_EQ(weight_of(graph(dup, 3, "euclidean"), 0, 2), 1.0);

  // All points identical: rho 0, sigma 1 with k_nn 2 and 2^-64 above (floor 0), weights 1.
  const Rows same(6, std::vector<double>{1.0, 2.0});
  for (std::size_t k_nn : {2u, 4u}) {
    const NeighbourLists l = lists_of(same, KnnMetric::Euclidean, k_nn);
    const SmoothKnn s = smooth_knn_distances(l, std::log2(double(k_nn)), mean_neighbour_distance(l));
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(s.rho[i], 0.0);
      EXPECT_EQ(s.sigma[i], k_nn == 2 ? 1.0 : 0x1.0p-64);
    }
    const auto edges = fuzzy_union_edges(l, s, 500);
    ASSERT_FALSE(edges.empty());
    for (const auto& e : edges) EXPECT_EQ(e.weight, 1.0);
  }
}

TEST(FuzzyGraph, EqualPositiveDistancesFloorSigma) {
  // The corners of a regular simplex: every other point at sqrt(2).
  const Rows simplex = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (std::size_t k_nn : {2u, 4u}) {
    const NeighbourLists l = lists_of(simplex, KnnMetric::Euclidean, k_nn);
    const SmoothKnn s = smooth_knn_distances(l, std::log2(double(k_nn)), mean_neighbour_distance(l));
    const double d = std::sqrt(2.0);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(s.rho[i], d);
      if (k_nn == 2) EXPECT_EQ(s.sigma[i], 1.0);
      else EXPECT_EQ(s.sigma[i], 1e-3 * ((0.0 + d + d + d) / 4.0));
    }
  }
}

TEST(FuzzyGraph, OneSidedStrengthsAndUnion) {
  // Point 3 is far out: its nearest neighbour is 2, but 3 is nobody's neighbour.
  const Rows rows = {{0.0}, {1.0}, {2.5}, {10.0}};
  const NeighbourLists l = lists_of(rows, KnnMetric::Euclidean, 2);
  const SmoothKnn s = smooth_knn_distances(l, 1.0, mean_neighbour_distance(l));
  const auto edges = fuzzy_union_edges(l, s, 1000000);
  // Each list has one other entry at distance rho, so every strength is 1; 3 -> 2 is
  // one-sided and keeps w(3 -> 2) = 1; 0 <-> 1 is mutual: 1 + 1 - 1 = 1.
  EXPECT_EQ(weight_of(edges, 3, 2), 1.0);
  EXPECT_EQ(weight_of(edges, 2, 3), 1.0);
  EXPECT_EQ(weight_of(edges, 0, 1), 1.0);
  // Sorted by head then tail, both directions present.
  EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end(), [](auto& a, auto& b) {
    return a.head != b.head ? a.head < b.head : a.tail < b.tail;
  }));
  EXPECT_EQ(edges.size(), 6u);  // {0,1}, {1,2}, {2,3}

  // With three entries a one-sided strength is below 1 and passes through the union as is.
  const NeighbourLists l3 = lists_of(rows, KnnMetric::Euclidean, 3);
  const SmoothKnn s3 = smooth_knn_distances(l3, std::log2(3.0), mean_neighbour_distance(l3));
  const auto e3 = fuzzy_union_edges(l3, s3, 1000000);
  // 3's list is {3, 2, 1}; 1's list is {1, 0, 2}: 1 -> 3 absent, so w(3,1) = w(3 -> 1).
  const double x = l3.distances_of(3)[2] - s3.rho[3];
  EXPECT_EQ(weight_of(e3, 3, 1), std::exp(-x / s3.sigma[3]));
  EXPECT_EQ(weight_of(e3, 1, 3), weight_of(e3, 3, 1));
}

TEST(FuzzyGraph, PruningAtOneEpoch) {
  const Rows rows = random_rows(40, 3, 6);
  const auto full = graph(rows, 6, "euclidean", 1000000000);
  const auto pruned = graph(rows, 6, "euclidean", 1);
  double max_w = 0;
  for (const auto& e : full) max_w = std::max(max_w, e.weight);
  std::size_t heaviest = 0;
  for (const auto& e : full) heaviest += e.weight == max_w ? 1 : 0;
  EXPECT_EQ(pruned.size(), heaviest);
  for (const auto& e : pruned) EXPECT_EQ(e.weight, max_w);
  // With 500 epochs an edge lighter than max / 500 goes, one at the threshold stays.
  for (const auto& e : graph(rows, 6, "euclidean", 500)) EXPECT_GE(e.weight, max_w / 500);
}

TEST(FuzzyGraph, SameEdgesForAnyTeamSize) {
  const Rows rows = random_rows(700, 10, 9);
  const auto one = graph(rows, 15, "cosine", 500, 1);
  EXPECT_EQ(graph(rows, 15, "cosine", 500, 3), one);
  EXPECT_EQ(graph(rows, 15, "cosine", 500, 8), one);
}

TEST(FuzzyGraph, HugeNeighbourCountIsPlanned) {
  // n_neighbors larger than n is capped at n; the lists are planned against memory.
  MemoryPlan plan(1000);
  plan_neighbour_lists(plan, "n_neighbors", 100, 100);
  const std::string msg = error_message_of(ErrorKind::MemoryError, [&] { plan.check(); });
  EXPECT_NE(msg.find("n_neighbors"), std::string::npos) << msg;
}

}  // namespace reduce_knn_graph_test
