// The KeyATM fit measures and the base, CVB0 and covariate loops: the log-likelihood against a
// direct evaluation, theta-draw thinning, the trace schedule, progress reports and polls, early
// stopping, reproducibility, CVB0 count sums, the covariate schedule, the raw-scale conversion
// of the coefficients and their standard errors, and the summary estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "keyatm/keyatm_fixtures.hpp"
#include "models/keyatm/keyatm_covariate.hpp"
#include "models/keyatm/keyatm_cvb0.hpp"
#include "models/keyatm/keyatm_estimates.hpp"
#include "models/keyatm/keyatm_fit.hpp"
#include "models/keyatm/keyatm_measures.hpp"
#include "support/progress.hpp"

namespace keyatm_fit_test {

using namespace merova;
using namespace merova::keyatm_test;

namespace {

// Records every report; counts polls.
class Recorder final : public Progress {
 public:
  struct Report {
    std::uint64_t iteration, total;
    std::vector<std::string> names;
  };
  void report(std::uint64_t iteration, std::uint64_t total, std::initializer_list<Metric> metrics) override {
    Report r{iteration, total, {}};
    // Copies the names, because the metric list lasts only for the duration of the call.
    for (const Metric& m : metrics) r.names.push_back(m.name);
    reports.push_back(r);
  }
  void poll() override { ++polls; }
  std::vector<Report> reports;
  std::uint64_t polls = 0;
};

// Topic 0 lists three words and topic 1 two, five keyword cells in all; topics 2 and 3 are
// regular. Tests below rely on these sizes.
const Keywords kKeywords = {{0, 1, 2}, {3, 4}, {}, {}};

// Weighting by inverse frequency makes the counts sums of token weights instead of whole numbers,
// so a mix-up of tokens and weights would show. Eight of the 40 documents are empty.
KeyAtmFitOptions small_run(std::uint64_t iters, std::uint64_t seed = 13) {
  KeyAtmFitOptions o = base_options(random_docs(40, 12, 3), 12, kKeywords, iters, seed);
  o.weighting = KeyAtmWeighting::InverseFrequency;
  return o;
}

// The weight of the whole corpus, which the topic totals must add up to however the tokens are
// spread over topics and switches.
double total_weight(const KeyAtmSampler& s, const Docs& docs) {
  double w = 0.0;
  for (const auto& d : docs)
    for (std::uint32_t v : d) w += s.token_weights[v];
  return w;
}

TEST(KeyAtmMeasures, LogLikelihoodMatchesADirectEvaluation) {
  KeyAtmFitOptions o = small_run(5);
  o.progress_interval = 0;
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm(std::move(o), none).final_sampler;
  const std::size_t K = 4, V = 12;
  auto lg = [](double x) { return std::lgamma(x); };
  double want = 0.0;
  // Words with switch 0: one Dirichlet-multinomial term per topic over all V words, with prior
  // `beta`.
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t v = 0; v < V; ++v) want += lg(s.topic_word_count(k, v) + s.beta) - lg(s.beta);
    want += lg(V * s.beta) - lg(s.topic_totals[k] + V * s.beta);
  }
  // Only topics 0 and 1 have keywords. Each adds a Dirichlet-multinomial over its own L words and,
  // in the last term, the Beta-binomial of its switches, with m the switch-1 weight and n the
  // switch-0 weight.
  for (std::size_t k = 0; k < 2; ++k) {
    const double L = static_cast<double>(s.keyword_list_sizes[k]), m = s.keyword_totals[k], n = s.topic_totals[k];
    for (double x : s.keyword_row(k)) want += lg(x + s.beta_keyword) - lg(s.beta_keyword);
    want += lg(L * s.beta_keyword) - lg(L * s.beta_keyword + m);
    want += lg(s.gamma1 + s.gamma2) - lg(s.gamma1) - lg(s.gamma2) + lg(s.gamma1 + m) + lg(s.gamma2 + n) -
            lg(s.gamma1 + s.gamma2 + m + n);
  }
  // Topic mix per document, with alpha as the prior. For an empty document the terms cancel to 0.
  for (std::size_t d = 0; d < s.doc_topic_counts.rows; ++d) {
    double a = 0.0, n = 0.0;
    for (std::size_t k = 0; k < K; ++k) a += (*s.alpha_vector)[k], n += s.doc_topic_counts(d, k);
    want += lg(a) - lg(n + a);
    for (std::size_t k = 0; k < K; ++k)
      want += lg(s.doc_topic_counts(d, k) + (*s.alpha_vector)[k]) - lg((*s.alpha_vector)[k]);
  }
  const double ll = key_atm_log_likelihood(s);
  EXPECT_NEAR(ll, want, 1e-9 * std::fabs(want));
  double n_total = 0.0;
  for (double v : s.doc_topic_counts.data) n_total += v;
  // The divisor is the total token weight, not the number of tokens; the two differ under this
  // weighting.
  EXPECT_EQ(key_atm_perplexity(s, ll), std::exp(-ll / n_total));
  const std::vector<double> rates = key_atm_keyword_rates(s);
  EXPECT_EQ(rates[0], (s.gamma1 + s.keyword_totals[0]) / (s.gamma1 + s.keyword_totals[0] + s.gamma2 + s.topic_totals[0]));
  // A topic without keywords reports exactly 0, not the gamma1 / (gamma1 + gamma2 + n) that the
  // formula above would give.
  EXPECT_EQ(rates[2], 0.0);
  EXPECT_EQ(rates[3], 0.0);
}

