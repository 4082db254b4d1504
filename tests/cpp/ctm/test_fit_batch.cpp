// The batch variational EM: loop endings and reports, the empty-document posterior, kept and
// recomputed covariances, content and prevalence paths, and identical results per team size.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random/seed.hpp"
#include "ctm/ctm_fixtures.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/posterior.hpp"

namespace ctm_fit_batch_test {

using namespace merova;

namespace {
// Passed to the covariance recomputation, which takes a progress object; the fits use local ones.
NoProgress quiet;
}  // namespace
using namespace merova::ctm_test;

namespace {

// Built on first use and then shared, so the tests fit the same documents and the returned
// reference stays valid.
const PlantedCorpus& small_corpus() {
  static const PlantedCorpus c = [] {
    // Row 0 is the intercept, left at zero. Row 1 belongs to the binary covariate, which is 1 for
    // even documents and moves their first eta component up by one and their third down by one.
    Matrix gamma(2, 3, 0.0);
    gamma(1, 0) = 1.0;
    gamma(1, 2) = -1.0;
    PlantedCorpus p = planted_corpus(4, 40, 120, 30, identity_sigma(3), gamma, 99);
    // Cleared after sampling, so the other documents keep their draws and the design keeps 120
    // rows. Tests reach this document by index 5, so the two must change together.
    p.docs[5].clear();  // one document without words
    return p;
  }();
  return c;
}

// Seeds a new generator on each call, so equal options and seed start from the same random state
// whatever ran before.
CtmFitResult fit(CtmBatchOptions o, Progress& progress, std::uint64_t seed = 13) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return fit_ctm_batch(small_corpus().docs, o, rng, progress);
}

CtmBatchOptions base_options(std::uint64_t iters = 5) {
  CtmBatchOptions o;
  o.num_topics = 4;
  o.num_words = 40;
  o.iters = iters;
  // With a zero tolerance the runs here go through all their iterations, which tests that count
  // reports or compare iteration by iteration rely on.
  o.em_tol = 0.0;
  return o;
}

CtmBatchOptions content_options(std::uint64_t iters) {
  CtmBatchOptions o = base_options(iters);
  ContentGroups g;
  // Documents take groups 0, 1, 2, 3 in turn, 30 in each. The four groups must equal the 2 x 2
  // base and time cells set below, or the fit refuses the options.
  for (std::size_t d = 0; d < small_corpus().docs.size(); ++d) g.group_of_doc.push_back(d % 4);
  g.num_groups = 4;
  o.content = g;
  o.content_time = {true, 2, 2, 1.5};
  o.content_prior_var = 0.5;
  return o;
}

}  // namespace

TEST(CtmBatch, ZeroIterationsKeepTheStart) {
  NoProgress none;
  const CtmFitResult r = fit(base_options(0), none);
  EXPECT_TRUE(r.bound_history.empty());
  EXPECT_TRUE(std::isnan(r.last_bound));
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_FALSE(r.converged);
  // No E-step has run, so the posterior means are still zero, Sigma is the identity and the bound
  // is NaN.
  EXPECT_EQ(r.eta_mean, Matrix(120, 3, 0.0));
  EXPECT_EQ(r.sigma, identity_sigma(3));
  EXPECT_EQ(r.topic_word, r.topic_word_estep);
  EXPECT_EQ(r.initialization, "spectral");

  CtmBatchOptions o = base_options(0);
  o.beta_init = Matrix(4, 40, 2.0);  // used exactly as given, unnormalised
  EXPECT_EQ(fit(o, none).topic_word, *o.beta_init);
  EXPECT_EQ(fit(o, none).initialization, "provided");
  o.beta_init.reset();
  o.init_spectral = false;
  const CtmFitResult random = fit(o, none);
  EXPECT_EQ(random.initialization, "random");
  for (std::size_t t = 0; t < 4; ++t) {
    double s = 0;
    for (double x : random.topic_word.row(t)) s += x;
    EXPECT_NEAR(s, 1.0, 1e-12);
  }

  // With content groups the topic rows are the average of the composed initial group rows.
  const CtmFitResult c = fit(content_options(0), none);
  ASSERT_TRUE(c.topic_word_by_group && c.content_kappa && !c.doc_groups.empty());
  EXPECT_EQ(c.num_groups, 4u);
  // The average gives each of the four groups the same weight; one cell, topic 1 and word 3, is
  // checked.
  EXPECT_NEAR(c.topic_word(1, 3),
              ((*c.topic_word_by_group)(0, 1, 3) + (*c.topic_word_by_group)(1, 1, 3) +
               (*c.topic_word_by_group)(2, 1, 3) + (*c.topic_word_by_group)(3, 1, 3)) / 4,
              1e-15);
}

