// The prevalence estimators on their edge cases and a planted regression; the content
// deviations: composition, objective gradient, the random walk's ties, FISTA's exact zeros,
// the start from a topic-word matrix, and the numeric-label test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/content_deviation.hpp"
#include "models/ctm/prevalence.hpp"

namespace ctm_msteps_test {

using namespace merova;

namespace {

// Design (1, x1, x2) with x2 constant, responses 1 + 2 x1 and -0.5 x1 plus small noise.
struct Regression {
  // One row per document in both: three covariates in design, two responses in eta. A fitted gamma
  // is therefore 3 by 2, with covariates as rows.
  Matrix design, eta;
};

Regression planted_regression(std::size_t n) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  Regression r{Matrix(n, 3), Matrix(n, 2)};
  for (std::size_t d = 0; d < n; ++d) {
    const double x = sample_normal(rng);
    r.design(d, 0) = 1.0;
    r.design(d, 1) = x;
    // A constant column is collinear with the intercept, so the data fix only intercept + 4 *
    // slope and not the two separately.
    r.design(d, 2) = 4.0;
    r.eta(d, 0) = 1.0 + 2.0 * x + 0.05 * sample_normal(rng);
    r.eta(d, 1) = -0.5 * x + 0.05 * sample_normal(rng);
  }
  return r;
}

ContentKappa random_kappa(std::size_t k, std::size_t g, std::size_t v, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  // Shapes for k topics, g groups and v words: m is a shared word vector, and the interaction has
  // one row per topic and group pair, at k * G + g.
  ContentKappa c{std::vector<double>(v), Matrix(k, v), Matrix(g, v), Matrix(k * g, v)};
  for (double& x : c.m) x = sample_normal(rng);
  for (Matrix* b : {&c.kappa_topic, &c.kappa_cov, &c.kappa_interaction})
    for (double& x : b->data) x = 0.3 * sample_normal(rng);
  return c;
}

Matrix random_counts(std::size_t rows, std::size_t v, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix c(rows, v);
  // Gives whole counts from 0 to 5, so some cells are empty as in real count tables. Callers pass
  // K * G rows, one for each topic and group pair.
  for (double& x : c.data) x = std::floor(uniform01(rng) * 6.0);
  return c;
}

// Flattens the blocks in the order topic, group, interaction, each row by row; the objective reads
// x and writes its gradient in this layout. K = 2, G = 4 and V = 5 give 10 + 20 + 40 = 70 entries.
// The vector m is left out because it is not optimised.
std::vector<double> packed(const ContentKappa& c) {
  std::vector<double> x = c.kappa_topic.data;
  x.insert(x.end(), c.kappa_cov.data.begin(), c.kappa_cov.data.end());
  x.insert(x.end(), c.kappa_interaction.data.begin(), c.kappa_interaction.data.end());
  return x;
}

// The context keeps pointers to kappa and counts, so both must outlive it. The row totals are
// computed here once and must be rebuilt if the counts change.
ContentObjectiveContext context(const ContentKappa& kappa, const Matrix& counts, double l1, ContentTimeRw rw) {
  ContentObjectiveContext ctx;
  ctx.kappa = &kappa;
  ctx.counts = &counts;
  for (std::size_t r = 0; r < counts.rows; ++r) {
    double s = 0;
    for (double x : counts.row(r)) s += x;
    ctx.row_totals.push_back(s);
  }
  ctx.precision = 2.0;
  ctx.l1 = l1;
  ctx.time_rw = rw;
  return ctx;
}

}  // namespace

