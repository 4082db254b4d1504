/*
 * Checks online variational LDA from the digamma function up to the saved model record. The lower
 * tests rebuild the E-step, the lambda update and the bound from their formulas, and the fit tests
 * then chain those same functions by hand to predict what fit_online_lda returns. Many comparisons
 * are exact, so the expected expressions keep a fixed evaluation order and the generators must be
 * drawn from in the same sequence as the fit. The record tests encode a fitted state, damage or
 * thin out copies of it, and check what decoding refuses or rebuilds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/modelfile/archive.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/shuffle.hpp"
#include "core/random/uniform.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/online_lda/online_fit.hpp"
#include "models/online_lda/online_state.hpp"
#include "models/online_lda/online_vb.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace online_lda_online_vb_test {

using namespace merova;
using merova::test_support::LlRecorder;
using merova::test_support::StopRequest;
using merova::testing::planted_corpus;

namespace {

NoProgress quiet;

// The digamma the E-steps are written against: recurrence to x >= 6, then the series, in
// this evaluation order.
double digamma_series(double x) {
  double acc = 0.0;
  // Uses digamma(x) = digamma(x + 1) - 1 / x. For x = 4.5 it subtracts 1/4.5 and 1/5.5 and arrives
  // at 6.5; from 6 upwards the loop does not run.
  while (x < 6.0) {
    acc = acc - 1.0 / x;
    x = x + 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  // The asymptotic series in nested form. Regrouping its terms could change the last bit and break
  // the exact comparisons with digamma.
  return acc + std::log(x) - 0.5 * r - r2 * (1.0 / 12.0 - r2 * (1.0 / 120.0 - r2 / 252.0));
}

SparseDoc doc_of(std::vector<std::uint64_t> ids, std::vector<double> counts) { return SparseDoc{ids, counts}; }

// A small fitted state with random positive lambda (K x V).
OnlineLdaFit small_fit(std::size_t k, std::size_t v, std::uint64_t seed = 3) {
  OnlineLdaFit f;
  f.num_topics = k;
  f.vocab_size = v;
  f.alpha.assign(k, 0.3);
  f.lambda = Matrix(k, v);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  for (double& x : f.lambda.data) x = 0.05 + 3.0 * uniform01(rng);
  // With the four documents of kDocs as one minibatch, this makes the scale D / B exactly 10.
  f.total_docs = 40.0;
  f.inner_iters = 50;
  f.mean_change_tol = 1e-6;
  // Must follow the filling of lambda, from which topic_word is derived.
  refresh_topic_word(f);
  return f;
}

// Token totals are 6, 0, 5 and 7. The empty document adds no counts but still belongs to the
// minibatch size.
const std::vector<SparseDoc> kDocs = {doc_of({0, 2, 5}, {2, 1, 3}), doc_of({}, {}), doc_of({1, 3}, {1, 4}),
                                      doc_of({4}, {7})};

// The pointers borrow from docs, which must outlive them and must not be resized meanwhile.
std::vector<const SparseDoc*> pointers(const std::vector<SparseDoc>& docs) {
  std::vector<const SparseDoc*> p;
  for (const auto& d : docs) p.push_back(&d);
  return p;
}

}  // namespace

TEST(OnlineVb, DigammaMatchesTheSeriesBitForBit) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(11);
  for (int i = 0; i < 20000; ++i) {
    // The exponent runs from -20 to 19, so x covers roughly 1e-9 to 5e5 and reaches both the
    // recurrence and the direct series.
    const double x = std::ldexp(uniform01(rng) + 1e-3, static_cast<int>(uniform_below(rng, 40)) - 20);
    ASSERT_EQ(digamma(x), digamma_series(x)) << x;
  }
  // 5.999999999 takes one step of the recurrence and 6.0 takes none, which pins the threshold.
  for (double x : {1e-300, 1e-10, 0.5, 1.0, 5.999999999, 6.0, 7.5, 1e6, 1e300})
    EXPECT_EQ(digamma(x), digamma_series(x)) << x;
}

TEST(OnlineVb, EmptyDocumentGivesAlphaAndAddsNothing) {
  const OnlineLdaFit f = small_fit(3, 6);
  const ExpectedLogTopicWord e = expected_log_topic_word(f.lambda);
  const std::vector<double> alpha = {0.2, 0.5, 1.5};
  for (std::uint64_t iters : {1, 2, 100}) {
    Matrix s(3, 6);
    // Starting from 0.25 instead of 0 shows that the E-step leaves the bound alone here and does
    // not reset it.
    double bound = 0.25;
    const auto gamma = estep_online_lda(SparseDoc{}, alpha, e.exp_elog, iters, 1e-3, &s, &bound);
    EXPECT_EQ(gamma, alpha);
    EXPECT_EQ(s, Matrix(3, 6));
    EXPECT_EQ(bound, 0.25);
    EXPECT_EQ(normalize_or_uniform(gamma), (std::vector<double>{0.2 / 2.2, 0.5 / 2.2, 1.5 / 2.2}));
  }
}

TEST(OnlineVb, EStepReachesItsFixedPoint) {
  const OnlineLdaFit f = small_fit(4, 6);
  const ExpectedLogTopicWord e = expected_log_topic_word(f.lambda);
  for (const SparseDoc& doc : kDocs) {
    // Fresh for each document, because the E-step adds its counts to what s already holds.
    Matrix s(4, 6);
    // The tolerance of 0 switches off early stopping, so all 2000 rounds run and gamma settles
    // well within the 1e-9 checked below.
    const auto gamma = estep_online_lda(doc, f.alpha, e.exp_elog, 2000, 0.0, &s, nullptr);
    // gamma_k = alpha_k + sum_n c_n phi_nk with phi_nk = expElogtheta_k expElog_kw / z_n, and
    // the expected counts times expElog are those phi weighted by the counts.
    double gsum = 0.0;
    for (double g : gamma) gsum += g;
    std::vector<double> et(4);
    for (int k = 0; k < 4; ++k) et[k] = std::exp(digamma(gamma[k]) - digamma(gsum));
    double tokens = 0.0;
    for (double c : doc.counts) tokens += c;
    double mass = 0.0;
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(gamma[k], f.alpha[k]);
      double expected = f.alpha[k];
      for (std::size_t n = 0; n < doc.ids.size(); ++n) {
        double z = 0.0;
        for (int j = 0; j < 4; ++j) z += et[j] * e.exp_elog(j, doc.ids[n]);
        const double phi = et[k] * e.exp_elog(k, doc.ids[n]) / z;
        expected += doc.counts[n] * phi;
        // s holds the counts without their exp_elog factor, which the lambda update multiplies in
        // once at the end.
        EXPECT_NEAR(s(k, doc.ids[n]) * e.exp_elog(k, doc.ids[n]), doc.counts[n] * phi, 1e-9);
      }
      EXPECT_NEAR(gamma[k], expected, 1e-9);
      mass += gamma[k] - f.alpha[k];
    }
    // The phi of one word sum to 1 over the topics, so the topics together gain one unit per
    // token: 2 + 1 + 3 = 6 for the first document.
    EXPECT_NEAR(mass, tokens, 1e-9);
  }
}

TEST(OnlineVb, EStepStoppingRules) {
  const OnlineLdaFit f = small_fit(3, 6);
  const ExpectedLogTopicWord e = expected_log_topic_word(f.lambda);
  const SparseDoc& doc = kDocs[0];
  // An infinite tolerance ends after one round: gamma_k = alpha_k + expElogtheta_k(1) * sum_n
  // (c_n / z_n) expElog_kw, all from the fixed start gamma = 1.
  const auto one = estep_online_lda(doc, f.alpha, e.exp_elog, 100, INFINITY, nullptr, nullptr);
  // Each of the three gammas starts at 1, so their sum is 3 and one factor serves every topic.
  const double et = std::exp(digamma(1.0) - digamma(3.0));
  for (int k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (std::size_t n = 0; n < doc.ids.size(); ++n) {
      double z = 0.0;
      for (int j = 0; j < 3; ++j) z += et * e.exp_elog(j, doc.ids[n]);
      // The 1e-100 and the order of the operations belong to the expected value, since the result
      // is compared exactly.
      sum += doc.counts[n] / (z + 1e-100) * e.exp_elog(k, doc.ids[n]);
    }
    EXPECT_EQ(one[k], f.alpha[k] + et * sum);
  }
  EXPECT_EQ(one, estep_online_lda(doc, f.alpha, e.exp_elog, 1, 0.0, nullptr, nullptr));
  // A tolerance of 0 or below (and a NaN one) never stops early: exactly inner_iters rounds.
  const auto three = estep_online_lda(doc, f.alpha, e.exp_elog, 3, 0.0, nullptr, nullptr);
  EXPECT_EQ(three, estep_online_lda(doc, f.alpha, e.exp_elog, 3, -1.0, nullptr, nullptr));
  EXPECT_EQ(three, estep_online_lda(doc, f.alpha, e.exp_elog, 3, NAN, nullptr, nullptr));
  // Two and four rounds must differ from three; otherwise gamma could have settled already and the
  // equalities above would say nothing about the number of rounds.
  EXPECT_NE(three, estep_online_lda(doc, f.alpha, e.exp_elog, 2, 0.0, nullptr, nullptr));
  EXPECT_NE(three, estep_online_lda(doc, f.alpha, e.exp_elog, 4, 0.0, nullptr, nullptr));
}

TEST(OnlineVb, OneUpdateByHand) {
  // tau = 0 and kappa = 1: the first step has rho = 1 and sets lambda = beta + (D / B) S.
  OnlineLdaFit f = small_fit(3, 6);
  f.tau = 0.0;
  f.kappa = 1.0;
  f.beta = 0.05;
  const ExpectedLogTopicWord e = expected_log_topic_word(f.lambda);
  // s and bound gather all four documents in minibatch order. The exact comparisons below need
  // this order, because floating-point sums depend on it.
  Matrix s(3, 6);
  double bound = 0.0;
  for (const SparseDoc& d : kDocs) {
    double wb = 0.0;
    const auto gamma = estep_online_lda(d, f.alpha, e.exp_elog, f.inner_iters, f.mean_change_tol, &s, &wb);
    bound += document_bound_term(gamma, f.alpha, wb);
  }
  // The update works on a copy, so f keeps the lambda that e and s were computed from.
  OnlineLdaFit g = f;
  const OnlineMinibatch r = update_online_lambda(g, pointers(kDocs), quiet);
  EXPECT_EQ(g.updates, 1u);
  EXPECT_EQ(r.bound, bound);
  EXPECT_EQ(r.gammas.rows, kDocs.size());
  // rho = (1 + 0)^-1 = 1 gives the old lambda the weight 0. The scale is 40 / 4 because the empty
  // document counts in B.
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t w = 0; w < 6; ++w) EXPECT_EQ(g.lambda(k, w), s(k, w) * e.exp_elog(k, w) * (40.0 / 4.0) + 0.05);
  EXPECT_EQ(g.topic_word, f.topic_word);  // left to refresh_topic_word

  // A minibatch of empty documents still moves lambda: lambda = rho beta + (1 - rho) lambda,
  // rho = (updates + tau)^-kappa of the incremented count.
  OnlineLdaFit h = small_fit(2, 5);
  h.updates = 4;
  h.tau = 1.0;
  h.kappa = 0.7;
  const Matrix before = h.lambda;
  const std::vector<SparseDoc> empty(3);
  update_online_lambda(h, pointers(empty), quiet);
  // The count goes from 4 to 5 before rho is taken, so the base is 5 + tau = 6.
  const double rho = std::pow(6.0, -0.7);
  // The zero product stands for the empty sufficient statistics and keeps the shape of the
  // update's expression; what remains is beta rho + (1 - rho) lambda.
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(h.lambda.data[i], (0.0 * 1.0 * (40.0 / 3.0) + h.beta) * rho + before.data[i] * (1.0 - rho));
}

TEST(OnlineVb, BoundTermsAgainstDirectSums) {
  const OnlineLdaFit f = small_fit(3, 7);
  const ExpectedLogTopicWord e = expected_log_topic_word(f.lambda);
  double direct = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    // Added up in index order, because elog is compared bit for bit and depends on the rounding of
    // this sum.
    double sum = 0.0;
    for (std::size_t w = 0; w < 7; ++w) sum += f.lambda(k, w);
    for (std::size_t w = 0; w < 7; ++w) {
      const double elog = digamma_series(f.lambda(k, w)) - digamma_series(sum);
      EXPECT_EQ(e.elog(k, w), elog);
      EXPECT_EQ(e.exp_elog(k, w), std::exp(elog));
      direct += std::lgamma(f.lambda(k, w)) - std::lgamma(0.2) + (0.2 - f.lambda(k, w)) * elog;
    }
    // The normalising constants enter once per topic, outside the loop over words; 7 * 0.2 is the
    // sum of the symmetric prior over the vocabulary.
    direct += std::lgamma(7 * 0.2) - std::lgamma(sum);
  }
  EXPECT_NEAR(topic_bound_term(f.lambda, e.elog, 0.2, 7), direct, 1e-9 * std::fabs(direct));

  const std::vector<double> gamma = {0.7, 3.2, 12.5}, alpha = {0.1, 0.5, 2.0};
  // -4.5 stands for the word part that the E-step would have gathered. Below, 16.4 = 0.7 + 3.2 +
  // 12.5 is the sum of gamma and 2.6 = 0.1 + 0.5 + 2.0 that of alpha.
  double doc = -4.5;
  for (int k = 0; k < 3; ++k)
    doc += std::lgamma(gamma[k]) - std::lgamma(alpha[k]) +
           (alpha[k] - gamma[k]) * (digamma_series(gamma[k]) - digamma_series(16.4));
  doc += std::lgamma(2.6) - std::lgamma(16.4);
  EXPECT_NEAR(document_bound_term(gamma, alpha, -4.5), doc, 1e-10 * std::fabs(doc));
}

TEST(OnlineVb, TopicWordRowsAndNormalisation) {
  OnlineLdaFit f = small_fit(2, 4);
  // The running sums 1, 0, 0.5, 0 are exact in binary, so the total is exactly 0 and the row falls
  // back to the uniform 1/4.
  const double zero_sum[] = {1.0, -1.0, 0.5, -0.5};  // a row summing to 0
  std::copy(zero_sum, zero_sum + 4, f.lambda.row(1).begin());
  refresh_topic_word(f);
  EXPECT_NEAR(std::accumulate(f.topic_word.row(0).begin(), f.topic_word.row(0).end(), 0.0), 1.0, 1e-15);
  for (double x : f.topic_word.row(1)) EXPECT_EQ(x, 0.25);
  EXPECT_EQ(normalize_or_uniform(std::vector<double>{0.0, 0.0}), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(normalize_or_uniform(std::vector<double>{1.0, 3.0}), (std::vector<double>{0.25, 0.75}));
}

TEST(OnlineVb, ShuffleDrawsFromTheBack) {
  auto a = seed_rng_from_u64<MultiplicativePcg128>(5);
  // Copied before the shuffle, so b replays the same draws.
  auto b = a;
  std::vector<std::size_t> order(6);
  std::iota(order.begin(), order.end(), 0);
  shuffle_in_place(std::span<std::size_t>(order), a);
  std::vector<std::size_t> expect(6);
  std::iota(expect.begin(), expect.end(), 0);
  for (std::size_t i = 5; i >= 1; --i) {
    const double u = uniform01(b);
    // The index comes from 0 to i. The product (i + 1) * u can round up to i + 1 although u < 1,
    // and the min then keeps the index at i.
    std::swap(expect[i], expect[std::min<std::size_t>(i, static_cast<std::size_t>(std::floor((i + 1) * u)))]);
  }
  EXPECT_EQ(order, expect);
  // Equal next outputs show that both generators stand at the same place, after five draws for six
  // entries.
  EXPECT_EQ(a.next_u64(), b.next_u64());  // D - 1 draws
  std::vector<std::size_t> one{0};
  shuffle_in_place(std::span<std::size_t>(one), a);  // none for one document
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(OnlineFit, OnePassFollowsTheStartShuffleAndUpdate) {
  const Corpus c = planted_corpus(3, 4, 9, 12);
  OnlineLdaSettings s;
  s.num_topics = 3;
  s.batch_size = 4;
  s.alpha_sum = 0.6;
  s.seed = 21;
  NoProgress none;
  const OnlineLdaFit fit = fit_online_lda(c, s, OnlineFitOptions{1, 0.0, 1}, none);

  // By hand: lambda = 1 + u topic by topic, one shuffle, minibatches of 4, 4 and 1 documents.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(21);
  OnlineLdaFit f;
  f.num_topics = 3;
  f.vocab_size = 12;
  f.alpha.assign(3, 0.6 / 3.0);
  f.lambda = Matrix(3, 12);
  for (double& x : f.lambda.data) x = 1.0 + uniform01(rng);
  f.total_docs = 9.0;
  f.batch_size = 4;
  std::vector<std::size_t> order(9);
  std::iota(order.begin(), order.end(), 0);
  shuffle_in_place(std::span<std::size_t>(order), rng);
  std::vector<SparseDoc> docs;
  for (const auto& d : c.docs) docs.push_back(sparse_doc_from_tokens(d));
  double total = 0.0;
  for (std::size_t start = 0; start < 9; start += 4) {
    std::vector<const SparseDoc*> batch;
    for (std::size_t i = start; i < std::min<std::size_t>(9, start + 4); ++i) batch.push_back(&docs[order[i]]);
    total += update_online_lambda(f, batch, quiet).bound;
  }
  EXPECT_EQ(fit.lambda, f.lambda);
  EXPECT_EQ(fit.updates, 3u);
  const ExpectedLogTopicWord e = expected_log_topic_word(f.lambda);
  ASSERT_EQ(fit.fit_history.size(), 1u);
  EXPECT_EQ(fit.fit_history[0].first, 1u);
  // Each minibatch adds its bound at the lambda it started from, while the topic term is taken
  // once, at the lambda after the last update.
  EXPECT_EQ(fit.fit_history[0].second, total + topic_bound_term(f.lambda, e.elog, 0.01, 12));
  // Computed before f.topic_word is refreshed, so these proportions have to come from lambda.
  EXPECT_EQ(fit.doc_topic, online_doc_topics(f, docs, quiet));
  EXPECT_EQ(fit.doc_lengths, std::vector<std::uint64_t>(9, 12));
  refresh_topic_word(f);
  EXPECT_EQ(fit.topic_word, f.topic_word);
  EXPECT_EQ(fit.alpha, f.alpha);
  EXPECT_FALSE(fit.converged);
}

// Without passes there are no updates and no history, but the document proportions are still
// computed from the random lambda.
TEST(OnlineFit, ZeroPassesKeepTheRandomStart) {
  const Corpus c = planted_corpus(2, 3, 4, 5);
  OnlineLdaSettings s;
  s.num_topics = 2;
  NoProgress none;
  const OnlineLdaFit fit = fit_online_lda(c, s, OnlineFitOptions{0, 0.0, 1}, none);
  EXPECT_EQ(fit.updates, 0u);
  EXPECT_TRUE(fit.fit_history.empty());
  EXPECT_EQ(fit.alpha, std::vector<double>(2, 1.0));
  EXPECT_EQ(fit.total_docs, 4.0);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(13);
  for (double x : fit.lambda.data) EXPECT_EQ(x, 1.0 + uniform01(rng));
  EXPECT_EQ(fit.doc_topic.rows, 4u);
}

TEST(OnlineFit, ResultsDoNotDependOnTheThreadCount) {
  // Large enough that the E-steps and the row passes run on a team.
  const Corpus c = planted_corpus(16, 300, 60, 50, 9);
  OnlineLdaSettings s;
  s.num_topics = 16;
  s.batch_size = 30;
  s.alpha_sum = 1.0;
  NoProgress none;
  const OnlineLdaFit one = fit_online_lda(c, s, OnlineFitOptions{2, 0.0, 1}, none);
  const OnlineLdaFit eight = fit_online_lda(c, s, OnlineFitOptions{2, 0.0, 8}, none);
  // Exact equality: the threads may share out the work but must not change the order in which
  // floating-point terms are added.
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one.updates, 2u * 2u);
  // partial_fit_online_lda changes the fit it is given, so each thread count starts from its own
  // copy.
  OnlineLdaFit a = one, b = one;
  EXPECT_EQ(partial_fit_online_lda(a, c.docs, quiet, 1), partial_fit_online_lda(b, c.docs, quiet, 8));
  EXPECT_EQ(a, b);
  EXPECT_EQ(transform_online_lda(one, c.docs, quiet, 1), transform_online_lda(one, c.docs, quiet, 8));
}

TEST(OnlineFit, ProgressPollsEveryPassAndTheToleranceStopCloses) {
  const Corpus c = planted_corpus(3, 5, 30, 20);
  OnlineLdaSettings s;
  s.num_topics = 3;
  s.batch_size = 7;
  {
    LlRecorder rec;
    const OnlineLdaFit fit = fit_online_lda(c, s, OnlineFitOptions{4, 0.0, 1}, rec);
    ASSERT_EQ(rec.reports.size(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rec.reports[i].iteration, i + 1);
      EXPECT_EQ(rec.reports[i].total, 4u);
      EXPECT_EQ(rec.reports[i].ll, fit.fit_history[i].second);
    }
    EXPECT_GE(rec.polls, 4);
    EXPECT_EQ(fit.updates, 4u * 5u);  // ceil(30 / 7) per pass
  }
  {
    LlRecorder rec;
    // The first pass has no earlier bound to compare with, so the tolerance can stop the fit after
    // the second pass at the soonest.
    const OnlineLdaFit fit = fit_online_lda(c, s, OnlineFitOptions{50, 1.0, 1}, rec);  // any change < 100%
    EXPECT_TRUE(fit.converged);
    ASSERT_EQ(fit.fit_history.size(), 2u);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].total, 50u);
    EXPECT_EQ(rec.reports[1].iteration, 2u);
    // The last report lowers the total from 50 to the 2 passes that ran, so progress ends at 2 of
    // 2.
    EXPECT_EQ(rec.reports[1].total, 2u);
  }
  // The exception raised by the recorder must leave the fit without being swallowed.
  LlRecorder stop(2);
  EXPECT_THROW(fit_online_lda(c, s, OnlineFitOptions{5, 0.0, 1}, stop), StopRequest);
}

TEST(OnlineState, RecordRoundTripsAndRefusesBrokenShapes) {
  const Corpus c = planted_corpus(2, 3, 5, 6);
  OnlineLdaSettings s;
  s.num_topics = 2;
  NoProgress none;
  const OnlineLdaFit fit = fit_online_lda(c, s, OnlineFitOptions{2, 0.0, 1}, none);
  OnlineLdaState state{fit, s, true, default_topic_names(2), c};
  // Decoding leaves num_topics at 0, so the states compare equal only with it cleared here;
  // online_fit_of then restores the 2, as the comparison with fit shows.
  state.num_topics = 0;  // not kept: loads take it from the settings
  const auto body = encode_body(state);
  EXPECT_EQ(decode_body<OnlineLdaState>(body), state);
  const std::optional<OnlineLdaState> back = online_fit_of(OnlineLdaState(state));
  EXPECT_EQ(static_cast<const OnlineLdaFit&>(*back), fit);
  EXPECT_EQ(back->corpus, std::optional<Corpus>(c));

  using Edit = void (*)(OnlineLdaState&);
  // Each edit damages a fresh copy of the valid state. The first one also shrinks the data to 1 *
  // 6 values, so lambda agrees with its own shape and fails only against the expected 2 x 6.
  const std::vector<std::pair<Edit, const char*>> cases = {
      {[](OnlineLdaState& x) { x.lambda.rows = 1, x.lambda.data.resize(6); }, "lambda is 1 x 6, expected 2 x 6"},
      {[](OnlineLdaState& x) { x.vocab_size = 5; }, "vocab_size is 5, but the corpus has 6 words"},
      {[](OnlineLdaState& x) { x.alpha.pop_back(); }, "alpha has 1 entries, expected 2"},
      {[](OnlineLdaState& x) { x.topic_word = Matrix(2, 5); }, "topic_word is 2 x 5, expected 2 x 6"},
      {[](OnlineLdaState& x) { x.doc_lengths.pop_back(); }, "doc_lengths has 4 entries, expected 5"},
      {[](OnlineLdaState& x) { x.doc_topic = Matrix(5, 3); }, "doc_topic has 3 columns, expected 2"},
      {[](OnlineLdaState& x) { x.topic_names = {"a"}; }, "topic_names has 1 entries, expected 2"},
      {[](OnlineLdaState& x) { x.settings.num_topics = 0; }, "num_topics is 0"},
  };
  for (const auto& [edit, message] : cases) {
    OnlineLdaState bad = state;
    edit(bad);
    // The edited state is encoded without complaint, and the error is expected when the record is
    // read back.
    const std::string got = test_support::value_error_of([&] { decode_body<OnlineLdaState>(encode_body(bad)); });
    EXPECT_NE(got.find(message), std::string::npos) << got;
  }

  // Absent fitted-state fields: alpha rebuilt from the settings, topic_word from lambda,
  // V from lambda; an unset flag drops the fit whatever is stored.
  OnlineLdaState sparse = state;
  // Clearing a held flag leaves the field out of the record although the object still has its
  // value, so decoding has to rebuild it.
  sparse.held.set(sparse.alpha, false), sparse.held.set(sparse.topic_word, false);
  sparse.held.set(sparse.vocab_size, false);
  sparse.doc_topic = Matrix();
  sparse.doc_lengths.clear();
  const std::optional<OnlineLdaState> rebuilt = online_fit_of(decode_body<OnlineLdaState>(encode_body(sparse)));
  EXPECT_EQ(rebuilt->alpha, std::vector<double>(2, 1.0));
  // Rebuilding from lambda must give the very values that the fit stored.
  EXPECT_EQ(rebuilt->topic_word, fit.topic_word);
  EXPECT_EQ(rebuilt->vocab_size, 6u);
  EXPECT_EQ(rebuilt->doc_topic.rows, 0u);
  OnlineLdaState unfitted = state;
  unfitted.fitted = false;
  // This shape would be refused in a fitted state, so decoding without an error shows that the
  // flag is looked at first.
  unfitted.lambda = Matrix(7, 1);  // not checked: the fit is dropped
  EXPECT_FALSE(online_fit_of(decode_body<OnlineLdaState>(encode_body(unfitted))).has_value());
  unfitted.settings.num_topics = 0;  // but a model without topics is refused in any case
  EXPECT_NE(test_support::value_error_of([&] { decode_body<OnlineLdaState>(encode_body(unfitted)); })
                .find("num_topics is 0"),
            std::string::npos);
}

}  // namespace online_lda_online_vb_test