TEST(CtmBatch, ReportsConvergenceTwiceAndStopsOnThrow) {
  Recorder all;
  const CtmFitResult full = fit(base_options(6), all);
  ASSERT_EQ(all.reports.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(all.reports[i].iteration, i + 1);
    EXPECT_EQ(all.reports[i].total, 6u);
    EXPECT_EQ(all.reports[i].ll, full.bound_history[i]);
  }
  // A lower limit, since the engine may poll more than once in an iteration.
  EXPECT_GE(all.polls, 6);
  EXPECT_FALSE(full.converged);

  // A tolerance that the third iteration meets: reported as (3, iters) and again as (3, 3).
  CtmBatchOptions o = base_options(50);
  // This must follow the engine's own convergence measure, the change in the bound relative to its
  // previous value. The history of the six-iteration run can be reused because the tolerance
  // decides only when to stop.
  const double rel = std::fabs(full.bound_history[2] - full.bound_history[1]) / (std::fabs(full.bound_history[1]) + 1e-12);
  const double rel2 = std::fabs(full.bound_history[1] - full.bound_history[0]) / (std::fabs(full.bound_history[0]) + 1e-12);
  ASSERT_LT(rel, rel2);
  // Halfway between the two changes, so iteration 2 misses the tolerance and iteration 3 meets it.
  // With changes of 0.04 and 0.01, for example, it would be 0.025.
  o.em_tol = (rel + rel2) / 2;
  Recorder conv;
  const CtmFitResult c = fit(o, conv);
  EXPECT_TRUE(c.converged);
  EXPECT_EQ(c.iterations, 3u);
  ASSERT_EQ(conv.reports.size(), 4u);
  EXPECT_EQ(conv.reports[2].iteration, 3u);
  EXPECT_EQ(conv.reports[2].total, 50u);
  EXPECT_EQ(conv.reports[3].iteration, 3u);
  EXPECT_EQ(conv.reports[3].total, 3u);
  // No M-step after the converged E-step: the E-step parameters are the final ones.
  EXPECT_EQ(c.sigma, c.sigma_estep);
  EXPECT_EQ(c.topic_word, c.topic_word_estep);

  // This recorder throws at its fourth report. The exception must leave the fit unchanged in type,
  // and no further report may follow.
  Recorder stop(4);
  EXPECT_THROW(fit(base_options(6), stop), test_support::StopRequest);
  EXPECT_EQ(stop.reports.size(), 4u);
}

TEST(CtmBatch, SameResultsForEveryTeamSize) {
  // Together the three setups cover the plain model, the diagonal form with content, prevalence
  // and dropped covariances, and the L1 penalties on content and gamma.
  std::vector<CtmBatchOptions> configs;
  configs.push_back(base_options(4));
  CtmBatchOptions stm = content_options(3);
  stm.prevalence = small_corpus().design;
  stm.diagonal = true;
  stm.keep_eta_cov = false;
  configs.push_back(stm);
  CtmBatchOptions sparse = content_options(3);
  sparse.content_l1 = 2.0;
  sparse.prevalence = small_corpus().design;
  sparse.gamma_prior = {GammaPriorKind::L1, 0.5};
  configs.push_back(sparse);
  for (CtmBatchOptions o : configs) {
    NoProgress none;
    o.num_threads = 1;
    const CtmFitResult one = fit(o, none);
    for (int threads : {2, 8}) {
      o.num_threads = threads;
      SCOPED_TRACE(threads);
      // Equality is exact. Floating-point sums depend on their order, so work shared between
      // threads has to be combined in an order that does not depend on their number.
      expect_same(one, fit(o, none));
    }
  }
}

TEST(CtmBatch, EmptyDocumentTakesItsPrior) {
  NoProgress none;
  const CtmFitResult one = fit(base_options(1), none);
  // The same seed makes the first iteration of this run identical to the run above, so `one` shows
  // the parameters that its second E-step starts from.
  const CtmFitResult two = fit(base_options(2), none);
  ASSERT_TRUE(one.eta_cov && two.eta_cov);
  // Iteration 2's E-step ran with iteration 1's mu and Sigma.
  EXPECT_EQ(two.sigma_estep, one.sigma);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(two.eta_mean(5, j), one.mu[j]);
  // Document 5 starts at entry 5 * 9 = 45 of the flat array. Sigma is in double precision and the
  // covariances in float, hence the cast before the exact comparison.
  for (std::size_t e = 0; e < 9; ++e) EXPECT_EQ(two.eta_cov->data[5 * 9 + e], static_cast<float>(one.sigma[e]));
  // It adds nothing to the bound: dropping it leaves the first bound as it is (its prior is
  // Sigma = I at mu = 0 both ways), and it does not drag Sigma down.
  EXPECT_EQ(one.eta_mean(5, 0), 0.0);
  EXPECT_EQ(one.eta_cov->data[5 * 9], 1.0f);
  EXPECT_EQ(one.eta_cov->data[5 * 9 + 1], 0.0f);
}

