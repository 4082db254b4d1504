// The fixed-K clusterers and the dispatch: the degenerate sizes, identical points, ties, the
// memory plan, the polls, agglomeration with its nearest-partner cache against a full scan of
// the matrix on points full of ties, thread-count invariance, and planted recovery.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/reduce/clusterers.hpp"
#include "models/reduce/hdbscan.hpp"
#include "reduce/reduce_fixtures.hpp"
#include "support/errors.hpp"

namespace reduce_clusterers_test {

using namespace merova;
using namespace merova::test_support;

namespace {

ClusterSettings fixed(const char* clusterer, std::optional<std::uint64_t> k, std::uint64_t seed = 3) {
  ClusterSettings s;
  s.clusterer = clusterer;
  s.num_clusters = k;
  s.seed = seed;
  return s;
}

std::vector<std::int64_t> run(const Rows& rows, const ClusterSettings& s, int threads = 1) {
  NoProgress progress;
  return cluster_points(rows, s, progress, threads);
}

// Average linkage by the plain full scan of the whole matrix after every merge.
std::vector<std::int64_t> agglomerative_reference(const Rows& rows, std::size_t k) {
  const std::size_t n = rows.size();
  std::vector<double> d(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      double acc = 0.0;
      for (std::size_t e = 0; e < rows[0].size(); ++e) acc += (rows[i][e] - rows[j][e]) * (rows[i][e] - rows[j][e]);
      d[i * n + j] = d[j * n + i] = std::sqrt(acc);
    }
  std::vector<char> active(n, 1);
  std::vector<double> size(n, 1.0);
  std::vector<std::size_t> owner(n);
  for (std::size_t i = 0; i < n; ++i) owner[i] = i;
  for (std::size_t clusters = n; clusters > k; --clusters) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t a = 0, b = 0;
    for (std::size_t x = 0; x < n; ++x)
      for (std::size_t y = x + 1; y < n; ++y)
        if (active[x] && active[y] && d[x * n + y] < best) {
          best = d[x * n + y];
          a = x;
          b = y;
        }
    for (std::size_t l = 0; l < n; ++l)
      if (active[l] && l != a && l != b)
        d[a * n + l] = d[l * n + a] = (d[a * n + l] * size[a] + d[b * n + l] * size[b]) / (size[a] + size[b]);
    size[a] += size[b];
    active[b] = 0;
    for (auto& o : owner)
      if (o == b) o = a;
  }
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(owner[i]);
  relabel_dense(labels);
  return labels;
}

}  // namespace

TEST(RelabelDense, KeepsNoiseAndOrdersClusters) {
  std::vector<std::int64_t> labels{5, -1, 2, 5};
  relabel_dense(labels);
  EXPECT_EQ(labels, (std::vector<std::int64_t>{1, -1, 0, 1}));
}

