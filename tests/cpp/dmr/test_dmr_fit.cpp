// The DMR drivers and their sweep: the per-document kernel against LDA's, parallel batches,
// the schedule of refits, draws, reports and trace, planted recovery of topics and effects,
// the three samplers, transform, and the validation of loaded states.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/dmr/covariate_prior.hpp"
#include "models/dmr/dmr_fit.hpp"
#include "models/dmr/sweep_dmr.hpp"
#include "models/gibbs/init.hpp"

namespace merova::dmr_fit_test {
namespace {

using testing::expect_consistent;
using testing::expect_recovers_planted;
using testing::planted_corpus;

// Documents drawn from DMR's generative process: K planted topics over blocks of words (as in
// the LDA fixture), and theta_d ~ Dirichlet(exp(lambda x_d)) with x_d = (1, one-hot group of
// three (two columns, the first group the reference), one uniform covariate in [-1, 1]).
struct Planted {
  Corpus corpus;
  Matrix covariates;  // D x 3, no intercept
  Matrix lambda;      // K x 4
};

// Each document gets `len` tokens. Its prior row comes from the planted lambda and its own
// covariates, so topics and effects can both be recovered. The same seed gives the same corpus.
Planted planted_dmr(std::size_t docs, std::size_t len, std::uint64_t seed = 11) {
  const std::size_t k = 3, block = 10, v = k * block;
  Planted p;
  p.lambda = Matrix(k, 4);
  // The first group raises topic 0 only when group == 1, group 2 raises topic 1, and the
  // continuous covariate moves topic 2. A document of group 1 with covariate 0 has weights exp(1)
  // = 2.72, exp(-1) = 0.37 and exp(-0.5) = 0.61.
  p.lambda.data = {-1.0, 2.0, 0.0, 0.0,   //
                   -1.0, 0.0, 2.0, 0.0,   //
                   -0.5, 0.0, 0.0, 1.5};
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  // Zero documents are requested: the fixture supplies the vocabulary, and the loop below adds the
  // documents.
  p.corpus = planted_corpus(k, block, 0, 0);
  p.covariates = Matrix(docs, 3);
  std::vector<double> theta(k);
  for (std::size_t d = 0; d < docs; ++d) {
    const std::uint64_t group = uniform_below(rng, 3);
    const double x[4] = {1.0, group == 1 ? 1.0 : 0.0, group == 2 ? 1.0 : 0.0, uniform01(rng) * 2.0 - 1.0};
    // The intercept x[0] is left out because the fit adds its own column; covariate column j
    // therefore matches lambda column j + 1.
    for (int j = 0; j < 3; ++j) p.covariates(d, j) = x[j + 1];
    double sum = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
      double eta = 0.0;
      for (int j = 0; j < 4; ++j) eta += p.lambda(t, j) * x[j];
      // The same unnormalised gamma draw as for a Dirichlet: the 1e-300 keeps the sum positive if
      // a draw underflows, and the token loop scales its uniform number by the sum.
      sum += (theta[t] = sample_gamma(std::exp(eta), rng) + 1e-300);
    }
    std::vector<std::uint32_t> doc;
    for (std::size_t i = 0; i < len; ++i) {
      double u = uniform01(rng) * sum;
      std::size_t t = 0;
      while (t + 1 < k && (u -= theta[t]) > 0) ++t;
      // With probability 0.95 the word comes from the topic's own ten words, otherwise from the
      // whole vocabulary. Topic 1 owns words 10 to 19. As the second draw can also land there, a
      // token falls in its topic's block with probability 0.95 + 0.05 / 3, about 0.967.
      doc.push_back(static_cast<std::uint32_t>(uniform01(rng) < 0.95 ? t * block + uniform_below(rng, block)
                                                                      : uniform_below(rng, v)));
    }
    // Documents, names and labels are parallel lists, so each document adds one entry to all
    // three.
    p.corpus.docs.push_back(std::move(doc));
    p.corpus.doc_names.push_back("doc_" + std::to_string(d));
    p.corpus.doc_labels.emplace_back();
  }
  return p;
}

// Small schedule shared by the tests: refits begin only after sweep 20, so a run needs more than
// 20 sweeps before lambda can move. Tests override single fields on the returned copy.
DmrSettings settings(DmrSampler sampler = DmrSampler::Sparse) {
  DmrSettings s;
  s.num_topics = 3;
  s.burn_in = 20;
  s.optimize_interval = 10;
  s.seed = 5;
  s.sampler = sampler;
  return s;
}

// The three draws taken two sweeps apart add 3 * 2 = 6 sweeps after the `iters` of the main loop
// for the samplers that draw.
DmrFitOptions options(std::uint64_t iters, std::uint64_t threads = 1) {
  DmrFitOptions o;
  o.iters = iters;
  o.num_samples = 3;
  o.sample_interval = 2;
  o.num_threads = threads;
  return o;
}

// Records the sweep of each report and counts polls, and can abort a fit from inside poll(). Each
// report must carry exactly one metric, "ll"; its value is a callable, so reading it here also
// runs the computation behind it.
struct Recorder : Progress {
  std::vector<std::uint64_t> reports;
  std::uint64_t polls = 0;
  std::uint64_t stop_at_poll = 0;  // 0 = never
  void report(std::uint64_t i, std::uint64_t, std::initializer_list<Metric> m) override {
    reports.push_back(i);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_STREQ(m.begin()->name, "ll");
    EXPECT_TRUE(std::isfinite(m.begin()->value()));
  }
  void poll() override {
    // The counter is incremented before the comparison, so the first poll is number 1 and a limit
    // of 0 is not matched.
    if (++polls == stop_at_poll) throw std::runtime_error("stop");
  }
};

// When each document's prior row equals the shared alpha, the per-document kernel must make the
// same choices as LDA's, token by token, and not merely agree in distribution.
TEST(DmrSweep, EqualPriorRowsReproduceTheLdaKernel) {
  const Corpus c = planted_corpus(4, 6, 30, 20);
  TopicModel a = new_topic_model(4, c.num_words(), 2.0, 0.05);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
  init_topic_model_random(a, c.docs, rng);
  TopicModel b = a;
  Matrix priors(c.docs.size(), 4);
  for (std::size_t d = 0; d < priors.rows; ++d)
    for (std::size_t t = 0; t < 4; ++t) priors(d, t) = a.alpha[t];
  // Both kernels start from equal models and equal copies of the generator, so any difference
  // comes from the kernels.
  auto ra = rng, rb = rng;
  SparseScratch sa, sb;
  for (int s = 0; s < 3; ++s) {
    sample_docs_sparse(a.word_topics, a.topic_totals, a.assignments, c.docs, sparse_priors(a), ra, sa);
    sample_docs_sparse_dmr(b.word_topics, b.topic_totals, b.assignments, c.docs, priors, 0, sparse_priors(b), rb, sb);
  }
  EXPECT_EQ(a, b);
  // Equal next outputs show that both kernels consumed the same amount of randomness; equal counts
  // alone would not show that.
  EXPECT_EQ(ra.next_u64(), rb.next_u64());
}

TEST(DmrSweep, ParallelBatchesKeepTheCountsConsistentAndRepeat) {
  Planted p = planted_dmr(7, 15);
  Matrix priors(7, 3, 0.3);
  for (std::size_t d = 0; d < 7; ++d) priors(d, d % 3) = 2.0;
  // Seven documents do not divide evenly into 2 or 5 blocks, and 12 threads exceed the number of
  // documents.
  for (std::uint64_t threads : {2u, 5u, 12u}) {
    TopicModel m = new_topic_model(3, p.corpus.num_words(), 3.0, 0.01);
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(2);
    init_topic_model_random(m, p.corpus.docs, rng);
    TopicModel again = m;
    BatchContext ctx, ctx2;
    ctx.num_threads = ctx2.num_threads = threads;
    for (std::uint64_t s = 1; s <= 4; ++s) {
      // Each sweep has its own seed, derived from 9 and the sweep number. Both runs use the same
      // seeds with separate contexts, so equal models mean that thread timing has no influence.
      sweep_batch_dmr(ctx, m, p.corpus.docs, priors, batch_seed(9, s));
      sweep_batch_dmr(ctx2, again, p.corpus.docs, priors, batch_seed(9, s));
    }
    expect_consistent(m, p.corpus.docs);
    EXPECT_EQ(m, again);
    // One result per block and no more blocks than documents: 2, 5 and 7 for the three thread
    // counts.
    EXPECT_EQ(ctx.results.size(), std::min<std::size_t>(threads, 7));
  }
}

TEST(DmrFit, RecoversPlantedTopicsAndEffects) {
  Planted p = planted_dmr(450, 40);
  for (std::uint64_t threads : {1u, 3u}) {
    NoProgress none;
    DmrSettings st = settings();
    st.burn_in = 50;
    st.optimize_interval = 25;
    // Standard errors exist only when the refit converges, and the test requires them below, so
    // the refits get up to 50 iterations.
    st.lbfgs_iters = 50;
    const DmrState s = fit_dmr(p.corpus, st, options(150, threads), p.covariates, std::nullopt, std::nullopt, none);
    ASSERT_TRUE(s.topic_word && s.feature_effects);
    // topic_word is K x V; the fixture checks V x K.
    Matrix phi(p.corpus.num_words(), 3);
    // Topic t, word w sits at t * V + w in the fitted matrix; this loop transposes it.
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t w = 0; w < phi.rows; ++w) phi(w, t) = s.topic_word->data[t * phi.rows + w];
    expect_recovers_planted(phi, 3, 10, 0.85);
    // Match each fitted topic to its planted block and compare the slopes.
    for (std::size_t t = 0; t < 3; ++t) {
      // Fitted topics come in arbitrary order, so each is assigned to the block of ten words that
      // holds most of its probability before its slopes are compared.
      std::size_t block = 0;
      double best = 0.0;
      for (std::size_t j = 0; j < 3; ++j) {
        double mass = 0.0;
        for (std::size_t w = j * 10; w < (j + 1) * 10; ++w) mass += phi(w, t);
        if (mass > best) best = mass, block = j;
      }
      // Starts at 1 to leave out the intercept. Both matrices have the intercept in column 0, so
      // the same f names the same covariate in each.
      for (std::size_t f = 1; f < 4; ++f)
        EXPECT_NEAR(s.feature_effects->data[t * 4 + f], p.lambda(block, f), 0.45)
            << "threads " << threads << " topic " << t << " column " << f;
    }
    ASSERT_TRUE(s.feature_effect_se.has_value());
    for (double se : s.feature_effect_se->data) EXPECT_TRUE(se > 0.0 && se < 1.0);
    // No names are passed in, so the fit generates them: the intercept first, then one numbered
    // name per covariate column.
    EXPECT_EQ(s.feature_names, (std::vector<std::string>{"intercept", "feature_0", "feature_1", "feature_2"}));
  }
}

