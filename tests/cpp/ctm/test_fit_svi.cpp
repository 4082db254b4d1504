// Stochastic variational inference: one epoch against an independent reading of its steps,
// reports, polls and stops, the loop endings, recomputed covariances, and identical results
// for every team size and minibatch shape.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/numeric/linalg.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "ctm/ctm_fixtures.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/fit_svi.hpp"
#include "models/ctm/posterior.hpp"

namespace ctm_fit_svi_test {

using namespace merova;

namespace {
NoProgress quiet;
}  // namespace
using namespace merova::ctm_test;

namespace {

// With five topics each document has K - 1 = 4 free eta components, the last topic being the
// softmax reference. A covariance therefore takes 16 entries per document.
constexpr std::size_t kTopics = 5, kWords = 40, kDocs = 90;

// Built on the first call and then shared as const, so fits that are compared see the same
// documents. ZeroEpochsRunOnlyTheFinalPass reads row 4 of eta_mean as the document without words,
// so the index cleared here and the one read there must change together.
const PlantedCorpus& svi_corpus() {
  static const PlantedCorpus c = [] {
    PlantedCorpus p = planted_corpus(kTopics, kWords, kDocs, 25, identity_sigma(kTopics - 1), Matrix(), 7);
    p.docs[4].clear();  // one document without words
    return p;
  }();
  return c;
}

// A tolerance of 0 keeps these fits running for all their epochs; a test that wants an early stop
// sets its own. 90 is not a multiple of 16, so the default minibatches cannot all be full.
CtmSviOptions options(std::uint64_t iters, std::uint64_t batch_size = 16) {
  CtmSviOptions o;
  o.num_topics = kTopics;
  o.num_words = kWords;
  o.iters = iters;
  o.batch_size = batch_size;
  o.tau = 2.0;
  o.convergence_tol = 0.0;
  return o;
}

// The generator is seeded afresh on every call, so two fits differ only through their options.
// Tests that replay the fit's draws repeat the seed 13 and must follow if it changes.
CtmFitResult fit(const CtmSviOptions& o, Progress& progress) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  return fit_ctm_svi(svi_corpus().docs, o, rng, progress);
}
CtmFitResult fit(const CtmSviOptions& o) {
  NoProgress none;
  return fit(o, none);
}

// Index order is kept, so entry d belongs to row d of eta_mean.
std::vector<SparseDoc> sparse_docs() {
  std::vector<SparseDoc> out;
  for (const auto& d : svi_corpus().docs) out.push_back(sparse_doc_from_tokens(d));
  return out;
}

}  // namespace