TEST(KeyAtmMeasures, ZeroWeightCorpusHasNaNPerplexity) {
  // One word type under information-theory weighting: every weight is 0.
  KeyAtmFitOptions o = base_options({{0, 0, 0}, {0}}, 1, {{}, {}}, 3);
  o.progress_interval = 1;
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm(std::move(o), none).final_sampler;
  ASSERT_EQ(s.log_likelihood_history.size(), 3u);
  // With every count 0 each gamma term cancels, so the likelihood stays finite, while the
  // perplexity has a total weight of 0 to divide by.
  EXPECT_TRUE(std::isfinite(s.log_likelihood_history[0].log_likelihood));
  EXPECT_TRUE(std::isnan(s.log_likelihood_history[0].perplexity));
}

TEST(KeyAtmMeasures, ThetaDrawsAreThinnedAndBounded) {
  Matrix counts(2, 2);
  counts(0, 0) = 7.0;
  const std::vector<double> prior = {1.0, 3.0};
  // Both documents share the one prior row, which sums to 4. The first has weight 7 on topic 0,
  // giving (7 + 1) / (7 + 4) and 3 / 11.
  const ThetaDraw draw = key_atm_theta_draw(counts, key_atm_shared_rows(2, prior.data()));
  ASSERT_EQ(draw.rows, 2u);
  ASSERT_EQ(draw.cols, 2u);
  EXPECT_EQ(draw.values[0], static_cast<float>(8.0 / 11.0));
  EXPECT_EQ(draw.values[1], static_cast<float>(3.0 / 11.0));
  EXPECT_EQ(draw.values[2], static_cast<float>(1.0 / 4.0));  // an empty document: its prior
  EXPECT_EQ(draw.values[3], static_cast<float>(3.0 / 4.0));

  // A fit keeps the newest theta_draw_limit draws, one every theta_draw_interval sweeps: the
  // first one kept of 20 sweeps is the last state of a 12-sweep run.
  NoProgress none;
  auto draws = [&](std::uint64_t iters, std::uint64_t limit, std::uint64_t interval) {
    KeyAtmFitOptions o = small_run(iters);
    o.theta_draw_limit = limit;
    o.theta_draw_interval = interval;
    return fit_key_atm(std::move(o), none).final_sampler.theta_draws;
  };
  // Draws fall after sweeps 4, 8, 12, 16 and 20, and the limit of 3 drops the two oldest.
  const std::vector<ThetaDraw> kept = draws(20, 3, 4);
  ASSERT_EQ(kept.size(), 3u);
  // Equality also shows that the planned number of sweeps does not affect the chain up to sweep
  // 12.
  EXPECT_EQ(kept.front(), draws(12, 1, 4).back());
  // A limit of 0 or an interval of 0 turns the draws off.
  EXPECT_TRUE(draws(20, 0, 1).empty());
  EXPECT_TRUE(draws(20, 5, 0).empty());
}

