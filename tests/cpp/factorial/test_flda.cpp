/*
 * Checks the factorial LDA code on inputs small enough to work out by hand: the tuple layout, the
 * weighted draw, observed labels, the order of the input checks, the trace of a fit, and one
 * gradient step on each set of weights. Three tests run the fit or its input check on a shared
 * tiny corpus. The weight test takes its state from flda_setup, overwrites the assignments and
 * counts, and calls the two step functions in turn, so those tables have to be set consistently:
 * no sweep runs to bring them into line.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/error.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "models/factorial/flda_fit.hpp"
#include "support/progress.hpp"

namespace factorial_flda_test {

using namespace merova;

namespace {

Corpus tiny_corpus() {
  Corpus c;
  c.vocabulary = {"a", "b", "c"};
  c.docs = {{0, 1, 1, 2}, {2, 2, 0}};
  return c;
}

}  // namespace

// With sizes {2, 3} the strides are {3, 1}, so tuple 5 splits into 5 / 3 = 1 and 5 % 3 = 2, the
// pair (1, 2).
TEST(FactorialTuples, LastFactorVariesFastest) {
  const TupleLayout l = make_tuple_layout({2, 3});
  EXPECT_EQ(l.num_tuples, 6u);
  EXPECT_EQ(l.strides, (std::vector<std::uint64_t>{3, 1}));
  const std::uint64_t want[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
  for (std::uint64_t x = 0; x < 6; ++x)
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(l.component(x, k), want[x][k]);
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so the layout has to refuse it instead of
  // reporting no tuples.
  EXPECT_THROW(make_tuple_layout({std::uint64_t{1} << 32, std::uint64_t{1} << 32}), Error);
}

TEST(FactorialDraw, FallbacksConsumeNothingAndSkipZeros) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  const ChaCha8 before = rng;
  const std::vector<double> w{0.0, 0.0, 2.0, 1.0};
  // A total that is zero, negative, infinite or NaN cannot scale a uniform draw, so the result is
  // the first positive weight, or index 0 when no weight is positive.
  for (double total : {0.0, -1.0, double(INFINITY), double(NAN)}) EXPECT_EQ(flda_draw(w, total, rng), 2u);
  EXPECT_EQ(flda_draw(std::vector<double>{0.0, 0.0}, 0.0, rng), 0u);
  ChaCha8 same = before;
  EXPECT_EQ(rng.next_u64(), same.next_u64());  // no draw was consumed
  // A total larger than the sum (rounding) falls to the last positive weight.
  for (int i = 0; i < 50; ++i) EXPECT_NE(flda_draw(std::vector<double>{1.0, 0.0}, 1e9, rng), 1u);
  int counts[4] = {};
  // The total is now the true sum, 2 + 1, so index 2 is due 2/3 of the time. The standard error
  // over 3000 draws is about 0.009, well inside the tolerance.
  for (int i = 0; i < 3000; ++i) ++counts[flda_draw(w, 3.0, rng)];
  EXPECT_EQ(counts[0] + counts[1], 0);
  EXPECT_NEAR(counts[2] / 3000.0, 2.0 / 3.0, 0.05);
}

TEST(FactorialObserved, LabelsPinTuplesAndBadTablesAreInternalErrors) {
  const Corpus c = tiny_corpus();
  FldaSettings cfg;
  cfg.factor_sizes = {2, 2};
  cfg.weight_burnin = 1;
  cfg.seed = 3;
  // Labels are listed by factor, and nullopt leaves a factor free. With strides {2, 1}, document
  // 0's (1, 0) is tuple 2 alone, while document 1 may use tuples 1 and 3.
  ObservedFactors obs{{std::uint64_t{1}, std::uint64_t{0}}, {std::nullopt, std::uint64_t{1}}};
  NoProgress none;
  const FldaFit f = fit_factorial_lda(c, cfg, {.iters = 6, .samples = 2}, {}, obs, none);
  for (std::uint64_t x = 0; x < 4; ++x) {
    if (x != 2) {
      EXPECT_EQ(f.doc_topic(0, x), 0.0);  // document 0 is tuple (1, 0) only
    }
    if (x % 2 == 0) {
      EXPECT_EQ(f.doc_topic(1, x), 0.0);  // document 1 has factor 1 = 1
    }
  }
  EXPECT_FALSE(f.converged);
  // The three bad tables have one row for two documents, one label for two factors, and label 2
  // for a factor whose labels are 0 and 1.
  EXPECT_THROW(flda_setup(c, cfg, {}, ObservedFactors{{}}), InternalError);
  EXPECT_THROW(flda_setup(c, cfg, {}, ObservedFactors{{std::uint64_t{0}}, {}}), InternalError);
  EXPECT_THROW(flda_setup(c, cfg, {}, ObservedFactors{{std::uint64_t{0}, std::uint64_t{2}}, {}}), InternalError);
}

// The fit's input checks run in a fixed order: the options first, then the sizes, so a call
// with two faults reports the earlier one.
TEST(FactorialFitInput, OptionsBeforeSizes) {
  // The huge sizes multiply to 2^63, which still fits in 64 bits, so they reach the allocation
  // limit without the product overflowing.
  const std::vector<std::uint64_t> ok{2, 2}, huge{std::uint64_t{1} << 32, std::uint64_t{1} << 31};
  struct Case {
    FldaFitOptions options;
    std::vector<std::uint64_t> sizes;
    const char* message;  // nullptr: accepted
  };
  // The refused rows all keep the huge sizes, so an options message proves that the options were
  // checked first. Samples equal to iters is allowed.
  const Case cases[] = {
      {{.iters = 0, .samples = 0}, huge, "iters must be >= 1"},
      {{.iters = 4, .samples = 0}, huge, "samples must be >= 1"},
      {{.iters = 4, .samples = 5}, huge, "samples must be <= iters (samples are collected from the final sweeps)"},
      {{.iters = 4, .samples = 4}, huge, "factor_sizes is too large to allocate"},
      {{.iters = 4, .samples = 4}, ok, nullptr},
  };
  const Corpus c = tiny_corpus();
  for (const Case& k : cases) {
    FldaSettings st;
    st.factor_sizes = k.sizes;
    if (!k.message) {
      EXPECT_NO_THROW(check_flda_fit_input(st, k.options, c));
      continue;
    }
    try {
      check_flda_fit_input(st, k.options, c);
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

// The trace: a point at every multiple of eval_every (none for 0) and one more after the loop,
// even when it repeats the last; a report (sweep, iters) after every sweep, a poll before it.
TEST(FactorialFit, TracesMultiplesOfEvalEveryAndOnceAfterTheLoop) {
  struct Case {
    std::uint64_t iters, eval_every;
    std::vector<std::uint64_t> points;
  };
  // Seven sweeps at every 3 record 3 and 6, then 7 after the loop. The row with 0 iterations shows
  // that the fit itself runs on a value check_flda_fit_input refuses.
  const Case cases[] = {{6, 2, {2, 4, 6, 6}}, {7, 3, {3, 6, 7}}, {5, 0, {5}}, {0, 2, {0}}, {3, 5, {3}}};
  const Corpus c = tiny_corpus();
  for (const Case& k : cases) {
    FldaSettings cfg;
    cfg.factor_sizes = {2, 2};
    cfg.block_freq = 2;
    cfg.seed = 3;
    test_support::ReportRecorder reports;
    const FldaFit f = fit_factorial_lda(c, cfg, {.iters = k.iters, .samples = 2, .eval_every = k.eval_every}, {}, {},
                                        reports);
    std::vector<std::uint64_t> got;
    for (const auto& [sweep, ll] : f.fit_history) {
      got.push_back(sweep);
      EXPECT_TRUE(std::isfinite(ll) && ll < 0.0) << k.iters;
    }
    EXPECT_EQ(got, k.points) << k.iters << " " << k.eval_every;
    // Nothing changes the state between the last sweep's point and the closing one, so the two
    // values must be exactly equal.
    if (k.iters > 0 && k.eval_every > 0 && k.iters % k.eval_every == 0) {
      const std::size_t n = f.fit_history.size();
      EXPECT_EQ(f.fit_history[n - 1].second, f.fit_history[n - 2].second);
    }
    ASSERT_EQ(reports.calls.size(), k.iters);
    for (std::uint64_t s = 1; s <= k.iters; ++s)
      EXPECT_EQ(reports.calls[s - 1], std::make_pair(s, k.iters));
    EXPECT_EQ(reports.polls, k.iters);
    EXPECT_EQ(reports.metrics, 0u);
  }
}

// One word-weight step and one document-weight step on a one-factor, two-tuple model, against
// the gradients written out by hand.
TEST(FactorialWeights, OneStepByHand) {
  Corpus c;
  c.vocabulary = {"a", "b"};
  c.docs = {{0, 0, 1}};
  FldaSettings cfg;
  cfg.factor_sizes = {2};
  cfg.weight_burnin = 0;
  cfg.step_omega = 0.1, cfg.step_omega_bias = 0.01, cfg.step_alpha_doc = 0.1, cfg.step_alpha_corpus = 0.05;
  cfg.step_alpha_bias = 0.02, cfg.step_beta = 0.3, cfg.delta0 = 0.5, cfg.delta1 = 2.0;
  FldaWork s = flda_setup(c, cfg, {}, {});
  // Tokens a, a, b in tuples 0, 1, 1 give tuple 0 one a, and tuple 1 one a and one b. All four
  // tables must describe this same assignment.
  s.assignments = {{0, 1, 1}};
  s.tuple_word_counts = {1, 0, 1, 1};  // tuple x, word w at x * 2 + w
  s.tuple_counts = {1, 2};
  s.doc_tuple_counts = {1, 2};
  const auto psi = [](double x) { return digamma(std::max(x, 1e-10)); };
  const double b = std::exp(-5.0);  // every beta(x, w) at the start
  const double B = 2 * b;
  double g_bg = 0, g_word[2] = {0, 0}, g_comp[2][2] = {};
  for (int w = 0; w < 2; ++w)
    for (int x = 0; x < 2; ++x) {
      const double n = s.tuple_word_counts[x * 2 + w];
      // Derivative of the Dirichlet-multinomial log likelihood in log beta, hence the factor b.
      // Tuple 0 holds one token, of word 0: psi(B) - psi(B + 1) = -1 / (2b), so the gradient is 1
      // - 0.5 = 0.5 for word 0 and -0.5 for word 1.
      const double g = b * (psi(n + b) - psi(b) + psi(B) - psi(B + s.tuple_counts[x]));
      g_bg += g, g_word[w] += g, g_comp[x][w] += g;
    }
  const double var = 0.25;
  // A Gaussian prior of variance 100 pulls the background from -5 towards 0, adding 0.05 to its
  // gradient.
  g_bg -= -5.0 / 100.0;
  flda_word_weight_step(s);
  EXPECT_DOUBLE_EQ(s.omega_background, -5.0 + 0.01 * g_bg);
  for (int w = 0; w < 2; ++w) {
    EXPECT_DOUBLE_EQ(s.omega_word[w], 0.1 * (g_word[w] - 0.0 / var));
    for (int z = 0; z < 2; ++z) EXPECT_DOUBLE_EQ(s.omega_components[z * 2 + w], 0.1 * g_comp[z][w]);
  }

  const double act = 0.5, a = std::exp(-5.0) * act, A = 2 * a;
  double g_bias = 0, g_c[2] = {}, g_beta[2] = {};
  for (int x = 0; x < 2; ++x) {
    // The 3 is the document's length. Activity is the sigmoid of beta, so d log(a) / d beta = 1 -
    // act, and beta receives half of h.
    const double h = a * (psi(s.doc_tuple_counts[x] + a) - psi(a) + psi(A) - psi(A + 3));
    g_bias += h, g_c[x] += h, g_beta[x] += (1 - act) * h;
  }
  g_bias -= -5.0;
  flda_doc_weight_step(s, 1);
  EXPECT_DOUBLE_EQ(s.alpha_bias, -5.0 + 0.02 * g_bias);
  for (int x = 0; x < 2; ++x) {
    EXPECT_DOUBLE_EQ(s.alpha_corpus[x], 0.05 * g_c[x]);
    EXPECT_DOUBLE_EQ(s.alpha_doc[x], 0.1 * g_c[x]);
    // The added term is the gradient of a Beta(delta0, delta1) log prior in the logit: -0.5 * 0.5
    // - 1 * 0.5 = -0.75.
    EXPECT_DOUBLE_EQ(s.beta[x], 0.3 * (g_beta[x] + ((0.5 - 1) * (1 - act) - (2.0 - 1) * act)));
  }
}

}  // namespace factorial_flda_test
