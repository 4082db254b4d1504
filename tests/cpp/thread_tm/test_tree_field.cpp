// The reply-tree field: exact likelihood against a dense Gaussian density, and its fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/base/progress.hpp"
#include "core/numeric/linalg.hpp"
#include "core/random/seed.hpp"
#include "core/random/samplers.hpp"
#include "models/thread_tm/tree_field.hpp"

namespace merova::thread_tm_tree_field_test {
namespace {

// ln N(y; m, C + diag(noise)) with C the covariance of the field's values on the forest.
double dense_log_density(const std::vector<std::int64_t>& parents, const std::vector<double>& y,
                         const std::vector<double>& noise, const TreeFieldParams& p) {
  const std::size_t n = parents.size();
  // Parents before children: process in an order where every parent comes first.
  std::vector<std::size_t> order;
  // Sweeps repeat until each document has followed its parent, so the parents must be free of
  // cycles or the loop would not end. For {2, -1, -1, 2, 3, 0} the first sweep places 1, 2, 3, 4
  // and the second places 0 and 5.
  std::vector<char> placed(n, 0);
  while (order.size() < n)
    for (std::size_t d = 0; d < n; ++d)
      if (!placed[d] && (parents[d] < 0 || placed[static_cast<std::size_t>(parents[d])])) {
        placed[d] = 1;
        order.push_back(d);
      }
  // The covariance is a dense row-major n x n array. Entries between separate threads keep their
  // initial 0, because roots are independent.
  std::vector<double> mean(n, 0.0), cov(n * n, 0.0);
  std::vector<char> done(n, 0);
  for (std::size_t d : order) {
    if (parents[d] < 0) {
      mean[d] = p.level;
      cov[d * n + d] = p.p0;
    } else {
      const auto q = static_cast<std::size_t>(parents[d]);
      // A reply is a times its parent plus (1 - a) times the level plus a fresh N(0, sigma2) step.
      // As roots start at the level, the mean works out to the level at any depth.
      mean[d] = p.a * mean[q] + (1.0 - p.a) * p.level;
      // The fresh step is independent of the values handled earlier, so the covariance with them
      // is a times the parent's. The done check keeps out rows that are not filled yet, and both
      // triangles are written because later replies read whole rows.
      for (std::size_t o = 0; o < n; ++o)
        if (done[o]) cov[d * n + o] = cov[o * n + d] = p.a * cov[q * n + o];
      // With a = 0.6, sigma2 = 0.8 and p0 = 1.7, a root's direct reply has variance 0.36 * 1.7 +
      // 0.8 = 1.412 and covariance 1.02 with the root.
      cov[d * n + d] = p.a * p.a * cov[q * n + q] + p.sigma2;
    }
    done[d] = 1;
  }
  // Observation noise goes in after the recursion; added earlier, a parent's noise would leak into
  // the variance of its replies.
  for (std::size_t d = 0; d < n; ++d) cov[d * n + d] += noise[d];
  const InverseLogdet inv = spd_inverse_logdet(cov, n);
  double quad = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) quad += (y[i] - mean[i]) * inv.inverse[i * n + j] * (y[j] - mean[j]);
  // The determinant term has no factor of 0.5 because half_logdet already includes it.
  return -0.5 * quad - inv.half_logdet - 0.5 * static_cast<double>(n) * std::log(2.0 * std::numbers::pi);
}

TEST(TreeField, LikelihoodMatchesTheDenseGaussianDensity) {
  struct Case {
    std::vector<std::int64_t> parents;
    std::vector<double> noise;
  };
  const std::vector<Case> cases = {
      {{-1, -1, -1}, {0.3, 0.5, 0.2}},                   // roots only
      {{-1, 0, 1, 2}, {0.2, 0.4, 0.1, 0.3}},             // a chain
      {{2, -1, -1, 2, 3, 0}, {0.1, 0.5, 1e12, 0.2, 0.3, 0.25}},  // a token-less parent (noise 1e12)
  };
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  // A level, and level 0 with threads shorter and longer than the number of columns (a short
  // thread is carried in fewer coordinates than columns).
  for (const double level : {0.35, 0.0})
    for (const std::size_t num_cols : {std::size_t{2}, std::size_t{7}})
      for (const Case& c : cases) {
        // The values are in the order a, sigma2, level, p0.
        const TreeFieldParams params{0.6, 0.8, level, 1.7};
        std::vector<std::vector<double>> cols(num_cols, std::vector<double>(c.parents.size()));
        for (auto& col : cols)
          for (double& v : col) v = sample_normal_chacha(rng);
        const TreeFieldData data{c.parents, cols, c.noise};
        const ReplyTreeLayout layout = build_reply_tree(c.parents);
        double dense = 0.0;
        // Columns are independent given the parameters, so their log densities add up.
        for (const auto& col : cols) dense += dense_log_density(c.parents, col, c.noise, params);
        // The tolerance grows with the magnitude of the dense value, since rounding error does
        // too.
        EXPECT_NEAR(tree_field_log_likelihood(layout, data, params), dense, 1e-8 * (1.0 + std::fabs(dense)))
            << "level " << level << ", " << num_cols << " columns, " << c.parents.size() << " documents";
      }
}

TEST(TreeField, RootsOnlyIgnoreAAndSigma2AndTheFitKeepsAFlatStart) {
  const std::vector<std::int64_t> parents = {-1, -1, -1};
  const std::vector<double> noise = {0.2, 0.3, 0.4};
  const std::vector<std::vector<double>> cols = {{0.5, -0.2, 1.0}};
  const TreeFieldData data{parents, cols, noise};
  const ReplyTreeLayout layout = build_reply_tree(parents);
  const double base = tree_field_log_likelihood(layout, data, {0.3, 0.5, 0.0, 1.2});
  // a and sigma2 act through replies, and this forest has none, so changing both must leave the
  // result exactly equal.
  EXPECT_EQ(tree_field_log_likelihood(layout, data, {0.9, 4.0, 0.0, 1.2}), base);
  // No columns: every vertex has the value -0, and the fit returns its start.
  const TreeFieldData empty{parents, {}, noise};
  NoProgress progress;
  const TreeFieldFit fit = fit_tree_field(empty, {0.7, 1.0, 0.0, 1.0}, progress);
  EXPECT_NEAR(fit.a, 0.7, 1e-15);
  EXPECT_NEAR(fit.sigma2, 1.0, 1e-15);
  EXPECT_NEAR(fit.p0, 1.0, 1e-15);
  EXPECT_EQ(fit.level, 0.0);
}

TEST(TreeField, TheReplyReachesTheGrandparentThroughAnUnobservedParent) {
  // 0 <- 1 <- 2 with document 1 unobserved: y2 still moves the likelihood through 1's message.
  const std::vector<std::int64_t> parents = {-1, 0, 1};
  // A variance of 1e12 makes the 0.0 recorded for document 1 carry practically no information.
  const std::vector<double> noise = {0.1, 1e12, 0.1};
  const ReplyTreeLayout layout = build_reply_tree(parents);
  const TreeFieldParams p{0.9, 0.2, 0.0, 1.0};
  const std::vector<std::vector<double>> near = {{1.0, 0.0, 1.0}}, far = {{1.0, 0.0, -1.0}};
  // Documents 0 and 2 have covariance 0.81 and observed variances 1.1 and about 1.118, so agreeing
  // signs gain about 2.8 in log likelihood, well over the margin of 1. Were the message through
  // document 1 lost, the two values would be equal by symmetry.
  EXPECT_GT(tree_field_log_likelihood(layout, {parents, near, noise}, p),
            tree_field_log_likelihood(layout, {parents, far, noise}, p) + 1.0);
}

TEST(TreeField, FitRecoversPersistenceAndTheLikelihoodIsTeamIndependent) {
  // 150 chains of length 6 simulated at a = 0.8, sigma2 = 0.5, p0 = 2, ten coordinates.
  const std::size_t threads = 150, depth = 6, n = threads * depth;
  std::vector<std::int64_t> parents(n);
  // Threads occupy consecutive blocks of six: document 6 is a root and document 7 answers it.
  for (std::size_t t = 0; t < threads; ++t)
    for (std::size_t i = 0; i < depth; ++i)
      parents[t * depth + i] = i == 0 ? -1 : static_cast<std::int64_t>(t * depth + i - 1);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
  std::vector<std::vector<double>> cols(10, std::vector<double>(n));
  const std::vector<double> noise(n, 0.01);
  // A parent's index is below its reply's, so one ascending pass finds the parent's value already
  // drawn.
  for (auto& col : cols)
    for (std::size_t d = 0; d < n; ++d) {
      const double x = parents[d] < 0 ? std::sqrt(2.0) * sample_normal_chacha(rng)
                                      : 0.8 * col[static_cast<std::size_t>(parents[d])] +
                                            std::sqrt(0.5) * sample_normal_chacha(rng);
      col[d] = x;
    }
  // The observations are the values plus their small noise.
  std::vector<std::vector<double>> obs = cols;
  // A standard deviation of 0.1 matches the declared noise variance of 0.01; noise is added to the
  // copy after the chains are complete, so it does not travel down them.
  for (auto& col : obs)
    for (double& v : col) v += 0.1 * sample_normal_chacha(rng);
  const TreeFieldData data{parents, obs, noise};
  NoProgress progress;
  // The start differs from the simulated values in a, sigma2 and p0, so returning it unchanged
  // would fail the checks below.
  const TreeFieldFit fit = fit_tree_field(data, {0.7, 1.0, 0.0, 1.0}, progress, 1);
  EXPECT_NEAR(fit.a, 0.8, 0.05);
  EXPECT_NEAR(fit.sigma2, 0.5, 0.1);
  // The allowance is widest for p0, which is learned from 1500 root values, against 7500 reply
  // steps for a and sigma2.
  EXPECT_NEAR(fit.p0, 2.0, 0.4);
  // The reported likelihood must belong to the returned parameters, not to another point tried
  // during the search.
  EXPECT_NEAR(fit.log_likelihood, tree_field_log_likelihood(build_reply_tree(parents), data,
                                                            {fit.a, fit.sigma2, 0.0, fit.p0}), 1e-9);
  // Columns long enough for a team give the same bits on one thread and on eight.
  std::vector<std::int64_t> wide(60000);
  // Chains of five documents: 0, 5, 10 and so on are roots.
  for (std::size_t d = 0; d < wide.size(); ++d) wide[d] = d % 5 == 0 ? -1 : static_cast<std::int64_t>(d - 1);
  std::vector<std::vector<double>> wide_cols(8, std::vector<double>(wide.size()));
  for (auto& col : wide_cols)
    for (double& v : col) v = sample_normal_chacha(rng);
  const std::vector<double> wide_noise(wide.size(), 0.2);
  const TreeFieldData wide_data{wide, wide_cols, wide_noise};
  const ReplyTreeLayout layout = build_reply_tree(wide);
  // Exact equality means the order in which partial sums are combined may not depend on the thread
  // count.
  EXPECT_EQ(tree_field_log_likelihood(layout, wide_data, {0.6, 0.5, 0.0, 1.5}, 1),
            tree_field_log_likelihood(layout, wide_data, {0.6, 0.5, 0.0, 1.5}, 8));
}

TEST(TreeField, SimplexMoves) {
  const SimplexPoint c{1.0, 2.0, 3.0}, worst{2.0, 0.0, 3.0};
  // The trial point is c + t (c - worst). Here c - worst is (-1, 2, 0), so t = 1 reflects to (0,
  // 4, 3) and t = -0.5 contracts toward worst at (1.5, 1, 3).
  EXPECT_EQ(simplex_trial_point(c, worst, 1.0), (SimplexPoint{0.0, 4.0, 3.0}));
  EXPECT_EQ(simplex_trial_point(c, worst, -0.5), (SimplexPoint{1.5, 1.0, 3.0}));
  Simplex s;
  s.x = {SimplexPoint{0, 0, 0}, SimplexPoint{2, 0, 0}, SimplexPoint{0, 4, 0}, SimplexPoint{0, 0, -2}};
  s.f = {0, 1, 2, 3};
  // Shrinking halves the distance of the other vertices to vertex 0, here the origin, and
  // evaluates the function again there: the last vertex moves to (0, 0, -1) and its stored 3
  // becomes -1.
  shrink_simplex(s, [](const SimplexPoint& x) { return x[0] + x[1] + x[2]; });
  EXPECT_EQ(s.x[1], (SimplexPoint{1, 0, 0}));
  EXPECT_EQ(s.x[3], (SimplexPoint{0, 0, -1}));
  EXPECT_EQ(s.f[2], 2.0);
  EXPECT_EQ(s.f[3], -1.0);
}

}  // namespace
}  // namespace merova::thread_tm_tree_field_test