// Compares whole states, so a repeat must match in estimates, draws and trace alike.
TEST(DmrFit, SameSeedAndThreadsRepeatOtherThreadsDiffer) {
  Planted p = planted_dmr(40, 20);
  NoProgress none;
  auto run = [&](DmrSampler sampler, std::uint64_t threads) {
    return fit_dmr(p.corpus, settings(sampler), options(40, threads), p.covariates, std::nullopt, std::nullopt, none);
  };
  for (DmrSampler sampler : {DmrSampler::Sparse, DmrSampler::Warp, DmrSampler::Cvb0}) {
    const DmrState a = run(sampler, 1);
    EXPECT_EQ(a, run(sampler, 1));
    const DmrState b = run(sampler, 3);
    // This line checks repeatability at three threads. The next expectation compares two booleans:
    // one and three threads must give different states for the sparse sampler and identical ones
    // for Warp and CVB0.
    EXPECT_EQ(b, run(sampler, 3));
    // Only the sparse sampler sweeps in blocks.
    EXPECT_EQ(sampler != DmrSampler::Sparse, a == b);
    for (std::size_t t = 0; t < 3; ++t) {
      double sum = 0.0;
      for (std::size_t w = 0; w < a.topic_word->cols; ++w) sum += a.topic_word->data[t * a.topic_word->cols + w];
      EXPECT_NEAR(sum, 1.0, 1e-9);
    }
    for (std::size_t d = 0; d < a.doc_topic->rows; ++d) {
      double sum = 0.0;
      for (std::size_t t = 0; t < 3; ++t) sum += a.doc_topic->data[d * 3 + t];
      EXPECT_NEAR(sum, 1.0, 1e-9);
    }
    // With these settings only the sparse sampler records a trace, and CVB0 alone has no theta
    // draws.
    EXPECT_EQ(sampler == DmrSampler::Sparse, !a.fit_history.empty());
    EXPECT_EQ(sampler != DmrSampler::Cvb0, a.theta_draws.has_value());
  }
}