TEST(KeyAtmBaseLoop, TraceScheduleReportsAndPolls) {
  KeyAtmFitOptions o = small_run(20);
  o.progress_interval = 7;
  o.theta_draw_limit = 2;
  o.theta_draw_interval = 4;
  Recorder rec;
  const KeyAtmSampler s = fit_key_atm(std::move(o), rec).final_sampler;
  ASSERT_EQ(s.log_likelihood_history.size(), 3u);
  // Multiples of 7, then the last sweep, which is recorded although 20 is not a multiple.
  const std::uint64_t at[] = {7, 14, 20};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.log_likelihood_history[i].iteration, at[i]);
    EXPECT_EQ(s.alpha_history[i].iteration, at[i]);
    EXPECT_EQ(s.pi_history[i].iteration, at[i]);
    EXPECT_EQ(rec.reports[i].iteration, at[i]);
    EXPECT_EQ(rec.reports[i].total, 20u);
    EXPECT_EQ(rec.reports[i].names, (std::vector<std::string>{"ll", "perplexity"}));
  }
  // Polling happens on every sweep whatever the progress interval, so an interrupt need not wait
  // for the next report.
  EXPECT_EQ(rec.polls, 20u);
  // The last trace entry is taken after the final alpha update, so it must equal the returned
  // state exactly.
  EXPECT_EQ(s.alpha_history.back().values, *s.alpha_vector);
  EXPECT_EQ(s.pi_history.back().values, key_atm_keyword_rates(s));
  EXPECT_EQ(s.theta_draws.size(), 2u);  // sweeps 16 and 20
  // The last draw is the final state under the final alpha.
  const Matrix theta = key_atm_doc_topic(s);
  for (std::size_t i = 0; i < theta.size(); ++i) EXPECT_EQ(s.theta_draws.back().values[i], static_cast<float>(theta.data[i]));
  EXPECT_FALSE(s.converged);
}

TEST(KeyAtmBaseLoop, StartsFixedAlphaAndIterationsZero) {
  NoProgress none;
  KeyAtmFitOptions o = small_run(0);
  const KeyAtmSampler s0 = fit_key_atm(std::move(o), none).final_sampler;
  // The starting value is 50 / K, here 50 / 4 = 12.5 for each topic.
  EXPECT_EQ(*s0.alpha_vector, std::vector<double>(4, 12.5));
  EXPECT_TRUE(s0.log_likelihood_history.empty() && s0.theta_draws.empty());

  KeyAtmFitOptions f = small_run(12);
  f.estimate_alpha = false;
  f.alpha = 0.3;
  // With estimation off, the given 0.3 fills the whole vector and no alpha history is kept, but
  // the likelihood trace goes on.
  const KeyAtmSampler sf = fit_key_atm(std::move(f), none).final_sampler;
  EXPECT_EQ(*sf.alpha_vector, std::vector<double>(4, 0.3));
  EXPECT_TRUE(sf.alpha_history.empty());
  EXPECT_EQ(sf.log_likelihood_history.size(), 12u);

  KeyAtmFitOptions bad = small_run(2);
  bad.estimate_alpha = false;
  bad.alpha = -1.0;
  try {
    fit_key_atm(std::move(bad), none);
    // Reached only when no exception was thrown; without it an accepted negative alpha would pass
    // unnoticed.
    ADD_FAILURE() << "a negative alpha is refused";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "alpha must be finite and positive when estimate_alpha is false (got -1)");
  }
  // Without keyword topics no keyword-rate history is kept.
  KeyAtmFitOptions plain = base_options(random_docs(20, 8, 1), 8, {{}, {}}, 4);
  EXPECT_TRUE(fit_key_atm(std::move(plain), none).final_sampler.pi_history.empty());
}