// One epoch in one shuffled minibatch, followed step by step: the random start, the order,
// the E-steps from zero under mu = 0 and Sigma = I, the decayed steps of lambda, mu and the
// second moment, then the final pass from the epoch's means under the new globals.
TEST(CtmSvi, OneEpochFollowsItsSchedule) {
  // A batch size above the 90 documents puts the whole corpus into one minibatch, and the epoch
  // makes a single global step. The usual corpus-to-minibatch scale is then 90 / 90 = 1, the
  // factor 1.0 in the lambda step below.
  CtmSviOptions o = options(1, 1000);
  o.init_spectral = false;
  o.kappa = 0.6;
  const CtmFitResult r = fit(o);
  ASSERT_TRUE(r.eta_cov);
  const std::size_t K = kTopics, K1 = K - 1, V = kWords, D = kDocs;
  const std::vector<SparseDoc> docs = sparse_docs();

  // One generator serves both the random start and the shuffle, in that order. Drawing the
  // permutation first would change both.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  Matrix topic_word = init_topic_word_random(V, K, rng);
  std::vector<std::size_t> perm(D);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  // Shuffles from the top down: floor((i + 1) * u) picks a position from 0 to i, for example 45
  // for i = 89 and u = 0.5. The min keeps j in range should the product round up to i + 1.
  for (std::size_t i = D - 1; i >= 1; --i) {
    std::size_t j = static_cast<std::size_t>(std::floor(static_cast<double>(i + 1) * uniform01(rng)));
    std::swap(perm[i], perm[std::min(j, i)]);
  }
  double tokens = 0;
  for (const SparseDoc& d : docs)
    for (double c : d.counts) tokens += c;
  // With tau = 2 and kappa = 0.6 this is 3^-0.6, about 0.517, so the start keeps a weight of about
  // 0.483 in each blended global.
  const double rho = std::pow(1.0 + o.tau, -o.kappa);
  const std::vector<double> zero(K1, 0.0);
  const InverseLogdet start = spd_inverse_logdet(identity_sigma(K1), K1);
  // The counts start at 1e-8, which the lambda step subtracts before scaling and then adds back.
  // Cancelling the two on paper would alter the rounding that the exact comparisons depend on.
  Matrix stats(K, V, 1e-8), eta(D, K1);
  std::vector<double> eta_sum(K1, 0.0), m(K1 * K1, 0.0), nu_o(K1 * K1, 0.0);
  double bound = 0;
  EtaWorkspace ws;
  // Sums run in shuffled order because floating-point addition depends on order and the results
  // are compared with EXPECT_EQ. The means are still stored under the document's own index, where
  // the final pass looks them up.
  for (std::size_t d : perm) {
    const DocEtaPosterior p = estep_doc_ctm(ws, docs[d], topic_word, zero, start.inverse, start.half_logdet, false, zero);
    for (std::size_t t = 0; t < K; ++t)
      for (std::size_t j = 0; j < docs[d].ids.size(); ++j) stats(t, docs[d].ids[j]) += p.phi(t, j);
    for (std::size_t a = 0; a < K1; ++a) {
      eta_sum[a] += p.lambda[a];
      eta(d, a) = p.lambda[a];
    }
    for (std::size_t e = 0; e < K1 * K1; ++e) nu_o[e] += p.nu[e] + 0.0;
    bound += p.bound;
  }
  // The outer products get their own sum, joined to the covariances only in the sigma step. Adding
  // both into one running total would round differently.
  std::vector<double> outer(K1 * K1, 0.0);
  for (std::size_t d : perm)
    for (std::size_t a = 0; a < K1; ++a)
      for (std::size_t c = 0; c < K1; ++c) outer[a * K1 + c] += eta(d, a) * eta(d, c);
  Matrix expected_tw(K, V);
  for (std::size_t t = 0; t < K; ++t) {
    double total = 0;
    std::vector<double> l(V);
    for (std::size_t w = 0; w < V; ++w) {
      // Scales a starting row that sums to 1 to tokens / K pseudo-counts, so it can be blended
      // with real counts: 2000 tokens over 5 topics would give each topic 400.
      const double lambda0 = topic_word(t, w) * (tokens / K) + 1e-8;
      l[w] = (1.0 * (stats(t, w) - 1e-8) + 1e-8) * rho + lambda0 * (1.0 - rho);
      total += l[w];
    }
    for (std::size_t w = 0; w < V; ++w) expected_tw(t, w) = l[w] / total;
  }
  std::vector<double> mu(K1), sigma(K1 * K1);
  for (std::size_t a = 0; a < K1; ++a) mu[a] = (eta_sum[a] / D) * rho + 0.0 * (1.0 - rho);
  for (std::size_t a = 0; a < K1; ++a)
    for (std::size_t c = 0; c < K1; ++c) {
      const double m0 = a == c ? 1.0 : 0.0;
      // Blends second moments, starting from the identity, and then removes the product of the new
      // means, so mu must be finished first. A diagonal entry with average second moment 2 and mu
      // = 0.5 becomes 0.483 + 1.035 - 0.25, about 1.27.
      sigma[a * K1 + c] = (m0 * (1.0 - rho) + ((nu_o[a * K1 + c] + outer[a * K1 + c]) / D) * rho) - mu[a] * mu[c];
    }
  EXPECT_EQ(r.topic_word, expected_tw);
  EXPECT_EQ(r.mu, mu);
  EXPECT_EQ(r.sigma, sigma);
  EXPECT_EQ(r.bound_history, std::vector<double>{bound});
  EXPECT_EQ(r.initialization, "random");

  // The final pass: every document from its epoch mean under the final globals, in index order.
  const InverseLogdet fin = spd_inverse_logdet(sigma, K1);
  double last = 0;
  for (std::size_t d = 0; d < D; ++d) {
    const auto warm = eta.row(d);
    const DocEtaPosterior p = estep_doc_ctm(ws, docs[d], expected_tw, mu, fin.inverse, fin.half_logdet, false,
                                            std::vector<double>(warm.begin(), warm.end()));
    for (std::size_t a = 0; a < K1; ++a) ASSERT_EQ(r.eta_mean(d, a), p.lambda[a]) << d;
    // Covariances are stored as float in blocks of K1 * K1, so document 4 holds entries 64 to 79.
    // The double has to be narrowed before an exact comparison.
    for (std::size_t e = 0; e < K1 * K1; ++e) ASSERT_EQ(r.eta_cov->data[d * K1 * K1 + e], static_cast<float>(p.nu[e]));
    last += p.bound;
  }
  EXPECT_EQ(r.last_bound, last);
  // No global step follows the final pass, so the globals it used are the ones returned.
  EXPECT_EQ(r.sigma_estep, r.sigma);
  EXPECT_EQ(r.topic_word_estep, r.topic_word);
}