// Runs the same schedule checks on all three samplers. Whether a refit took place is read from
// lambda, and whether it converged from the presence of standard errors.
TEST(DmrFit, ScheduleOfRefitsReportsAndStandardErrors) {
  Planted p = planted_dmr(30, 20);
  // The weights before any refit: log(0.1) for the intercept and 0 for each slope. The comparison
  // below is exact because without a refit these numbers are never recomputed.
  const std::vector<double> start{std::log(0.1), 0.0, 0.0, 0.0};
  auto lambda_is_start = [&](const DmrState& s) {
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t f = 0; f < 4; ++f)
        if (s.feature_effects->data[t * 4 + f] != start[f]) return false;
    return true;
  };
  for (DmrSampler sampler : {DmrSampler::Sparse, DmrSampler::Warp, DmrSampler::Cvb0}) {
    // No sweep: no refit, no trace, no SEs; the estimates still exist.
    NoProgress none;
    DmrState s = fit_dmr(p.corpus, settings(sampler), options(0), p.covariates, std::nullopt, std::nullopt, none);
    EXPECT_TRUE(lambda_is_start(s));
    EXPECT_FALSE(s.feature_effect_se);
    EXPECT_TRUE(s.fit_history.empty());
    // burn_in at iters: no refit (none at sweep burn_in itself).
    DmrSettings st = settings(sampler);
    // Burn-in covers all 30 sweeps, so the main loop ends before a refit is due.
    st.burn_in = 30;
    s = fit_dmr(p.corpus, st, options(30), p.covariates, std::nullopt, std::nullopt, none);
    EXPECT_TRUE(lambda_is_start(s));
    EXPECT_FALSE(s.feature_effect_se);
    // A refit capped at one L-BFGS iteration moves lambda but never converges: no SEs.
    st = settings(sampler);
    st.lbfgs_iters = 1;
    s = fit_dmr(p.corpus, st, options(40), p.covariates, std::nullopt, std::nullopt, none);
    EXPECT_FALSE(lambda_is_start(s));
    EXPECT_FALSE(s.feature_effect_se);
    // Converged refits give SEs, unless the caller skips them.
    s = fit_dmr(p.corpus, settings(sampler), options(40), p.covariates, std::nullopt, std::nullopt, none);
    EXPECT_TRUE(s.feature_effect_se);
    DmrFitOptions o = options(40);
    // Same fit as the converged one above; only the flag differs, so the missing standard errors
    // are due to it.
    o.standard_errors = false;
    EXPECT_FALSE(fit_dmr(p.corpus, settings(sampler), o, p.covariates, std::nullopt, std::nullopt, none).feature_effect_se);

    // Reports every progress_interval sweeps and after the last; a poll every sweep, CVB0 included.
    Recorder r;
    // 23 is not a multiple of 10, so the final report at 23 is separate from the regular ones at
    // 10 and 20.
    o = options(23);
    o.progress_interval = 10;
    fit_dmr(p.corpus, settings(sampler), o, p.covariates, std::nullopt, std::nullopt, r);
    if (sampler == DmrSampler::Cvb0)
      EXPECT_TRUE(r.reports.empty());
    else
      EXPECT_EQ(r.reports, (std::vector<std::uint64_t>{10, 20, 23}));
    // Sparse and Warp poll 23 times in the main loop and 6 more while taking three draws two
    // sweeps apart, 29 in all. CVB0 takes no draws and stays at 23.
    EXPECT_EQ(r.polls, sampler == DmrSampler::Cvb0 ? 23u : 23u + 3 * 2);
    Recorder stopper;
    // An exception thrown by poll() must leave fit_dmr unchanged in type, which is how a caller
    // can cancel a fit.
    stopper.stop_at_poll = 5;
    EXPECT_THROW(fit_dmr(p.corpus, settings(sampler), o, p.covariates, std::nullopt, std::nullopt, stopper),
                 std::runtime_error);
  }
}