TEST(KeyAtmBaseLoop, EarlyStopAndInterrupt) {
  KeyAtmFitOptions o = small_run(30);
  o.progress_interval = 5;
  o.convergence_tol = 10.0;  // any relative change is below it
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm(std::move(o), none).final_sampler;
  EXPECT_TRUE(s.converged);
  // A relative change needs two trace entries, so the earliest possible stop is at the second one,
  // sweep 10 of 30.
  EXPECT_EQ(s.log_likelihood_history.size(), 2u);
  EXPECT_EQ(s.alpha_history.size(), 2u);
  EXPECT_EQ(s.alpha_history.back().values, *s.alpha_vector);

  // Asks for a stop at the fourth poll. The exception must leave the fit unchanged in type, with
  // no further polls after it.
  test_support::PollCounter stop(4);
  EXPECT_THROW(fit_key_atm(small_run(30), stop), test_support::StopRequest);
  EXPECT_EQ(stop.polls, 4u);
}

TEST(KeyAtmBaseLoop, SeedAndThreadsFixTheRun) {
  NoProgress none;
  auto run = [&](std::uint64_t threads, std::uint64_t seed) {
    KeyAtmFitOptions o = small_run(15, seed);
    o.num_threads = threads;
    o.theta_draw_limit = 3;
    o.theta_draw_interval = 2;
    return fit_key_atm(std::move(o), none).final_sampler;
  };
  EXPECT_EQ(run(1, 4), run(1, 4));
  EXPECT_EQ(run(3, 4), run(3, 4));
  // Another thread count gives another chain, just as another seed does; only the pair of both
  // fixes the result.
  EXPECT_NE(run(1, 4), run(3, 4));
  EXPECT_NE(run(1, 4), run(1, 5));
  // The stride changes the alpha sampler only.
  KeyAtmFitOptions strided = small_run(15, 4);
  strided.turbo_alpha_stride = 4;
  EXPECT_NE(*fit_key_atm(std::move(strided), none).final_sampler.alpha_vector, *run(1, 4).alpha_vector);
}

TEST(KeyAtmCvb0, ExpectedCountsKeepTheirSums) {
  // Zero iterations test the initial counts alone, the other two that updates preserve their sums.
  for (std::uint64_t iters : {0u, 1u, 15u}) {
    KeyAtmFitOptions o = small_run(iters);
    o.use_cvb0 = true;
    o.alpha = 0.2;
    // Copied before the options are moved into the fit, since the sums below are recomputed from
    // these documents.
    const Docs docs = o.corpus.docs;
    test_support::PollCounter polls;
    const KeyAtmFit fit = fit_key_atm(std::move(o), polls);
    const KeyAtmSampler& s = fit.final_sampler;
    EXPECT_EQ(polls.polls, iters);
    for (std::size_t d = 0; d < docs.size(); ++d) {
      double row = 0.0, w = 0.0;
      for (std::size_t k = 0; k < 4; ++k) row += s.doc_topic_counts(d, k);
      for (std::uint32_t v : docs[d]) w += s.token_weights[v];
      // A token's weight is spread over the topics as expected counts, so a document's row still
      // sums to the weight of its tokens, and an empty document's to 0.
      EXPECT_NEAR(row, w, 1e-9 * (1.0 + w));
    }
    double totals = 0.0;
    // Switch-0 and switch-1 mass are held apart, and only together do they make up the corpus
    // weight.
    for (std::size_t k = 0; k < 4; ++k) totals += s.topic_totals[k] + s.keyword_totals[k];
    EXPECT_NEAR(totals, total_weight(s, docs), 1e-9 * totals);
    EXPECT_TRUE(s.log_likelihood_history.empty() && s.pi_history.empty() && s.theta_draws.empty());
    EXPECT_FALSE(s.alpha_vector.has_value());
    EXPECT_FALSE(s.converged);
    // Only keyword topics that list a word hold its switch-1 mass.
    EXPECT_EQ(s.keyword_word_counts.size(), 5u);
    const Matrix theta = key_atm_doc_topic(s);  // scalar alpha: (n_dk + a) / (n_d + K a)
    // The brackets fix the order of the additions. The comparison is exact, and floating-point
    // sums taken in another order can differ in the last bit.
    EXPECT_EQ(theta(0, 1), (s.doc_topic_counts(0, 1) + 0.2) /
                               ((((s.doc_topic_counts(0, 0) + s.doc_topic_counts(0, 1)) + s.doc_topic_counts(0, 2)) +
                                 s.doc_topic_counts(0, 3)) +
                                4 * 0.2));
  }
  KeyAtmFitOptions a = small_run(3), b = small_run(3);
  a.use_cvb0 = b.use_cvb0 = true;
  NoProgress none;
  EXPECT_EQ(fit_key_atm(std::move(a), none).final_sampler, fit_key_atm(std::move(b), none).final_sampler);
  KeyAtmFitOptions bad = small_run(3);
  bad.use_cvb0 = true;
  // CVB0 uses the scalar alpha directly, so 0 is refused here without switching `estimate_alpha`
  // off.
  bad.alpha = 0.0;
  try {
    fit_key_atm(std::move(bad), none);
    ADD_FAILURE();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "alpha must be finite and positive (got 0)");
  }
}