TEST(Prevalence, InterceptOnlyAndDegenerateColumns) {
  const Regression r = planted_regression(200);
  Matrix intercept(200, 1, 1.0);
  double mean0 = 0;
  for (std::size_t d = 0; d < 200; ++d) mean0 += r.eta(d, 0);
  mean0 /= 200;
  EXPECT_NEAR(fit_gamma_elastic_net(intercept, r.eta, 1.0)(0, 0), mean0, 1e-12);
  EXPECT_NEAR(update_gamma_pooled(intercept, r.eta)(0, 0), mean0, 1e-9);
  // A constant column gets exactly 0 from the elastic net, the intercept absorbing it.
  const Matrix en = fit_gamma_elastic_net(r.design, r.eta, 1.0);
  EXPECT_EQ(en(2, 0), 0.0);
  EXPECT_EQ(en(2, 1), 0.0);
  // Responses uncorrelated with the covariate: the mean and a zero slope, no path.
  Matrix x(4, 2, 1.0), y(4, 1);
  // The covariate has mean 0 and the centred responses are -0.5, -0.5, 0.5, 0.5. Their products
  // sum to -0.5 + 0.5 + 0.5 - 0.5 = 0, so no penalty is needed to hold the slope at zero and the
  // intercept is the mean, 1.5.
  const double xs[] = {1, -1, 1, -1}, ys[] = {1, 1, 2, 2};
  for (int d = 0; d < 4; ++d) x(d, 1) = xs[d], y(d, 0) = ys[d];
  const Matrix flat = fit_gamma_elastic_net(x, y, 0.5);
  EXPECT_EQ(flat(1, 0), 0.0);
  EXPECT_EQ(flat(0, 0), 1.5);
  // No free component: P x 0.
  EXPECT_EQ(update_gamma_pooled(r.design, Matrix(200, 0)).cols, 0u);
  EXPECT_EQ(fit_gamma_elastic_net(r.design, Matrix(200, 0), 1.0).rows, 3u);
  // A mix below 1e-6 acts as 1e-6.
  EXPECT_EQ(fit_gamma_elastic_net(r.design, r.eta, 1e-9), fit_gamma_elastic_net(r.design, r.eta, 1e-6));
}

TEST(Prevalence, EstimatorsRecoverAPlantedRegression) {
  const Regression r = planted_regression(400);
  const Matrix pooled = update_gamma_pooled(r.design, r.eta);
  const Matrix lasso = fit_gamma_elastic_net(r.design, r.eta, 1.0);
  const Matrix ridge = regress_eta_on_covariates(r.design, r.eta);
  for (const Matrix* g : {&pooled, &lasso, &ridge}) {
    // Only this combination is determined. The elastic net puts everything in the intercept, as 1
    // and 0, whereas a least-norm fit would give 1/17 and 4/17; both satisfy it.
    EXPECT_NEAR((*g)(0, 0) + 4.0 * (*g)(2, 0), 1.0, 0.02);
    // Noise of 0.05 over 400 documents gives a slope a standard error near 0.0025, so 0.02 is a
    // wide margin.
    EXPECT_NEAR((*g)(1, 0), 2.0, 0.02);
    EXPECT_NEAR((*g)(1, 1), -0.5, 0.02);
  }
}

TEST(ContentDeviation, ComposedRowsAndTheirLayout) {
  ContentKappa c = random_kappa(3, 2, 7, 1);
  // Each row is a softmax over the words of m plus the topic, group and interaction deviations.
  // The result is indexed group first, then topic, unlike the interaction rows, where the topic
  // comes first.
  const Array3 beta = compose_content_beta(c);
  ASSERT_EQ(beta.d0, 2u);
  ASSERT_EQ(beta.d1, 3u);
  for (std::size_t g = 0; g < 2; ++g)
    for (std::size_t k = 0; k < 3; ++k) {
      double s = 0;
      for (std::size_t w = 0; w < 7; ++w) s += beta(g, k, w);
      EXPECT_NEAR(s, 1.0, 1e-12);
    }
  // A constant added to m changes nothing; the interaction row k*G + g moves (g, k) only.
  for (double& x : c.m) x += 3.0;
  const Array3 shifted = compose_content_beta(c);
  for (std::size_t i = 0; i < beta.size(); ++i) EXPECT_NEAR(shifted.data[i], beta.data[i], 1e-12);
  // Row 1 * 2 + 0 = 2 means topic 1, group 0. If the layout were g * K + k, the same row would
  // mean group 0, topic 2, and the loop below would fail.
  c.kappa_interaction(1 * 2 + 0, 4) += 1.0;
  const Array3 moved = compose_content_beta(c);
  for (std::size_t g = 0; g < 2; ++g)
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(moved(g, k, 4) != shifted(g, k, 4), g == 0 && k == 1) << g << "," << k;
}