TEST(FixedKClusterers, DegenerateSizesAndCounts) {
  const Rows one{{1.0, 2.0}};
  const Rows distinct{{0.0}, {10.0}, {3.0}, {7.0}};
  const Rows same(5, std::vector<double>{1.5, -2.0});
  for (const char* c : {"kmeans", "gmm", "agglomerative"}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(run({}, fixed(c, 3)).empty());
    EXPECT_EQ(run(one, fixed(c, 3)), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(run(distinct, fixed(c, 1)), (std::vector<std::int64_t>(4, 0)));
    EXPECT_EQ(run(distinct, fixed(c, 0)), (std::vector<std::int64_t>(4, 0)));  // k = 0 counts as 1
    // Without num_clusters the count falls back to min_cluster_size (15 here, capped at n).
    EXPECT_EQ(run(distinct, fixed(c, std::nullopt)).size(), 4u);
  }
  // More clusters than points: K = n; agglomeration numbers singletons by point index.
  EXPECT_EQ(run(distinct, fixed("agglomerative", 9)), (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Identical points: one centre for k-means and the mixture; agglomeration still gives 3.
  EXPECT_EQ(run(same, fixed("kmeans", 3)), (std::vector<std::int64_t>(5, 0)));
  EXPECT_EQ(run(same, fixed("gmm", 3)), (std::vector<std::int64_t>(5, 0)));
  EXPECT_EQ(run(same, fixed("agglomerative", 3)), (std::vector<std::int64_t>{0, 0, 0, 1, 2}));
  NoProgress progress;
  const GmmResult g = gmm_cluster(Rows{}, 2, 1, progress);
  EXPECT_TRUE(g.labels.empty());
  EXPECT_EQ(g.responsibilities.rows, 0u);
}

TEST(FixedKClusterers, TiesGoToTheFirstPairAndTheLowerCentre) {
  // (0,1) and (1,2) are both at distance 1: the first pair in (a, b) order merges.
  EXPECT_EQ(run(Rows{{0.0}, {1.0}, {2.0}}, fixed("agglomerative", 2)), (std::vector<std::int64_t>{0, 0, 1}));
  // Point 1 lies halfway between the centres that k-means++ draws from points 0 and 2 (the only
  // two positions far enough apart): it joins the centre of the lower index.
  const Rows line{{0.0}, {1.0}, {2.0}};
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
    const Matrix centres = kmeans_plus_plus_init(line, 2, rng);
    if (centres.rows != 2 || std::fabs(centres(0, 0) - centres(1, 0)) != 2.0) continue;
    const auto labels = run(line, fixed("kmeans", 2, seed));
    EXPECT_EQ(labels[1], labels[centres(0, 0) == 0.0 ? 0 : 2]) << seed;
  }
}

TEST(FixedKClusterers, PlusPlusStopsWhenEveryPointIsACentre) {
  const Rows two_spots{{0.0, 0.0}, {5.0, 5.0}, {0.0, 0.0}, {5.0, 5.0}, {0.0, 0.0}};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
  const Matrix centres = kmeans_plus_plus_init(two_spots, 4, rng);
  ASSERT_EQ(centres.rows, 2u);
  EXPECT_NE(centres(0, 0), centres(1, 0));
  // k-means and the mixture start from the same centres for the same seed: both find the spots.
  EXPECT_EQ(run(two_spots, fixed("kmeans", 4, 11)), run(two_spots, fixed("gmm", 4, 11)));
}

TEST(Agglomerative, PartnerCacheMergesLikeAFullScan) {
  // Integer points on a small grid: many equal distances, so every tie rule is exercised.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  for (std::size_t n : {2, 7, 40, 90}) {
    Rows rows(n, std::vector<double>(3));
    for (auto& r : rows)
      for (double& x : r) x = static_cast<double>(uniform_below(rng, 4));
    for (std::size_t k : {1, 2, 5, 13}) {
      if (k > n) continue;
      const auto expected = agglomerative_reference(rows, k);
      for (int threads : {1, 3})
        EXPECT_EQ(run(rows, fixed("agglomerative", k), threads), expected) << n << " " << k << " " << threads;
    }
  }
}

TEST(FixedKClusterers, ThreadCountNeverChangesLabels) {
  const Planted p = planted_clusters(6, 120, 12, 2.0, 9);  // overlapping: many moves
  for (const char* c : {"kmeans", "gmm"}) {
    const auto one = run(p.rows, fixed(c, 6, 4), 1);
    for (int threads : {2, 5}) EXPECT_EQ(run(p.rows, fixed(c, 6, 4), threads), one) << c;
  }
  NoProgress progress;
  const GmmResult a = gmm_cluster(p.rows, 6, 4, progress, 1), b = gmm_cluster(p.rows, 6, 4, progress, 4);
  EXPECT_EQ(a.responsibilities, b.responsibilities);
  for (std::size_t i = 0; i < a.responsibilities.rows; ++i) {
    double sum = 0.0;
    for (double r : a.responsibilities.row(i)) sum += r;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST(FixedKClusterers, RecoverSeparatedClusters) {
  const Planted p = planted_clusters(5, 60, 10, 8.0, 21);
  for (const char* c : {"kmeans", "gmm", "agglomerative"})
    EXPECT_GE(adjusted_rand_index(run(p.rows, fixed(c, 5)), p.truth), 0.95) << c;
}

TEST(FixedKClusterers, PollEveryIterationAndStop) {
  const Planted p = planted_clusters(4, 50, 6, 1.0, 2);
  for (const char* c : {"kmeans", "gmm", "agglomerative"}) {
    CountingProgress counting;
    cluster_points(p.rows, fixed(c, 4), counting, 1);
    EXPECT_GE(counting.polls, 2u) << c;
    CountingProgress stop(2);
    EXPECT_THROW(cluster_points(p.rows, fixed(c, 4), stop, 1), Stopped) << c;
  }
  // Agglomeration polls once per merge.
  CountingProgress merges;
  agglomerative_labels(p.rows, 4, merges, 1);
  EXPECT_GE(merges.polls, p.rows.size() - 4);
}

TEST(FixedKClusterers, MemoryPlanNamesTheArgument) {
  // A million points of width 0 hold no data, so only the plan can refuse them.
  const Matrix wide(1u << 20, 0);
  NoProgress progress;
  const std::string triangle =
      error_message_of(ErrorKind::MemoryError, [&] { agglomerative_labels(wide, 2, progress); });
  EXPECT_NE(triangle.find("points"), std::string::npos) << triangle;
  const std::string resp = error_message_of(ErrorKind::MemoryError, [&] { gmm_cluster(wide, 1u << 20, 1, progress); });
  EXPECT_NE(resp.find("num_clusters"), std::string::npos) << resp;
}

TEST(ClusterDispatch, HdbscanBranchChecksWidthsAndPassesLabelsOn) {
  ClusterSettings s;
  s.min_cluster_size = 3;
  s.min_samples = 2;
  EXPECT_EQ(value_error_of([&] { run(Rows{{1.0, 2.0}, {1.0}}, s); }), "all points must share the same dimensionality");
  EXPECT_TRUE(run({}, s).empty());
  const Planted p = planted_clusters(3, 30, 4, 10.0, 8);
  NoProgress progress;
  EXPECT_EQ(run(p.rows, s), hdbscan_labels(p.rows, 3, 2, progress));
  s.clusterer = "HDBSCAN";  // any other name takes the HDBSCAN branch
  EXPECT_EQ(run(p.rows, s), hdbscan_labels(p.rows, 3, 2, progress));
}

}  // namespace reduce_clusterers_test