// D x 3 design: intercept, a varying covariate and a constant one.
Matrix design(std::size_t D) {
  Matrix x(D, 3);
  for (std::size_t d = 0; d < D; ++d) {
    x(d, 0) = 1.0;
    x(d, 1) = std::sin(static_cast<double>(d)) * 3.0 + 2.0;
    x(d, 2) = 4.5;
  }
  return x;
}

TEST(KeyAtmCovariates, RawScaleKeepsThePrior) {
  const Matrix x = design(9);
  const KeyAtmStandardisation st = key_atm_standardisation(x);
  // The constant column has no spread; a scale of 1 avoids dividing by 0, and subtracting the mean
  // turns the column into zeros.
  EXPECT_EQ(st.scales[2], 1.0);  // a constant column
  EXPECT_EQ(st.means[2], 4.5);
  const Matrix z = key_atm_standardise(x, st);
  for (std::size_t d = 0; d < 9; ++d) EXPECT_EQ(z(d, 2), 0.0);
  Matrix lambda(2, 3);
  lambda.data = {0.3, -1.2, 0.7, -0.4, 2.5, -3.0};
  const Matrix b = key_atm_raw_effects(lambda, st);
  for (std::size_t d = 0; d < 9; ++d)
    for (std::size_t k = 0; k < 2; ++k) {
      double lz = 0.0, bx = 0.0;
      for (std::size_t c = 0; c < 3; ++c) lz += lambda(k, c) * z(d, c), bx += b(k, c) * x(d, c);
      // Both parametrisations must give the same prior for every document. Slopes are divided by
      // their column's scale, and the intercept takes up the shift caused by the means.
      EXPECT_NEAR(std::exp(bx), std::exp(lz), 1e-12 * std::exp(lz));
    }
  // Intercept alone: nothing changes.
  Matrix one(3, 1, 1.0), l1(2, 1);
  l1.data = {0.5, -0.25};
  EXPECT_EQ(key_atm_raw_effects(l1, key_atm_standardisation(one)), l1);
}

