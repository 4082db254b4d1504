// The analyses over a fitted ThreadTM: persistence sums, statistics and bootstrap intervals, the
// profile interval of kappa, and the Monte-Carlo summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/base/error.hpp"
#include "models/thread_tm/analyses.hpp"
#include "thread_tm/thread_fixtures.hpp"

namespace merova::thread_tm_analyses_test {
namespace {
NoProgress quiet;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The interval is read at ranks of the sorted finite values, with no interpolation, and a level is
// reported only when enough replicates are finite.
TEST(ThreadAnalyses, BootstrapIntervalNeedsNinetyPercentFiniteAndTakesNearestRanks) {
  std::vector<double> values(400);
  // 7 and 400 share no factor, so each of 0 to 399 occurs once and a sorted value equals its own
  // rank. The expected ends are therefore ranks: 0.025 * 399 = 9.975 rounds to 10 and 0.975 * 399
  // = 389.025 rounds to 389.
  for (std::size_t i = 0; i < 400; ++i) values[i] = static_cast<double>((i * 7) % 400);  // a permutation
  EXPECT_EQ(bootstrap_interval(400, values), (std::pair<double, double>{10.0, 389.0}));
  // 360 of 400 is exactly 90 percent and still counts as enough; one fewer turns the interval into
  // NaN.
  for (const auto& [finite, identified] : std::vector<std::pair<std::size_t, bool>>{{360, true}, {359, false}}) {
    std::vector<double> v(400, kNaN);
    for (std::size_t i = 0; i < finite; ++i) v[i] = static_cast<double>(i);
    const auto ci = bootstrap_interval(400, v);
    EXPECT_EQ(std::isfinite(ci.first) && std::isfinite(ci.second), identified) << finite;
  }
  const std::vector<double> one{0.5};
  // A lone replicate yields NaN although all of its values are finite.
  EXPECT_TRUE(std::isnan(bootstrap_interval(1, one).first));
  // Infinity is dropped like NaN. The finite share is taken against the first argument: 2 of 2
  // passes, while 2 of the 3 stored values would fall short of 90 percent.
  const std::vector<double> infinite{1.0, std::numeric_limits<double>::infinity(), 2.0};
  EXPECT_EQ(bootstrap_interval(2, infinite), (std::pair<double, double>{1.0, 2.0}));
}

TEST(ThreadAnalyses, PersistenceStatisticsAndTheirDegenerateCases) {
  // The sums are given in the order sxy, sxx, snu, count. Here a = 6 / 10, reliability = 1 - 2 /
  // 10 = 0.8, and the structural kappa is 1 - 0.6 / 0.8 = 0.25.
  const PersistenceStatistics s = persistence_statistics({6.0, 10.0, 2.0, 4.0});
  EXPECT_DOUBLE_EQ(s.a, 0.6);
  EXPECT_DOUBLE_EQ(s.reliability, 0.8);
  EXPECT_DOUBLE_EQ(s.structural_kappa, 1.0 - 0.6 / 0.8);
  // snu above sxx gives reliability 1 - 3 / 2 = -0.5. The negative value is kept, but dividing by
  // it would mean nothing, so only the structural kappa becomes NaN.
  const PersistenceStatistics noisy = persistence_statistics({1.0, 2.0, 3.0, 4.0});
  EXPECT_DOUBLE_EQ(noisy.reliability, -0.5);  // reported as computed
  EXPECT_TRUE(std::isnan(noisy.structural_kappa));
  // In turn: sxx of zero, no edges counted, and a NaN in sxx. Each one makes all three statistics
  // NaN, including those that could still be computed from the other sums.
  for (const ThreadEdgeSums& t : {ThreadEdgeSums{1.0, 0.0, 0.0, 3.0}, ThreadEdgeSums{1.0, 2.0, 0.0, 0.0},
                                  ThreadEdgeSums{1.0, kNaN, 0.0, 3.0}}) {
    const PersistenceStatistics d = persistence_statistics(t);
    EXPECT_TRUE(std::isnan(d.a) && std::isnan(d.reliability) && std::isnan(d.structural_kappa));
  }
}

TEST(ThreadAnalyses, EdgeSumsPerThreadInRootOrderSkippingTokenlessEnds) {
  // Threads rooted at 4 (4 <- 0 <- 1) and 2 (2 <- 3, 2 <- 5); document 5 has no tokens.
  const std::vector<std::int64_t> parents{4, 0, -1, 2, -1, 2};
  const std::vector<std::uint64_t> groups{0, 0, 0, 0, 0, 0};
  Matrix eta(6, 1), nu(6, 1, 0.5);
  const std::vector<double> x{1.0, 2.0, -1.0, 0.0, 3.0, 100.0};
  // Document 5 holds an extreme 100 so that a leak shows: counting it would move the mean from 1
  // to 17.5 and add an edge to the thread of root 2.
  for (std::size_t d = 0; d < 6; ++d) eta(d, 0) = x[d];
  const std::vector<bool> tokens{true, true, true, true, true, false};
  const auto sums = thread_edge_sums(eta, nu, parents, groups, 1, tokens);
  ASSERT_EQ(sums.size(), 2u);
  const double m = 1.0;  // mean of the token-bearing documents
  EXPECT_DOUBLE_EQ(sums[0].sxy, (-1.0 - m) * (0.0 - m));  // thread of root 2 first
  EXPECT_DOUBLE_EQ(sums[0].count, 1.0);
  EXPECT_DOUBLE_EQ(sums[1].sxy, (3.0 - m) * (1.0 - m) + (1.0 - m) * (2.0 - m));
  EXPECT_DOUBLE_EQ(sums[1].sxx, (3.0 - m) * (3.0 - m) + (1.0 - m) * (1.0 - m));
  // Two edges, 4 to 0 and 0 to 1, add 0.5 each.
  EXPECT_DOUBLE_EQ(sums[1].snu, 1.0);
  // Documents 0 and 1 answer each other, so a walk up to the root would never end; the call has to
  // throw instead.
  const std::vector<std::int64_t> cycle{1, 0, -1, 2, -1, 2};
  EXPECT_THROW(thread_edge_sums(eta, nu, cycle, groups, 1, tokens), Error);
}

TEST(ThreadAnalyses, PersistenceRefitIsRepeatableAndNeedsTwoThreads) {
  const ThreadTmState s = thread_test::fitted_state(false);
  NoProgress none;
  // The first call uses the default team and the second a team of one.
  const PersistenceResult a = thread_tm_persistence(s, 50, none), b = thread_tm_persistence(s, 50, none, 1);
  EXPECT_TRUE(std::isfinite(a.observed_persistence));
  // Comparing bytes lets a NaN field match an identical NaN, which == would not.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);  // fixed by the seed, not by the team
  // One replicate cannot give an interval, yet the point estimate is unaffected because it does
  // not come from the replicates.
  const PersistenceResult one = thread_tm_persistence(s, 1, none);
  EXPECT_TRUE(std::isnan(one.observed_ci.first) && std::isnan(one.structural_kappa_ci.second));
  EXPECT_EQ(one.observed_persistence, a.observed_persistence);

  ThreadTmState single = s;
  // Hanging all later documents directly under document 0 leaves one thread, too few to resample,
  // and that is an error rather than a NaN.
  for (std::size_t d = 1; d < single.parents.size(); ++d) single.parents[d] = 0;
  try {
    (void)thread_tm_persistence(single, 10, none);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "not enough reply edges across threads to estimate persistence");
  }
}

TEST(ThreadAnalyses, KappaProfileDoesNotDependOnTheTeamAndNeedsEdges) {
  const ThreadTmState s = thread_test::fitted_state(false);
  const KappaProfileInputs in = kappa_profile_inputs(s);
  NoProgress none;
  const auto one = kappa_profile_grid(in, none, 1), four = kappa_profile_grid(in, none, 4);
  ASSERT_EQ(one.size(), 100u);
  EXPECT_EQ(one, four);
  // Slot i holds (i + 1) / 100, so slot 9 is 0.1; the last slot holds a_hat itself.
  EXPECT_DOUBLE_EQ(one[9].first, 0.1);
  EXPECT_EQ(one[99].first, in.a_hat);
  const auto ci = kappa_profile_interval(in, none, 2);
  EXPECT_LE(ci.first, ci.second);
  EXPECT_LE(ci.first, s.kappa + 1e-12);

  KappaProfileInputs repeated = in;
  repeated.a_hat = 0.25;  // a grid value: evaluated twice, identically
  const auto twice = kappa_profile_grid(repeated, none, 2);
  // 0.25 sits in slot 24 and again as a_hat in slot 99. Duplicates stay in the grid, and both
  // members of the pair must agree.
  EXPECT_EQ(twice[24], twice[99]);

  KappaProfileInputs flat = in;
  // With each document a root there is no edge to profile, which yields NaN, not an exception.
  flat.parents.assign(flat.parents.size(), -1);
  EXPECT_TRUE(std::isnan(kappa_profile_interval(flat, none).first));
}

TEST(ThreadAnalyses, PosteriorDocTopicDrawsAreFixedAndFallBackToTheDiagonal) {
  ThreadTmState s = thread_test::fitted_state(false);
  NoProgress none;
  const Matrix a = thread_posterior_doc_topic(s, 30, 13, none), b = thread_posterior_doc_topic(s, 30, 13, none);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, thread_posterior_doc_topic(s, 30, 14, none));
  for (std::size_t d = 0; d < a.rows; ++d) {
    double sum = 0.0;
    for (double v : a.row(d)) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // A full covariance whose factor fails samples like a missing one: from the diagonal.
  ThreadTmState broken = s, missing = s;
  // With three topics the covariance is 2 x 2, hence four entries; a negative diagonal makes the
  // factorisation fail.
  broken.doc_topic_var_full[1].assign(4, -1.0);
  missing.doc_topic_var_full[1].clear();
  const Matrix x = thread_posterior_doc_topic(broken, 30, 13, none);
  EXPECT_EQ(x, thread_posterior_doc_topic(missing, 30, 13, none));
  // Shows that the fallback really changes document 1; otherwise the equality above could hold
  // without the diagonal being used.
  EXPECT_NE(x.row(1)[0], a.row(1)[0]);
  EXPECT_EQ(x.row(2)[0], a.row(2)[0]);  // the generator advanced by K-1 normals per draw on both paths
}

TEST(ThreadAnalyses, GroupPrevalenceDrawsSkipGroupsWithoutFiniteErrors) {
  ThreadTmState s = thread_test::fitted_state(false);
  const Array3 a = thread_group_prevalence_ci_mc(s, 0.9, 200, 13, quiet);
  ASSERT_EQ(a.d0, 2u);
  for (std::size_t g = 0; g < 2; ++g)
    for (std::size_t m = 0; m < 3; ++m) {
      // The first slot is the fitted prevalence itself, not an average of the draws.
      EXPECT_EQ(a(g, m, 0), s.group_prevalence(g, m));
      EXPECT_LE(a(g, m, 1), a(g, m, 2));
    }
  // A NaN error in group 0: its quadruples are [p, NaN, NaN, NaN] and group 1 gets the draws group
  // 0 would have had.
  ThreadTmState skipped = s, alone = s;
  skipped.prevalence_se(0, 1) = kNaN;
  // A state whose only group is the old group 1. With the same seed its draws match those of the
  // skipped state bit for bit only if the skipped group takes nothing from the generator.
  alone.group_prevalence = Matrix(1, 3);
  alone.prevalence_se = Matrix(1, 2);
  for (std::size_t m = 0; m < 3; ++m) alone.group_prevalence(0, m) = s.group_prevalence(1, m);
  for (std::size_t m = 0; m < 2; ++m) alone.prevalence_se(0, m) = s.prevalence_se(1, m);
  const Array3 b = thread_group_prevalence_ci_mc(skipped, 0.9, 200, 13, quiet);
  const Array3 c = thread_group_prevalence_ci_mc(alone, 0.9, 200, 13, quiet);
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_TRUE(std::isnan(b(0, m, 1)) && std::isnan(b(0, m, 2)) && std::isnan(b(0, m, 3)));
    for (std::size_t q = 0; q < 4; ++q) EXPECT_EQ(b(1, m, q), c(0, m, q));
  }
  // With a single draw both limits are that draw, and the last slot must be 0, not the NaN that a
  // division by n - 1 would give.
  const Array3 single = thread_group_prevalence_ci_mc(s, 0.95, 1, 13, quiet);
  EXPECT_EQ(single(0, 0, 1), single(0, 0, 2));
  EXPECT_EQ(single(0, 0, 3), 0.0);
}

TEST(ThreadAnalyses, QuantilesInterpolateBetweenClosestRanks) {
  std::vector<double> x(2000);
  // Squares make the spacing uneven, so a wrong neighbour or weight changes the result.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i * i);
  // The position is 0.025 * 1999 = 49.975, so rank 50 gets weight 0.975 and rank 49 gets 0.025.
  EXPECT_NEAR(sorted_quantile(x, 0.025), 0.025 * 49 * 49 + 0.975 * 50 * 50, 1e-6);
  EXPECT_NEAR(sorted_quantile(x, 0.975), 0.975 * 1949 * 1949 + 0.025 * 1950 * 1950, 1e-4);
  const std::vector<double> one{3.5};
  // A single value has no upper neighbour to interpolate with and is returned for any probability.
  EXPECT_EQ(sorted_quantile(one, 0.3), 3.5);
}

}  // namespace
}  // namespace merova::thread_tm_analyses_test