TEST(CtmBatch, DroppedCovariancesAreRecomputedExactly) {
  for (bool content : {false, true}) {
    SCOPED_TRACE(content);
    CtmBatchOptions o = content ? content_options(3) : base_options(3);
    NoProgress none;
    const CtmFitResult kept = fit(o, none);
    ASSERT_TRUE(kept.eta_cov);
    o.keep_eta_cov = false;
    const CtmFitResult dropped = fit(o, none);
    EXPECT_FALSE(dropped.eta_cov);
    EXPECT_EQ(kept.eta_mean, dropped.eta_mean);
    EXPECT_EQ(kept.topic_word_by_group_estep.has_value(), false);
    // The group rows of the E-step are held only when they are needed later: covariances dropped
    // and content groups present.
    EXPECT_EQ(dropped.topic_word_by_group_estep.has_value(), content);
    std::vector<SparseDoc> docs;
    for (const auto& d : small_corpus().docs) docs.push_back(sparse_doc_from_tokens(d));
    // Uses the parameters of the last E-step, since the M-step after it has already changed the
    // final ones. Three threads must give the same floats as the fit.
    std::vector<float> again = recompute_eta_cov_parallel(dropped, docs, quiet, 3);
    // The empty document is the one exception: its posterior is the prior, not a Laplace step.
    for (std::size_t e = 0; e < 9; ++e) again[5 * 9 + e] = kept.eta_cov->data[5 * 9 + e];
    EXPECT_EQ(again, kept.eta_cov->data);
  }
}

TEST(CtmBatch, ShrinkageDiagonalFormAndGroups) {
  NoProgress none;
  CtmBatchOptions o = base_options(2);
  // Full shrinkage clears the off-diagonal entries of Sigma, and the diagonal form those of each
  // document's covariance; the loop checks both.
  o.sigma_shrink = 1.0;
  o.diagonal = true;
  const CtmFitResult r = fit(o, none);
  ASSERT_TRUE(r.eta_cov);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (i != j) {
        EXPECT_EQ(r.sigma[i * 3 + j], 0.0);
        for (std::size_t d = 0; d < 120; ++d) EXPECT_EQ(r.eta_cov->data[d * 9 + i * 3 + j], 0.0f);
      }
  // One content group: every document reads the same rows, and topic_word is those rows.
  CtmBatchOptions one = base_options(2);
  // The average over a single group is that group's rows, so the comparison needs no tolerance.
  one.content = ContentGroups{std::vector<std::uint64_t>(120, 0), 1};
  const CtmFitResult g = fit(one, none);
  for (std::size_t t = 0; t < 4; ++t)
    for (std::size_t v = 0; v < 40; ++v) EXPECT_EQ(g.topic_word(t, v), (*g.topic_word_by_group)(0, t, v));
  // The prevalence design gives gamma and leaves mu at zero.
  CtmBatchOptions p = base_options(2);
  p.prevalence = small_corpus().design;
  const CtmFitResult s = fit(p, none);
  ASSERT_TRUE(s.gamma);
  // One row per design column: the intercept and the binary covariate.
  EXPECT_EQ(s.gamma->rows, 2u);
  EXPECT_EQ(s.mu, std::vector<double>(3, 0.0));
}

TEST(CtmBatch, ContentInvariantsAreInternalErrors) {
  NoProgress none;
  auto message = [&](const CtmBatchOptions& o) -> std::string {
    try {
      fit(o, none);
    } catch (const InternalError& e) {
      return e.what();
    }
    return "<none>";
  };
  CtmBatchOptions o = content_options(1);
  o.content_prior_var = 0.0;
  EXPECT_EQ(message(o), "content_prior_var must be finite and > 0; got 0");
  o = content_options(1);
  // Two base groups times three times makes 6, but there are 4 groups.
  o.content_time.num_times = 3;
  EXPECT_EQ(message(o), "content_time_rw: num_base*num_times must equal the saturated num_groups");
  o = content_options(1);
  o.content_time.content_smooth = -1.0;
  EXPECT_EQ(message(o), "content_smooth must be finite and >= 0; got -1");
  // The base options have no content groups, so the time option has nothing to act on.
  o = base_options(1);
  o.content_time.enabled = true;
  EXPECT_EQ(message(o), "content_time_rw requires a content covariate");
}

}  // namespace ctm_fit_batch_test
