// ETM's variational EM: the anchor start and its draws, the prior's inverse and its repairs,
// the topic-embedding objective's gradient, the loop's endings and reports, documents without
// words, and the same bits on every team size.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/etm/em.hpp"
#include "models/etm/embedding_map.hpp"
#include "support/errors.hpp"
#include "support/finite_difference.hpp"
#include "support/progress.hpp"

namespace etm_em_test {

using namespace merova;
using namespace merova::etm_test;

namespace {

using Recorder = test_support::LlRecorder;

// Fits the EM model to one small planted corpus and checks the results against values the tests
// work out themselves from the same seeds. The corpus is built once, in a function-local static,
// and handed out as a const reference, so the tests share it without altering it. fit() seeds a
// fresh generator on each call: two fits with equal seed and options can be compared exactly, and
// a test can rebuild the starting embeddings by repeating the first draws. The prior and gradient
// checks skip the fit and call the underlying functions with small matrices of their own.
const PlantedEtm& corpus() {
  static const PlantedEtm p = [] {
    PlantedEtm c = planted_etm(3, 60, 6, 80, 30, 1.5, 11);
    c.docs[4].clear();  // documents without words
    c.docs[9].clear();
    return c;
  }();
  return p;
}

// A tolerance of 0 makes a fit run through all its iterations. Three topics leave K - 1 = 2 free
// coordinates per document, hence the length 2 of mu and the 4 entries of sigma in the tests
// below.
EtmEmOptions options(std::uint64_t iters = 4, double tol = 0.0) {
  EtmEmOptions o;
  o.num_topics = 3;
  o.iters = iters;
  o.convergence_tol = tol;
  o.num_threads = 1;
  return o;
}

EtmEmFit fit(const EtmEmOptions& o, Progress& progress, std::uint64_t seed = 13) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return fit_etm_em(corpus().docs, corpus().rho, o, rng, progress);
}

}  // namespace

TEST(EtmEm, AnchorsAreDistinctWordsAndTheDrawsAreCounted) {
  // The copy is taken before any draw, so it can replay the uniforms that the anchor function
  // takes from rng, in the same order.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3), copy = rng;
  const Matrix rho = corpus().rho;  // 60 x 6
  const Matrix alpha = etm_anchor_embeddings(rho, 3, rng);
  // The anchors by the partial shuffle of the same uniforms.
  std::vector<std::size_t> perm(60);
  for (std::size_t i = 0; i < 60; ++i) perm[i] = i;
  // Step i swaps slot i with one from i to 59: for i = 2 and a uniform of 0.5 that is 2 + 58 * 0.5
  // = slot 31. Later steps leave the slots before them alone, so the three anchors are distinct.
  for (std::size_t i = 0; i < 3; ++i) std::swap(perm[i], perm[i + static_cast<std::size_t>((60.0 - i) * uniform01(copy))]);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t c = 0; c < 6; ++c) {
      const double jitter = alpha(k, c) - rho(perm[k], c);
      EXPECT_GE(jitter, -0.005);
      // The jitter lies in [-0.005, 0.005), but it is recovered here by a subtraction that rounds,
      // hence the slack at the top.
      EXPECT_LT(jitter, 0.005 + 1e-15);
      EXPECT_DOUBLE_EQ(alpha(k, c), rho(perm[k], c) + (uniform01(copy) - 0.5) * 0.01);
    }
  // Here that is 3 + 18 = 21 uniforms. Equal next outputs show that both generators stand at the
  // same place; one draw more or less would shift whatever is drawn later.
  EXPECT_EQ(rng.next_u64(), copy.next_u64());  // min(K, V) + K E draws in all

  // With V = K every word is an anchor.
  ChaCha8 r2 = seed_rng_from_u64<ChaCha8>(4);
  const Matrix small = etm_anchor_embeddings(Matrix(3, 2, 1.0), 3, r2);
  for (double x : small.data) EXPECT_NEAR(x, 1.0, 0.005);
}