TEST(DmrFit, EarlyStopAndTheSamplingPhaseSeeds) {
  Planted p = planted_dmr(30, 20);
  NoProgress none;
  DmrFitOptions o = options(200, 2);
  // Trace points fall at sweeps 5 and 10. The first has no predecessor to compare with, so the
  // loop can stop at 10 at the earliest, well before 200.
  o.check_every = 5;
  o.convergence_tol = 0.5;  // the second trace point stops the loop
  const DmrState s = fit_dmr(p.corpus, settings(), o, p.covariates, std::nullopt, std::nullopt, none);
  EXPECT_TRUE(s.converged);
  ASSERT_EQ(s.fit_history.size(), 2u);
  EXPECT_EQ(s.fit_history[1].first, 10u);
  o.convergence_tol = 0.0;
  // An interval of 0 turns the trace off, so there is nothing to test for convergence and the
  // history stays empty.
  o.check_every = 0;
  const DmrState t = fit_dmr(p.corpus, settings(), o, p.covariates, std::nullopt, std::nullopt, none);
  EXPECT_FALSE(t.converged);
  EXPECT_TRUE(t.fit_history.empty());
}

TEST(DmrTransform, PriorRowsAndPerDocumentSeeds) {
  Planted p = planted_dmr(60, 20);
  NoProgress none;
  const DmrState s = fit_dmr(p.corpus, settings(), options(40), p.covariates, std::nullopt, std::nullopt, none);
  // Three cases: no tokens at all, words mostly from one block, and words from the last block
  // only.
  std::vector<std::vector<std::uint32_t>> docs{{}, {0, 1, 2, 11}, {25, 26, 27}};
  FoldInOptions o;
  o.seed = 3;
  const Matrix base = dmr_transform(s, docs, nullptr, o, none);
  // An empty document is the baseline prior normalised.
  Matrix lambda(3, 4);
  lambda.data = s.feature_effects->data;
  // A null covariate matrix asks for the baseline row; one row is enough because it is the same
  // for each document without covariates.
  const Matrix alpha = dmr_transform_alpha(lambda, nullptr, 1, s.settings.alpha_epsilon);
  const double total = alpha(0, 0) + alpha(0, 1) + alpha(0, 2);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_DOUBLE_EQ(base(0, t), alpha(0, t) / total);
  // A document's row does not depend on documents appended after it.
  docs.push_back({5, 6});
  const Matrix more = dmr_transform(s, docs, nullptr, o, none);
  // The first 9 values are the three original documents times three topics. Exact equality holds
  // only if each document's random stream is independent of how many documents there are.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(more.data[i], base.data[i]);
  // Covariates change the prior rows; each row sums to 1.
  Matrix x(4, 3);
  // Only the first covariate is set, so each document is treated as a member of group 1. The
  // matrix has three columns because the intercept is not passed in.
  for (std::size_t d = 0; d < 4; ++d) x(d, 0) = 1.0;
  const Matrix with = dmr_transform(s, docs, &x, o, none);
  EXPECT_NE(with.data, more.data);
  for (std::size_t d = 0; d < 4; ++d) EXPECT_NEAR(with(d, 0) + with(d, 1) + with(d, 2), 1.0, 1e-12);
}

