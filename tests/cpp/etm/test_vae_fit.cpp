// The amortised ETM's training loop: its edges (no epochs, batch sizes), reports and stops,
// one random stream per seed, the same bits on every team size, and planted-topic recovery on
// both inference paths.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/seed.hpp"
#include "etm/etm_fixtures.hpp"
#include "models/etm/em.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/etm/vae_fit.hpp"
#include "models/neural/network.hpp"
#include "support/progress.hpp"

namespace etm_vae_fit_test {

using namespace merova;
using namespace merova::etm_test;

namespace {
// Trains the amortised model on planted data and checks its report and poll counts, exact repeats
// and recovered topics. fit() seeds its own generator on each call, so two calls differ only in
// the options or corpus they are given, and whole fits can be compared for equality. options()
// turns early stopping off with a tolerance of 0, and the test of the stop rule sets its own. The
// progress object here serves calls whose reports do not matter.
NoProgress quiet;

const PlantedEtm& corpus() {
  static const PlantedEtm p = [] {
    PlantedEtm c = planted_etm(3, 40, 5, 21, 25, 1.5, 17);
    // The document without words still counts: doc_topic keeps 21 rows, and batches of 10 still
    // come to three.
    c.docs[3].clear();
    return c;
  }();
  return p;
}

EtmVaeOptions options(std::uint64_t epochs = 3, std::uint64_t batch = 10) {
  EtmVaeOptions o;
  o.num_topics = 3;
  o.hidden_size = 6;
  o.iters = epochs;
  o.batch_size = batch;
  o.lr = 0.01;
  o.convergence_tol = 0.0;
  return o;
}

EtmVaeFit fit(const EtmVaeOptions& o, Progress& progress, const PlantedEtm& c = corpus(), std::uint64_t seed = 13) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return fit_etm_vae(c.docs, c.rho, o, rng, progress);
}

}  // namespace

TEST(EtmVae, NoEpochsGivesTheInitialModel) {
  test_support::ReportRecorder progress;
  const EtmVaeFit f = fit(options(0), progress);
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_TRUE(std::isnan(f.bound));
  EXPECT_EQ(f.epochs_run, 0u);
  EXPECT_FALSE(f.converged);
  EXPECT_TRUE(progress.calls.empty());
  // The draws: the encoder, then alpha row by row with scale 1/sqrt(E).
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  // The order of these two draws matters, since both take from one generator: with alpha drawn
  // first, encoder and embeddings would both differ. The 15 values below are 3 topics of 5
  // coordinates.
  EXPECT_EQ(f.encoder, init_etm_encoder(40, 6, 3, rng));
  const std::vector<double> alpha = init_uniform(15, 5, rng);
  EXPECT_EQ(f.topic_embeddings.data, alpha);
  EXPECT_EQ(f.topic_word, topic_word_from_embeddings(corpus().rho, f.topic_embeddings, 1));
  // No generator is passed, so the proportions follow from the encoder and the documents alone.
  EXPECT_EQ(f.doc_topic, etm_vae_doc_topics(f.encoder, PriorKind::Laplace, corpus().docs, quiet, 1));
  ASSERT_EQ(f.doc_topic.rows, 21u);
}

TEST(EtmVae, BatchSizesReportsAndTheStopRule) {
  test_support::ReportRecorder a, b, c;
  // batch_size 0 trains as 1; 21 = 2 x 10 + 1 documents give three batches, the last of one.
  EXPECT_EQ(fit(options(2, 0), a), fit(options(2, 1), b));
  const EtmVaeFit three = fit(options(3, 10), c);
  EXPECT_EQ(c.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  // The loop polls once per batch: 3 epochs of 3 batches.
  EXPECT_EQ(c.polls, 9u);
  EXPECT_EQ(three.fit_history.size(), 3u);
  EXPECT_EQ(three.bound, three.fit_history.back());
  test_support::ReportRecorder d;
  EtmVaeOptions o = options(40, 100);  // one batch per epoch
  // With so large a tolerance the first comparison of two bounds already counts as converged. That
  // needs two epochs, so the run ends at 2 and adds a closing report of (2, 2).
  o.convergence_tol = 1e9;
  const EtmVaeFit early = fit(o, d);
  EXPECT_TRUE(early.converged);
  EXPECT_EQ(early.epochs_run, 2u);
  EXPECT_EQ(d.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 40}, {2, 40}, {2, 2}}));
  EXPECT_EQ(d.polls, 2u);
  // With three polls an epoch, the fourth falls on the first batch of the second epoch, so the
  // stop arrives in the middle of training and must pass out of the fit.
  test_support::PollCounter stop(4);
  EXPECT_THROW(fit(options(5, 10), stop), test_support::StopRequest);
}

TEST(EtmVae, EveryPriorAndTheContrastiveTermTrainAndRepeat) {
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking})
    for (bool contrastive : {false, true}) {
      EtmVaeOptions o = options(3, 10);
      o.loss.prior = prior;
      o.loss.contrastive = contrastive;
      NoProgress none;
      const EtmVaeFit f = fit(o, none);
      EXPECT_EQ(f, fit(o, none));
      EXPECT_EQ(f.prior, prior);
      for (double b : f.fit_history) EXPECT_TRUE(std::isfinite(b));
      for (std::size_t d = 0; d < f.doc_topic.rows; ++d) {
        double total = 0.0;
        for (double x : f.doc_topic.row(d)) total += x;
        // This includes the row of the document without words, whose proportions come from the
        // encoder's biases.
        EXPECT_NEAR(total, 1.0, 1e-12);
      }
    }
}

TEST(EtmVae, SameBitsOnEveryTeam) {
  const PlantedEtm big = planted_etm(10, 600, 16, 300, 40, 1.5, 23);
  EtmVaeOptions o = options(2, 150);
  o.num_topics = 10;
  o.hidden_size = 64;
  o.loss.contrastive = true;
  NoProgress none;
  o.num_threads = 1;
  const EtmVaeFit one = fit(o, none, big);
  // Nothing but the thread count changes between the two fits, and the contrastive term is on so
  // that its work is compared too.
  o.num_threads = 4;
  EXPECT_EQ(one, fit(o, none, big));
}

TEST(EtmRecovery, BothPathsRecoverPlantedTopics) {
  const PlantedEtm p = planted_etm(4, 150, 8, 400, 60, 2.0, 5);
  EtmEmOptions em;
  em.num_topics = 4;
  em.iters = 60;
  NoProgress none;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  const EtmEmFit a = fit_etm_em(p.docs, p.rho, em, rng, none);
  // Learned topics come out in no fixed order, so each planted topic is held against its best
  // match. The check does not ask for a one-to-one pairing.
  for (double c : best_match_cosines(p.beta, a.topic_word)) EXPECT_GE(c, 0.9);

  // 400 documents in batches of 50 give 8 updates an epoch, so 120 epochs make 960 updates; the
  // tolerance of 0 keeps the run from ending early.
  EtmVaeOptions vae = options(120, 50);
  vae.num_topics = 4;
  vae.hidden_size = 32;
  const EtmVaeFit b = fit(vae, none, p);
  for (double c : best_match_cosines(p.beta, b.topic_word)) EXPECT_GE(c, 0.9);
}

}  // namespace etm_vae_fit_test
