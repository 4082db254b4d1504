// t-SNE: the perplexity clamp and its NaN check, the small-input paths of `project`, a fixed
// layout for a fixed seed whatever the team, planted clusters kept apart in 1 to 3 dimensions
// (tree) and above (exact repulsion, also past 255 components), duplicates, and the polls.
#include <gtest/gtest.h>

#include <cmath>

#include "models/reduce/hdbscan.hpp"
#include "models/reduce/pca.hpp"
#include "models/reduce/tsne.hpp"
#include "reduce/reduce_fixtures.hpp"
#include "support/errors.hpp"

namespace reduce_tsne_test {

using namespace merova;
using namespace merova::test_support;

namespace {

TsneOptions seeded(std::size_t dims, float perplexity, std::uint64_t iterations = 1000) {
  TsneOptions o;
  o.n_components = dims;
  o.perplexity = perplexity;
  o.iterations = iterations;
  o.seed = 42;
  return o;
}

std::vector<float> embed(const Rows& rows, const TsneOptions& o, int threads = 1) {
  NoProgress progress;
  return tsne_embed(rows, o, progress, threads);
}

Rows as_rows(const std::vector<float>& y, std::size_t dims) {
  Rows out(y.size() / dims, std::vector<double>(dims));
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t e = 0; e < dims; ++e) out[i][e] = y[i * dims + e];
  return out;
}

bool all_finite(const std::vector<float>& y) {
  for (float v : y)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

TEST(Tsne, PerplexityClampAndNaN) {
  EXPECT_EQ(tsne_perplexity(100, 50.0), 33.0f);
  EXPECT_EQ(tsne_perplexity(100, 0.2), 1.0f);
  EXPECT_EQ(tsne_perplexity(100, 7.25), 7.25f);
  EXPECT_EQ(tsne_perplexity(100, INFINITY), 33.0f);
  for (std::size_t n : {4, 5, 6}) EXPECT_EQ(tsne_perplexity(n, 30.0), 1.0f) << n;
  EXPECT_EQ(tsne_perplexity(7, 30.0), 2.0f);
  EXPECT_EQ(value_error_of([] { check_tsne_perplexity(NAN); }), "perplexity must be a number, got NaN");
  check_tsne_perplexity(-INFINITY);
}

TEST(Tsne, FewRowsTakeThePcaPath) {
  NoProgress progress;
  const Matrix none = tsne_reduce(Rows{}, 3, 30.0, 1, progress);
  EXPECT_EQ(none.rows, 0u);
  const Rows three{{1.0, 2.0, 0.5}, {0.0, 1.0, 3.0}, {4.0, -1.0, 2.0}};
  EXPECT_EQ(tsne_reduce(three, 2, 30.0, 9, progress), pca_reduce(three, 2, 9, progress));
}

TEST(Tsne, SeededLayoutIsFixedForAnyTeam) {
  const Planted p = planted_clusters(3, 25, 6, 6.0, 5);
  const TsneOptions o = seeded(2, 10.0f, 300);
  const auto one = embed(p.rows, o, 1);
  EXPECT_EQ(embed(p.rows, o, 4), one);
  TsneOptions other = o;
  other.seed = 43;
  EXPECT_NE(embed(p.rows, other, 1), one);
}

TEST(Tsne, PlantedClustersStayApartInEveryDimension) {
  const Planted p = planted_clusters(4, 50, 10, 8.0, 17);
  NoProgress progress;
  for (std::size_t dims : {1, 2, 3, 4}) {
    const auto y = embed(p.rows, seeded(dims, 30.0f), 2);
    ASSERT_EQ(y.size(), p.rows.size() * dims);
    ASSERT_TRUE(all_finite(y));
    const auto labels = hdbscan_labels(as_rows(y, dims), 15, 15, progress);
    // On a line points cannot pass each other: a few stay stranded between clusters (a known
    // trap of 1-d t-SNE), so the line gets a looser bound.
    EXPECT_GE(adjusted_rand_index(labels, p.truth), dims > 1 ? 0.95 : 0.7) << dims;
  }
}

TEST(Tsne, EveryComponentCountAndDuplicatesHaveALayout) {
  const Planted p = planted_clusters(2, 10, 5, 5.0, 3);
  const auto wide = embed(p.rows, seeded(300, 3.0f, 50));
  EXPECT_EQ(wide.size(), 20u * 300u);
  EXPECT_TRUE(all_finite(wide));
  Rows dup(30, std::vector<double>{1.0, 1.0});
  dup.push_back({5.0, 5.0});
  EXPECT_TRUE(all_finite(embed(dup, seeded(2, 5.0f, 200))));
}

TEST(Tsne, PollsEveryIterationAndStops) {
  const Planted p = planted_clusters(2, 15, 4, 4.0, 1);
  CountingProgress counting;
  tsne_embed(p.rows, seeded(2, 5.0f, 40), counting, 1);
  EXPECT_GE(counting.polls, 40u);
  CountingProgress stop(10);
  EXPECT_THROW(tsne_embed(p.rows, seeded(2, 5.0f, 40), stop, 1), Stopped);
}

}  // namespace reduce_tsne_test