// Starts from one valid fitted state and damages one thing at a time; the check happens while
// decoding, so encoding has to accept the damaged state.
TEST(DmrState, ValidationRefusesInconsistentFittedStates) {
  Planted p = planted_dmr(10, 10);
  NoProgress none;
  const DmrState good = fit_dmr(p.corpus, settings(), options(5), p.covariates, std::nullopt, std::nullopt, none);
  auto decode = [](const DmrState& s) { decode_body<DmrState>(encode_body(s)); };
  EXPECT_NO_THROW(decode(good));
  auto broken = [&](auto&& change) {
    // A fresh copy for each call keeps the changes from adding up, so each refusal is caused by
    // one change alone.
    DmrState s = good;
    change(s);
    EXPECT_THROW(decode(s), DecodeError);
  };
  broken([](DmrState& s) { s.corpus.reset(); });
  broken([](DmrState& s) { s.topic_word.reset(); });
  broken([](DmrState& s) { s.feature_effects.reset(); });
  broken([](DmrState& s) { s.doc_topic->rows += 1; });
  broken([](DmrState& s) { s.topic_word->data.pop_back(); });
  // Zero columns with no data agree with each other, so a size check on its own would accept this
  // matrix.
  broken([](DmrState& s) { s.feature_effects->cols = 0; s.feature_effects->data.clear(); });
  broken([](DmrState& s) { s.feature_names.pop_back(); });
  // The document-topic matrix is 10 x 3 and valid in itself, but standard errors must have the 3 x
  // 4 shape of the effects.
  broken([](DmrState& s) { s.feature_effect_se = s.doc_topic; });
  broken([](DmrState& s) { s.theta_draws->d2 = 2; });
  broken([](DmrState& s) { s.topic_names.push_back("extra"); });
  broken([](DmrState& s) { s.settings.prior_variance = 0.0; });
  broken([](DmrState& s) { s.settings.alpha_epsilon = -1.0; });
  broken([](DmrState& s) { s.settings.num_topics = 0; });
  // An unfitted state needs only valid settings.
  DmrState unfitted = good;
  // Clearing the flag is what makes the missing corpus acceptable: the same reset is refused above
  // while `fitted` is true.
  unfitted.fitted = false;
  unfitted.corpus.reset();
  EXPECT_NO_THROW(decode(unfitted));
}

}  // namespace
}  // namespace merova::dmr_fit_test