TEST(ContentDeviation, ObjectiveGradientAndWalkTies) {
  const ContentKappa c = random_kappa(2, 4, 5, 2);
  const Matrix counts = random_counts(8, 5, 3);
  for (double l1 : {0.0, 0.7}) {
    // The walk settings give 2 base levels times 2 periods, which must match the 4 groups.
    const ContentObjectiveContext ctx = context(c, counts, l1, {true, 2, 2, 1.3});
    std::vector<double> x = packed(c), g(x.size());
    content_kappa_objective(x, ctx, g);
    // Every third entry is enough to reach all three blocks, which start at 0, 10 and 30 in the
    // packed vector.
    for (std::size_t i = 0; i < x.size(); i += 3) {
      std::vector<double> up = x, down = x;
      up[i] += 1e-6;
      down[i] -= 1e-6;
      // An empty gradient span asks for the value alone.
      const double fd = (content_kappa_objective(up, ctx, {}) - content_kappa_objective(down, ctx, {})) / 2e-6;
      EXPECT_NEAR(g[i], fd, 1e-5) << "l1 " << l1 << " entry " << i;
    }
  }
  // Groups are base-major (b * 2 + t): only (0,1) and (2,3) are tied. Equal rows within each
  // base level leave no walk term, however far apart groups 1 and 2 are.
  ContentKappa tied = c;
  for (std::size_t w = 0; w < 5; ++w) {
    tied.kappa_cov(1, w) = tied.kappa_cov(0, w);
    // Leaves a gap of 5 between groups 1 and 2, so a walk that wrongly tied them would add a
    // clearly visible term.
    tied.kappa_cov(2, w) = tied.kappa_cov(3, w) = tied.kappa_cov(1, w) + 5.0;
    for (std::size_t k = 0; k < 2; ++k) {
      tied.kappa_interaction(k * 4 + 1, w) = tied.kappa_interaction(k * 4 + 0, w);
      tied.kappa_interaction(k * 4 + 2, w) = tied.kappa_interaction(k * 4 + 3, w) =
          tied.kappa_interaction(k * 4 + 1, w) - 2.0;
    }
  }
  const std::vector<double> x = packed(tied);
  EXPECT_EQ(content_kappa_objective(x, context(tied, counts, 0.0, {true, 2, 2, 4.0}), {}),
            content_kappa_objective(x, context(tied, counts, 0.0, {}), {}));
  // With one base level and four periods, groups 1 and 2 become neighbours and the gap counts.
  // Without this check the equality above would also hold if the walk were ignored altogether.
  EXPECT_NE(content_kappa_objective(x, context(tied, counts, 0.0, {true, 1, 4, 4.0}), {}),
            content_kappa_objective(x, context(tied, counts, 0.0, {}), {}));
}

TEST(ContentDeviation, ObjectiveIsTheSameForEveryTeamSize) {
  // Large enough (K*G*V >= 2^16) for the evaluation to go to a team.
  const ContentKappa c = random_kappa(4, 3, 6000, 7);
  const Matrix counts = random_counts(12, 6000, 8);
  ContentObjectiveContext ctx = context(c, counts, 0.0, {true, 1, 3, 0.8});
  const std::vector<double> x = packed(c);
  std::vector<double> one(x.size()), team(x.size());
  ctx.num_threads = 1;
  const double f1 = content_kappa_objective(x, ctx, one);
  ctx.num_threads = 4;
  // Exact equality requires partial sums to be combined in an order that does not depend on the
  // number of threads.
  EXPECT_EQ(content_kappa_objective(x, ctx, team), f1);
  EXPECT_EQ(team, one);
  EXPECT_EQ(content_kappa_objective(x, ctx, {}), f1);
}