TEST(CtmSvi, ReportsEveryEpochPollsAndStops) {
  Recorder all;
  const CtmFitResult full = fit(options(5), all);
  ASSERT_EQ(all.reports.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all.reports[i].iteration, i + 1);
    EXPECT_EQ(all.reports[i].total, 5u);
    EXPECT_EQ(all.reports[i].ll, full.bound_history[i]);
  }
  // Only a lower bound: further polls inside an epoch are allowed.
  EXPECT_GE(all.polls, 6);  // every epoch and the final pass
  EXPECT_FALSE(full.converged);
  EXPECT_EQ(full.iterations, 5u);

  // A tolerance the second epoch meets (the first is never tested): reported twice.
  CtmSviOptions o = options(50);
  o.convergence_tol = 1.0;
  Recorder conv;
  const CtmFitResult c = fit(o, conv);
  EXPECT_TRUE(c.converged);
  EXPECT_EQ(c.iterations, 2u);
  ASSERT_EQ(conv.reports.size(), 3u);
  EXPECT_EQ(conv.reports[1].total, 50u);
  EXPECT_EQ(conv.reports[2].iteration, 2u);
  EXPECT_EQ(conv.reports[2].total, 2u);
  // The last allowed epoch may meet it too.
  o.iters = 2;
  EXPECT_TRUE(fit(o).converged);

  // The third report throws. The exception must leave the fit unchanged, and no fourth report may
  // follow.
  Recorder stop(3);
  EXPECT_THROW(fit(options(6), stop), test_support::StopRequest);
  EXPECT_EQ(stop.reports.size(), 3u);
}

TEST(CtmSvi, ZeroEpochsRunOnlyTheFinalPass) {
  const CtmFitResult r = fit(options(0));
  EXPECT_TRUE(r.bound_history.empty());
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.mu, std::vector<double>(kTopics - 1, 0.0));
  EXPECT_EQ(r.sigma, identity_sigma(kTopics - 1));
  EXPECT_EQ(r.initialization, "spectral");
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  NoProgress none;
  // A fresh generator with the seed of fit() is in the state in which the fit received its own, so
  // the start can be rebuilt exactly.
  EXPECT_EQ(r.topic_word, initial_topic_word(svi_corpus().docs, kTopics, kWords, true, std::nullopt, 10000, rng, none).first);
  EXPECT_TRUE(std::isfinite(r.last_bound));
  // The document without words is not skipped: its eta moves to the prior mean, 0.
  for (std::size_t a = 0; a < kTopics - 1; ++a) EXPECT_NEAR(r.eta_mean(4, a), 0.0, 1e-12);
}

TEST(CtmSvi, SameResultsForEveryTeamSizeAndMinibatchShape) {
  // Size 7 cuts 90 documents into twelve full minibatches and one of 6, while 1000 gives a single
  // one. Size 0 must be accepted and give finite topics too.
  for (std::uint64_t batch : {0u, 7u, 1000u}) {
    for (bool diagonal : {false, true}) {
      SCOPED_TRACE(batch);
      SCOPED_TRACE(diagonal);
      CtmSviOptions o = options(3, batch);
      o.diagonal = diagonal;
      o.sigma_shrink = diagonal ? 1.0 : 0.2;
      o.num_threads = 1;
      const CtmFitResult one = fit(o);
      ASSERT_TRUE(one.eta_cov);
      for (double x : one.topic_word.data) ASSERT_TRUE(std::isfinite(x));
      for (int threads : {2, 8}) {
        o.num_threads = threads;
        SCOPED_TRACE(threads);
        expect_same(one, fit(o));
      }
      const std::size_t K1 = kTopics - 1;
      for (std::size_t a = 0; a < K1; ++a)
        for (std::size_t c = 0; c < K1; ++c)
          if (a != c) {
            if (diagonal) {
              EXPECT_EQ(one.sigma[a * K1 + c], 0.0);  // shrunk fully
            }
            if (diagonal) {
              // Document 7 serves as a sample; its block starts at entry 7 * 16 = 112. Diagonal
              // mode must leave exact zeros off the diagonal.
              EXPECT_EQ(one.eta_cov->data[7 * K1 * K1 + a * K1 + c], 0.0f);
            }
          }
    }
  }
}

// A document's covariance follows from its final mean and the final globals, so a fit that drops
// the covariances can rebuild them later. The means must not depend on whether they were kept.
TEST(CtmSvi, DroppedCovariancesAreRecomputedExactly) {
  CtmSviOptions o = options(3);
  const CtmFitResult kept = fit(o);
  ASSERT_TRUE(kept.eta_cov);
  o.keep_eta_cov = false;
  const CtmFitResult dropped = fit(o);
  EXPECT_FALSE(dropped.eta_cov);
  EXPECT_EQ(kept.eta_mean, dropped.eta_mean);
  // Every document, the one without words included, at the final globals.
  EXPECT_EQ(recompute_eta_cov_parallel(dropped, sparse_docs(), quiet, 3), kept.eta_cov->data);
}

}  // namespace ctm_fit_svi_test