TEST(KeyAtmCovariates, RawStandardErrors) {
  // P = 2, K = 1: var(b_0) = S00 + 2 J01 S01 + J01^2 S11, var(b_1) = S11 / s^2.
  KeyAtmStandardisation st{{0.0, 2.0}, {1.0, 4.0}};
  // Row by row the 2 x 2 covariance on the standardised scale: S00, S01, S10, S11.
  const std::vector<double> inv = {0.5, 0.1, 0.1, 0.8};
  Matrix lambda(1, 2);
  // The slope 4.99 is just inside the clamp at 5, so it still gets a standard error.
  lambda.data = {1.0, 4.99};
  Matrix se = key_atm_raw_standard_errors(lambda, inv, st);
  // Minus mean over scale, -0.5: the intercept variance is 0.5 - 0.1 + 0.2 = 0.6 and the slope
  // variance 0.8 / 16 = 0.05.
  const double j01 = -2.0 / 4.0;
  EXPECT_NEAR(se(0, 0), std::sqrt(0.5 + 2 * j01 * 0.1 + j01 * j01 * 0.8), 1e-15);
  EXPECT_NEAR(se(0, 1), std::sqrt(0.8 / 16.0), 1e-15);
  lambda(0, 1) = -5.0;  // held at the clamp
  se = key_atm_raw_standard_errors(lambda, inv, st);
  EXPECT_TRUE(std::isnan(se(0, 1)));
  // Only the clamped coefficient loses its standard error; the intercept keeps one.
  EXPECT_FALSE(std::isnan(se(0, 0)));
  const std::vector<double> nan_inv(4, std::nan(""));
  se = key_atm_raw_standard_errors(lambda, nan_inv, st);
  EXPECT_TRUE(std::isnan(se(0, 0)));
}

KeyAtmFitOptions covariate_run(std::uint64_t iters, std::uint64_t burn_in, std::uint64_t interval) {
  KeyAtmFitOptions o = small_run(iters);
  o.covariates = design(o.corpus.num_docs());
  o.burn_in = burn_in;
  o.optimize_interval = interval;
  o.progress_interval = 50;
  return o;
}

TEST(KeyAtmCovariates, ReestimationSchedule) {
  NoProgress none;
  // iters 250, burn_in 200, interval 50: one re-estimation, after sweep 250.
  const KeyAtmSampler once = fit_key_atm(covariate_run(250, 200, 50), none).final_sampler;
  // Coefficients start at 0, so a single nonzero entry proves that a re-estimation took place.
  bool moved = false;
  for (double v : once.feature_effects->data) moved = moved || v != 0.0;
  EXPECT_TRUE(moved);
  EXPECT_EQ(once.feature_effects->rows, 4u);
  EXPECT_EQ(once.feature_effects->cols, 3u);
  EXPECT_EQ(*once.covariates, design(40));  // the raw design comes back
  EXPECT_FALSE(once.alpha_vector.has_value());
  EXPECT_TRUE(once.alpha_history.empty());
  // Traces at sweeps 50, 100, 150, 200 and 250, the burn-in included.
  EXPECT_EQ(once.pi_history.size(), 5u);
  EXPECT_EQ(once.alpha, 1.0);
  // 249 sweeps: none; lambda stays 0 and there are no standard errors.
  const KeyAtmSampler never = fit_key_atm(covariate_run(249, 200, 50), none).final_sampler;
  for (double v : never.feature_effects->data) EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(never.feature_effect_se.has_value());
  // Standard errors, when the last re-estimation converged, have the coefficients' shape.
  const KeyAtmSampler often = fit_key_atm(covariate_run(60, 0, 10), none).final_sampler;
  // Convergence of the last re-estimation is not assured for this short run, so only the shape is
  // tested, and only when errors are there.
  if (often.feature_effect_se) {
    EXPECT_EQ(often.feature_effect_se->rows, 4u);
    EXPECT_EQ(often.feature_effect_se->cols, 3u);
  }
}