TEST(EtmEm, PriorPrecisionRepairsOrFails) {
  const EtmPriorPrecision plain = etm_prior_precision(std::vector<double>{4.0, 0.0, 0.0, 1.0}, 2);
  // The input is the covariance diag(4, 1), so the precision starts with 1/4 and half the log
  // determinant is ln(4) / 2 = ln 2.
  EXPECT_DOUBLE_EQ(plain.precision[0], 0.25);
  EXPECT_DOUBLE_EQ(plain.half_log_det, std::log(2.0));
  // Not positive definite: the dominance repair inverts [[2, 2], [2, 3]], and ln det is 0.
  const EtmPriorPrecision repaired = etm_prior_precision(std::vector<double>{1.0, 2.0, 2.0, 3.0}, 2);
  // The repair raises a diagonal entry to the sum of the absolute off-diagonals in its row: 1
  // becomes 2, while 3 stays. The determinant is then 2 and the inverse [[1.5, -1], [-1, 1]].
  EXPECT_NEAR(repaired.precision[0], 1.5, 1e-14);
  EXPECT_NEAR(repaired.precision[1], -1.0, 1e-14);
  EXPECT_EQ(repaired.half_log_det, 0.0);
  // [[-1, 0], [0, 1]] repairs to the singular [[0, 0], [0, 1]].
  const std::string message = test_support::error_message_of(
      ErrorKind::RuntimeError, [] { etm_prior_precision(std::vector<double>{-1.0, 0.0, 0.0, 1.0}, 2); });
  EXPECT_NE(message.find("no Cholesky factor"), std::string::npos) << message;
}

TEST(EtmEm, AlphaObjectiveGradient) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(8);
  const Matrix rho = normal_matrix(9, 4, 1.0, rng);
  Matrix counts = normal_matrix(3, 9, 1.0, rng);
  for (double& c : counts.data) c = std::fabs(c) * 3.0 + 1e-8;
  // The problem holds pointers to rho and counts, so both must outlive it. The totals start at
  // zero and must be filled with the row sums of counts before the objective is called.
  EtmAlphaProblem p{&rho, &counts, std::vector<double>(3, 0.0), 0.7, 1};
  for (std::size_t k = 0; k < 3; ++k)
    for (double c : counts.row(k)) p.totals[k] += c;
  Matrix alpha = normal_matrix(3, 4, 0.5, rng);
  EtmAlphaScratch scratch;
  std::vector<double> grad(alpha.size()), unused(alpha.size());
  const double f = etm_alpha_objective(alpha.data, grad, p, scratch);
  // The value by its definition.
  const Matrix beta = topic_word_from_embeddings(rho, alpha, 1);
  double expected = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) expected -= counts.data[i] * std::log(beta.data[i]);
  // 0.35 is half of the 0.7 given to the problem: the penalty is 0.7 / 2 times the squared norm of
  // alpha.
  for (double x : alpha.data) expected += 0.35 * x * x;
  EXPECT_NEAR(f, expected, 1e-10 * std::fabs(expected));
  // The lambda reads alpha by reference and so sees each entry changed through alpha.data. It
  // writes its gradient to a second buffer, which keeps the one under test intact.
  test_support::check_gradient("alpha", alpha.data, grad,
                               [&] { return etm_alpha_objective(alpha.data, unused, p, scratch); });
}