TEST(ContentDeviation, MStepsImproveAndL1GivesExactZeros) {
  const Matrix counts = random_counts(6, 9, 4);
  ContentKappa l2 = random_kappa(3, 2, 9, 5);
  // Must be computed before the optimiser runs, because that call overwrites l2 in place. The rows
  // it returns have to match the deviations it leaves behind.
  const double before = content_kappa_objective(packed(l2), context(l2, counts, 0.0, {}), {});
  const Array3 rows = optimize_content_kappa(l2, counts, 0.5, 0.0, {});
  EXPECT_LT(content_kappa_objective(packed(l2), context(l2, counts, 0.0, {}), {}), before);
  EXPECT_EQ(rows, compose_content_beta(l2));

  // The same seed gives the same start as l2. Soft thresholding sets an entry to exactly 0 when
  // its size is below the threshold, so 1.5 against 2 becomes 0 and not merely small. The topic
  // block stays nonzero because the L1 penalty does not act on it.
  ContentKappa sparse = random_kappa(3, 2, 9, 5);
  const std::vector<double> m = sparse.m;
  optimize_content_kappa(sparse, counts, 0.5, 20.0, {}, 4);
  EXPECT_EQ(sparse.m, m);
  for (double x : sparse.kappa_cov.data) EXPECT_EQ(x, 0.0);
  for (double x : sparse.kappa_interaction.data) EXPECT_EQ(x, 0.0);
  for (double x : sparse.kappa_topic.data) EXPECT_NE(x, 0.0);
}

TEST(ContentDeviation, StartFromTopicWordRows) {
  Matrix beta0(2, 4, 0.25);
  beta0(0, 1) = 0.0;  // floored at 1e-12
  // Word counts are 2, 1, 1, 0; adding one to each gives 3, 2, 2, 1 with total 8. So m[1] =
  // ln(2/8), and the floored topic entry is ln(1e-12) - ln(0.25), about -26.2.
  const std::vector<std::vector<std::uint32_t>> docs{{0, 0, 1}, {2}};
  const ContentKappa c = init_content_kappa(docs, beta0, 3);
  EXPECT_DOUBLE_EQ(c.m[3], std::log(1.0 / 8.0));  // a word never seen still counts once
  EXPECT_DOUBLE_EQ(c.m[0], std::log(3.0 / 8.0));
  EXPECT_DOUBLE_EQ(c.kappa_topic(0, 1), std::log(1e-12) - c.m[1]);
  EXPECT_EQ(c.kappa_cov, Matrix(3, 4, 0.0));
  EXPECT_EQ(c.kappa_interaction, Matrix(6, 4, 0.0));
}

TEST(ContentDeviation, LabelsAllNumeric) {
  struct Row {
    std::vector<std::string> labels;
    bool numeric;
  };
  // Surrounding blanks are ignored, and nan and infinity count as numbers in any case. Hexadecimal
  // is refused although strtod would accept it, so a plain call to strtod could not replace the
  // test. One label that fails makes the whole list non-numeric.
  const std::vector<Row> table{
      {{}, true},
      {{" 3 ", "-1.5", "2e3", ".5", "7."}, true},
      {{"nan", "inf", "Infinity", "-INF"}, true},
      {{"1", ""}, false},
      {{"1", "word"}, false},
      {{"1e"}, false},
      {{"."}, false},
      {{"+-1"}, false},
      {{"0x10"}, false},
  };
  for (const Row& r : table) EXPECT_EQ(labels_all_numeric(r.labels), r.numeric) << ::testing::PrintToString(r.labels);
}

}  // namespace ctm_msteps_test