TEST(KeyAtmCovariates, InterceptOnlyWithOffsetAndPreconditions) {
  NoProgress none;
  KeyAtmFitOptions o = base_options(random_docs(20, 8, 2), 8, {{}, {}}, 10);
  o.covariates = Matrix(20, 1, 1.0);
  o.prior_offset = Matrix(20, 2, 0.5);
  o.optimize_interval = 5;
  o.burn_in = 0;
  o.progress_interval = 5;
  const KeyAtmSampler s = fit_key_atm(std::move(o), none).final_sampler;
  EXPECT_EQ(s.feature_effects->cols, 1u);
  // Ten sweeps at an interval of 5 give two entries. Here the history is kept and holds zeros,
  // whereas the base loop keeps none without keyword topics.
  EXPECT_EQ(s.pi_history.size(), 2u);  // even without keyword topics
  EXPECT_EQ(s.pi_history[0].values, std::vector<double>(2, 0.0));
  EXPECT_EQ(s.prior_offset, Matrix(20, 2, 0.5));

  // Returns the refusal's message, or an empty string when the fit is accepted, which then fails
  // the comparison.
  auto message = [&](KeyAtmFitOptions opts) {
    try {
      fit_key_atm(std::move(opts), none);
    } catch (const InternalError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  KeyAtmFitOptions rows = base_options(random_docs(5, 4, 1), 4, {{}, {}}, 1);
  // Each case below spoils one dimension of an otherwise valid set-up with five documents and two
  // topics: here four design rows.
  rows.covariates = Matrix(4, 1, 1.0);
  EXPECT_EQ(message(std::move(rows)), "features rows must equal number of documents");
  KeyAtmFitOptions lists = base_options(random_docs(5, 4, 1), 4, {{}, {}}, 1);
  lists.covariates = Matrix(5, 1, 1.0);
  // Three topics against two keyword lists.
  lists.num_topics = 3;
  EXPECT_EQ(message(std::move(lists)), "keywords length must equal num_topics");
  KeyAtmFitOptions off = base_options(random_docs(5, 4, 1), 4, {{}, {}}, 1);
  off.covariates = Matrix(5, 1, 1.0);
  off.prior_offset = Matrix(4, 2);
  EXPECT_EQ(message(std::move(off)), "offset rows must equal number of documents");
  KeyAtmFitOptions width = base_options(random_docs(5, 4, 1), 4, {{}, {}}, 1);
  width.covariates = Matrix(5, 1, 1.0);
  // The right number of rows, but three columns for two topics.
  width.prior_offset = Matrix(5, 3);
  EXPECT_EQ(message(std::move(width)), "offset columns must equal num_topics");
}

TEST(KeyAtmEstimates, TopicWordMixesTheKeywordDistribution) {
  NoProgress none;
  const KeyAtmSampler s = fit_key_atm(small_run(10), none).final_sampler;
  const Matrix phi = key_atm_topic_word(s);
  for (std::size_t k = 0; k < 4; ++k) {
    double sum = 0.0;
    for (double v : phi.row(k)) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // A regular topic: the plain estimate.
  const double denom = s.topic_totals[3] + 12 * s.beta;
  EXPECT_NEAR(phi(3, 7), (s.topic_word_count(3, 7) + s.beta) / denom, 1e-15);
  // A keyword topic with no switch-1 tokens still mixes with weight gamma1 / (gamma1 + gamma2 + n_k).
  KeyAtmSampler z = s;
  // Clears the keyword cells in a copy and then topic 0's total, so the two agree for the topic
  // examined below.
  std::fill(z.keyword_word_counts.begin(), z.keyword_word_counts.end(), 0.0);
  z.keyword_totals[0] = 0.0;
  const Matrix pz = key_atm_topic_word(z);
  const double pi = z.gamma1 / (z.gamma1 + z.gamma2 + z.topic_totals[0]);
  const double plain = (z.topic_word_count(0, 5) + z.beta) / (z.topic_totals[0] + 12 * z.beta);
  // Word 1 is on topic 0's list and word 5 is not. With no keyword counts the keyword distribution
  // is uniform over the three listed words, hence pi / 3 for word 1 and nothing extra for word 5.
  const double kw = (z.topic_word_count(0, 1) + z.beta) / (z.topic_totals[0] + 12 * z.beta) * (1 - pi) + pi / 3.0;
  // Comparing a ratio within one row cancels any common factor from normalising that row.
  EXPECT_NEAR(pz(0, 1) / pz(0, 5), kw / (plain * (1 - pi)), 1e-12);
  EXPECT_FALSE(key_atm_time_prevalence(s).has_value());
}

}  // namespace

}  // namespace keyatm_fit_test