TEST(EtmEm, NoIterations) {
  Recorder progress;
  const EtmEmFit f = fit(options(0), progress);
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_TRUE(std::isnan(f.bound));
  EXPECT_EQ(f.iterations_run, 0u);
  EXPECT_FALSE(f.converged);
  for (double x : f.eta_mean.data) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(f.mu, std::vector<double>(2, 0.0));
  EXPECT_EQ(f.sigma, (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
  // The anchor draws come first in a fit, so the same seed gives the same start here. A new draw
  // placed ahead of them would break this comparison.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  const Matrix alpha = etm_anchor_embeddings(corpus().rho, 3, rng);
  EXPECT_EQ(f.topic_embeddings, alpha);
  EXPECT_EQ(f.topic_word, topic_word_from_embeddings(corpus().rho, alpha, 1));
  EXPECT_TRUE(progress.reports.empty());
}

TEST(EtmEm, RunsEveryIterationWithoutATolerance) {
  Recorder progress;
  const EtmEmFit f = fit(options(6), progress);
  EXPECT_EQ(f.iterations_run, 6u);
  EXPECT_FALSE(f.converged);
  ASSERT_EQ(progress.reports.size(), 6u);
  for (std::size_t t = 0; t < 6; ++t) {
    EXPECT_EQ(progress.reports[t].iteration, t + 1);
    EXPECT_EQ(progress.reports[t].total, 6u);
    EXPECT_EQ(progress.reports[t].ll, f.fit_history[t]);
  }
  EXPECT_EQ(f.bound, f.fit_history.back());
  EXPECT_GT(f.fit_history.back(), f.fit_history.front());
  EXPECT_GE(progress.polls, 6);
  // Documents without words keep eta 0; every other row moved.
  for (std::size_t d = 0; d < corpus().docs.size(); ++d) {
    const bool empty = corpus().docs[d].empty();
    bool zero = true;
    for (double x : f.eta_mean.row(d)) zero = zero && x == 0.0;
    // The equality works both ways: rows 4 and 9 must be exactly zero, and a zero row anywhere
    // else fails too.
    EXPECT_EQ(zero, empty) << d;
  }
}

TEST(EtmEm, ConvergenceIsReportedTwiceAndSkipsTheMStep) {
  Recorder progress;
  const EtmEmFit f = fit(options(50, 1e-2), progress);
  ASSERT_TRUE(f.converged);
  const std::uint64_t t = f.iterations_run;
  // The first bound has no predecessor to be compared with, so iteration 2 is the earliest end.
  // This also keeps t - 1 at 1 or more for the capped fit.
  ASSERT_GE(t, 2u);
  // There is one report per iteration and a closing one whose total is the iteration reached. A
  // fit that converges at 7 of 50 ends with (7, 50) and (7, 7).
  ASSERT_EQ(progress.reports.size(), t + 1);
  EXPECT_EQ(progress.reports[t - 1].total, 50u);
  EXPECT_EQ(progress.reports[t].iteration, t);
  EXPECT_EQ(progress.reports[t].total, t);
  // No M-step in iteration t: the returned topics and prior are those of a fit capped at t - 1.
  Recorder again;
  const EtmEmFit capped = fit(options(t - 1), again);
  EXPECT_EQ(f.topic_embeddings, capped.topic_embeddings);
  EXPECT_EQ(f.sigma, capped.sigma);
  EXPECT_EQ(f.mu, capped.mu);
}

TEST(EtmEm, AStopThrowsOutAndMaxInnerZeroKeepsTheStart) {
  Recorder stop(2);
  EXPECT_THROW(fit(options(5), stop), test_support::StopRequest);
  EXPECT_EQ(stop.reports.size(), 2u);
  test_support::PollCounter polls(3);
  EXPECT_THROW(fit(options(5), polls), test_support::StopRequest);

  EtmEmOptions o = options(3);
  // Without inner steps the topic embeddings cannot move, so after three iterations they still
  // equal the anchor start.
  o.max_inner = 0;
  Recorder progress;
  const EtmEmFit f = fit(o, progress);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  EXPECT_EQ(f.topic_embeddings, etm_anchor_embeddings(corpus().rho, 3, rng));
}

TEST(EtmEm, PriorIgnoresDocumentsWithoutWordsAndShrinks) {
  EtmEmOptions o = options(1);
  Recorder progress;
  const EtmEmFit f = fit(o, progress);
  // mu is the mean of the eta means of the 78 documents with words.
  for (std::size_t j = 0; j < 2; ++j) {
    double s = 0.0;
    for (std::size_t d = 0; d < corpus().docs.size(); ++d) s += f.eta_mean(d, j);
    // The sum takes in all 80 rows, but the two documents without words add 0. Dividing by 80
    // would give a mean 78/80 = 0.975 times as large and fail.
    EXPECT_NEAR(f.mu[j], s / 78.0, 1e-12);
  }
  o.sigma_shrink = 1.0;
  Recorder p2;
  const EtmEmFit diagonal = fit(o, p2);
  EXPECT_EQ(diagonal.sigma[1], 0.0);
  EXPECT_EQ(diagonal.sigma[2], 0.0);
  // Full shrinkage removes only the off-diagonals. The diagonals agree exactly because both fits
  // run their single E-step under the same starting prior.
  EXPECT_EQ(diagonal.sigma[0], f.sigma[0]);
  EXPECT_NE(f.sigma[1], 0.0);
}

TEST(EtmEm, SameBitsOnEveryTeam) {
  // Large enough for the E-step chunks and the products to go to the team.
  const PlantedEtm big = planted_etm(8, 600, 16, 400, 60, 1.5, 21);
  // Each run reseeds its generator, so the thread count is the only difference. The fits are
  // compared without a tolerance, so sums must not depend on how the work is divided.
  auto run = [&](int threads) {
    EtmEmOptions o;
    o.num_topics = 8;
    o.iters = 2;
    o.max_inner = 5;
    o.convergence_tol = 0.0;
    o.num_threads = threads;
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2);
    NoProgress none;
    return fit_etm_em(big.docs, big.rho, o, rng, none);
  };
  const EtmEmFit one = run(1);
  EXPECT_EQ(one, run(4));
  EXPECT_EQ(one, run(0));
}

}  // namespace etm_em_test
