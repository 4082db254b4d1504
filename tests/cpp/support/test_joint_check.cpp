// The joint-distribution check of joint_check.hpp on two small models with exact kernels of their
// own: it passes them, rejects them with one weight off, and fails a kernel that makes no move
// (also when independent short chains, which such a kernel passes, are added) and a kernel that
// mixes too slowly for its thinning.
#include "support/joint_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/uniform.hpp"

namespace test_joint_check {

using namespace merova::test_support;
using merova::pick_by_subtraction;
using merova::sample_normal;
using merova::uniform01;

// A mixture of K categorical distributions over V words: the classes of N items from a
// Dirichlet(alpha)-multinomial, each class's words from a Dirichlet(beta) over V words, both
// integrated out.
struct Mixture {
  static constexpr std::size_t K = 3, V = 5, N = 8;
  static constexpr double alpha = 0.7, beta = 0.4;
  std::vector<std::size_t> z, w;
};

// Each item's word drawn from its class's urn, items in order.
void mixture_words(Mixture& x, JointRng& rng) {
  std::vector<double> counts(Mixture::K * Mixture::V, Mixture::beta);
  x.w.assign(Mixture::N, 0);
  for (std::size_t i = 0; i < Mixture::N; ++i) {
    const std::span<const double> row(counts.data() + x.z[i] * Mixture::V, Mixture::V);
    double total = 0.0;
    for (double c : row) total += c;
    x.w[i] = pick_by_subtraction(row, uniform01(rng) * total);
    counts[x.z[i] * Mixture::V + x.w[i]] += 1.0;
  }
}

void mixture_forward(Mixture& x, JointRng& rng) {
  std::vector<double> counts(Mixture::K, Mixture::alpha);
  x.z.assign(Mixture::N, 0);
  for (std::size_t i = 0; i < Mixture::N; ++i) {
    x.z[i] = pick_by_subtraction(counts, uniform01(rng) * (static_cast<double>(i) + Mixture::K * Mixture::alpha));
    counts[x.z[i]] += 1.0;
  }
  mixture_words(x, rng);
}

// One collapsed-Gibbs sweep over the items; `class0_scale` multiplies the word term of class 0
// in the conditional (1 is the exact kernel).
JointKernel<Mixture> mixture_gibbs(double class0_scale) {
  return [=](Mixture& x, JointRng& rng) {
    constexpr std::size_t K = Mixture::K, V = Mixture::V;
    std::vector<double> nk(K, 0.0), nkw(K * V, 0.0), p(K);
    for (std::size_t i = 0; i < Mixture::N; ++i) nk[x.z[i]] += 1.0, nkw[x.z[i] * V + x.w[i]] += 1.0;
    for (std::size_t i = 0; i < Mixture::N; ++i) {
      nk[x.z[i]] -= 1.0, nkw[x.z[i] * V + x.w[i]] -= 1.0;
      double total = 0.0;
      for (std::size_t k = 0; k < K; ++k)
        total += p[k] = (nk[k] + Mixture::alpha) * (k == 0 ? class0_scale : 1.0) *
                        (nkw[k * V + x.w[i]] + Mixture::beta) / (nk[k] + V * Mixture::beta);
      x.z[i] = pick_by_subtraction(p, uniform01(rng) * total);
      nk[x.z[i]] += 1.0, nkw[x.z[i] * V + x.w[i]] += 1.0;
    }
  };
}

JointModel<Mixture> mixture_model() {
  JointModel<Mixture> m;
  m.forward = mixture_forward;
  m.regenerate = mixture_words;
  m.statistics = {
      {"items in class 0", Stat::Discrete,
       [](const Mixture& x) { return static_cast<double>(std::count(x.z.begin(), x.z.end(), 0u)); }},
      {"pairs of one class and one word", Stat::Discrete,
       [](const Mixture& x) {
         double pairs = 0.0;
         for (std::size_t i = 0; i < Mixture::N; ++i)
           for (std::size_t j = i + 1; j < Mixture::N; ++j) pairs += x.z[i] == x.z[j] && x.w[i] == x.w[j];
         return pairs;
       }},
  };
  return m;
}

// A normal mean: mu ~ N(0, 1), one observation x ~ N(mu, 1); the kernel draws mu from its
// conditional N(x / 2, 1 / 2), its standard deviation times `spread`.
struct Mean {
  double mu = 0.0;
  std::vector<double> x;
};

JointModel<Mean> mean_model() {
  JointModel<Mean> m;
  m.regenerate = [](Mean& s, JointRng& rng) {
    s.x.assign(1, 0.0);
    for (double& v : s.x) v = s.mu + sample_normal(rng);
  };
  m.forward = [regenerate = m.regenerate](Mean& s, JointRng& rng) {
    s.mu = sample_normal(rng);
    regenerate(s, rng);
  };
  m.statistics = {{"mu", Stat::Continuous, [](const Mean& s) { return s.mu; }},
                  {"mu squared", Stat::Continuous, [](const Mean& s) { return s.mu * s.mu; }}};
  return m;
}

JointKernel<Mean> mean_gibbs(double spread) {
  return [=](Mean& s, JointRng& rng) {
    double sum = 0.0;
    for (double v : s.x) sum += v;
    s.mu = sum / 2.0 + spread * std::sqrt(0.5) * sample_normal(rng);
  };
}

// The mixture's class counts move slowly from round to round (the words hold them): thinned 20
// times; the mean's chain has autocorrelation 1/2 per round.
const JointRun kMixtureRun{.draws = 3000, .thin = 20, .seed = 5};
const JointRun kMeanRun{.draws = 3000, .thin = 8, .seed = 6};

TEST(JointCheck, ExactKernelsPassAndFaultyOnesAreRejected) {
  const auto mixture = mixture_model();
  const auto mean = mean_model();
  expect_joint_holds(joint_check(mixture, mixture_gibbs(1.0), kMixtureRun), "mixture, exact");
  expect_joint_holds(joint_check(mean, mean_gibbs(1.0), kMeanRun), "normal mean, exact");
  expect_joint_rejects(joint_check(mixture, mixture_gibbs(1.5), kMixtureRun), "mixture, class 0 x1.5");
  expect_joint_rejects(joint_check(mean, mean_gibbs(1.5), kMeanRun), "normal mean, spread x1.5");
}

TEST(JointCheck, AKernelThatMakesNoMoveFails) {
  const JointKernel<Mixture> none = [](Mixture&, JointRng&) {};
  const JointResult r = joint_check(mixture_model(), none, kMixtureRun);
  std::printf("mixture, no move: %s\n", r.text().c_str());
  EXPECT_TRUE(r.stuck);
  EXPECT_FALSE(r.passes());
  EXPECT_LT(r.p, kJointReject);
  // Independent short chains from exact forward draws keep the joint distribution under any
  // kernel: alone they pass it; the long chain still fails the check.
  JointRun with_short = kMixtureRun;
  with_short.short_chains = 3000;
  with_short.short_rounds = 5;
  const JointResult s = joint_check(mixture_model(), none, with_short);
  for (const JointLine& l : s.lines)
    if (l.sample == "short chains") {
      EXPECT_GT(l.p, 1e-3) << l.statistic;
    }
  EXPECT_FALSE(s.passes());
  // The same for a continuous state: mu never moves.
  const JointResult c = joint_check(mean_model(), JointKernel<Mean>([](Mean&, JointRng&) {}), kMeanRun);
  EXPECT_TRUE(c.stuck);
  EXPECT_FALSE(c.passes());
}

TEST(JointCheck, AChainTooSlowForItsThinningDoesNotMix) {
  // Exact but lazy: a sweep one round in four. At the thinning that suits the sweep the records
  // are strongly correlated, which the check reports; thinned four times more they pass.
  const JointKernel<Mixture> lazy = [gibbs = mixture_gibbs(1.0)](Mixture& x, JointRng& rng) {
    if (uniform01(rng) < 0.25) gibbs(x, rng);
  };
  const JointResult slow = joint_check(mixture_model(), lazy, {.draws = 2000, .thin = 20, .seed = 8});
  EXPECT_GT(slow.autocorrelation, 0.15);
  EXPECT_FALSE(slow.mixes());
  EXPECT_FALSE(slow.passes());
  expect_joint_holds(joint_check(mixture_model(), lazy, {.draws = 2000, .thin = 80, .seed = 8}), "lazy, thinned");
}

TEST(JointCheck, CombinesItsComparisonsByBonferroni) {
  const JointResult r = joint_check(mixture_model(), mixture_gibbs(1.0), {.draws = 500, .thin = 20, .seed = 9});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_DOUBLE_EQ(r.smallest, std::min(r.lines[0].p, r.lines[1].p));
  EXPECT_DOUBLE_EQ(r.p, std::min(1.0, 2.0 * r.smallest));
}

TEST(JointCheck, OneComparisonBelowThePassBarFailsTheCase) {
  // Two comparisons whose Bonferroni bound (1.2e-3) is above the bar: the case still fails, as
  // its second statistic alone is below it.
  JointResult r;
  r.lines = {{"chain", "a", 0.6, 0.0}, {"chain", "b", 6e-4, 0.0}};
  r.smallest = 6e-4, r.p = 1.2e-3;
  EXPECT_TRUE(r.mixes());
  EXPECT_FALSE(r.passes());
  r.smallest = 2e-3, r.p = 4e-3;
  EXPECT_TRUE(r.passes());
}

// A result whose first look fails, with the given second look.
JointResult failing_first_look(std::function<JointResult()> second) {
  JointResult r;
  r.lines = {{"chain", "a", 4e-4, 0.0}};
  r.smallest = 4e-4, r.p = 4e-4;
  r.second_look = std::move(second);
  return r;
}

JointResult passing_look() {
  JointResult r;
  r.lines = {{"chain", "a", 0.3, 0.0}};
  r.smallest = 0.3, r.p = 0.3;
  return r;
}

TEST(JointCheck, ACaseThatFailsItsFirstLookIsDecidedByItsSecond) {
  int second_looks = 0;
  // Passing at once: no second look is taken.
  JointResult passing = passing_look();
  passing.second_look = [&] { return ++second_looks, passing_look(); };
  expect_joint_holds(passing, "passes at once");
  EXPECT_EQ(second_looks, 0);
  // A first look below the bar and a second above it: the case holds.
  expect_joint_holds(failing_first_look([&] { return ++second_looks, passing_look(); }), "passes at the second look");
  EXPECT_EQ(second_looks, 1);
  // Below the bar at both looks, or not mixing at the second: the case fails.
  EXPECT_NONFATAL_FAILURE(expect_joint_holds(failing_first_look([] {
                                                JointResult r = passing_look();
                                                r.lines[0].p = r.smallest = 2e-4, r.p = 2e-4;
                                                return r;
                                              }), "fails twice"),
                          "below the pass bar at both looks");
  EXPECT_NONFATAL_FAILURE(expect_joint_holds(failing_first_look([] {
                                                JointResult r = passing_look();
                                                r.autocorrelation = 0.2;
                                                return r;
                                              }), "does not mix at the second look"),
                          "does not mix at this thinning, at both looks");
  // The second look runs from another seed with twice the records.
  const JointRun run{.draws = 100, .thin = 3, .seed = 7, .short_chains = 10, .short_rounds = 4, .chain_draws = 40};
  const JointRun again = second_look_run(run);
  EXPECT_NE(again.seed, run.seed);
  EXPECT_EQ(again.draws, 200u);
  EXPECT_EQ(again.chain_draws, 80u);
  EXPECT_EQ(again.short_chains, 20u);
  EXPECT_EQ(again.short_rounds, 4u);
  EXPECT_EQ(again.thin, 3u);
  // And it keeps the power of the first: the faulty mixture kernel is rejected by both.
  const JointResult faulty = joint_check(mixture_model(), mixture_gibbs(1.5), kMixtureRun);
  ASSERT_TRUE(faulty.second_look);
  EXPECT_LT(faulty.p, kJointReject);
  EXPECT_LT(faulty.second_look().p, kJointReject);
}

// A statistic whose records are uncorrelated at lag 1 but not at lag 2: each round's value is
// (e_t + e_{t-2}) / sqrt(2) of independent normal draws e, the normal law of the forward draws.
struct Echo {
  double value = 0.0, last = 0.0, before = 0.0;
};

TEST(JointCheck, AChainCorrelatedOnlyAtALongerLagDoesNotMix) {
  JointModel<Echo> m;
  m.forward = [](Echo& s, JointRng& rng) { s.value = sample_normal(rng), s.last = s.before = 0.0; };
  m.regenerate = [](Echo&, JointRng&) {};
  m.statistics = {{"value", Stat::Continuous, [](const Echo& s) { return s.value; }}};
  const JointKernel<Echo> echo = [](Echo& s, JointRng& rng) {
    const double e = sample_normal(rng);
    s.value = (e + s.before) / std::sqrt(2.0);
    s.before = s.last, s.last = e;
  };
  const JointResult r = joint_check(m, echo, {.draws = 2000, .thin = 1, .seed = 10});
  std::printf("echo at lag 2: %s\n", r.text().c_str());
  EXPECT_GT(r.autocorrelation, 0.4);  // the lag-2 correlation of 1/2, found past lag 1
  EXPECT_FALSE(r.mixes());
}

}  // namespace test_joint_check
