/*
 * Runs the Metropolis-Hastings LDA samplers and the CVB0 fit on small planted corpora, whose
 * topics are known in advance. One test drives a sampler sweep by sweep; the others run whole fits
 * from a settings record and an options record. The schedule is computed from those same two
 * records at the call, so a test has to finish its changes to them first. Generators start from
 * fixed seeds, which makes exact comparison of two runs possible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/lda/fit_cvb0.hpp"
#include "models/lda/fit_mh.hpp"
#include "models/lda/light.hpp"
#include "support/progress.hpp"

namespace lda_mh_fit_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::expect_recovers_planted;
using merova::testing::planted_corpus;

TEST(Light, CountsStayTheHistogramsOfTheAssignments) {
  const Corpus c = planted_corpus(3, 5, 10, 12, 3);
  for (std::uint64_t steps : {0u, 1u, 2u, 5u}) {
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
    LightLdaSampler s = init_light_sampler(c, 3, 0.3, 0.05, steps, rng);
    const auto before = s.assignments;
    for (int i = 0; i < 20; ++i) light_sweep(s, rng);
    // With zero steps no token gets a proposal, so twenty sweeps must leave the assignments
    // untouched, while the count and proportion checks below still have to hold.
    if (steps == 0) {
      EXPECT_EQ(s.assignments, before);
    }
    expect_consistent(light_to_topic_model(s), c.docs);
    Matrix theta(c.num_docs(), 3);
    light_doc_topic(s, theta);
    for (std::size_t d = 0; d < c.num_docs(); ++d) EXPECT_NEAR(theta(d, 0) + theta(d, 1) + theta(d, 2), 1.0, 1e-12);
  }
}

namespace {

struct Recorder : Progress {
  std::vector<std::uint64_t> at;
  // Keeps the sweep numbers alone; the total and the metrics are dropped.
  void report(std::uint64_t i, std::uint64_t, std::initializer_list<Metric>) override { at.push_back(i); }
};

// The records of an MH fit: no kept draws and no reports unless a test asks for them.
struct MhRun {
  LdaSettings st;
  LdaFitOptions o;
};

MhRun mh_params(std::size_t k, bool warp) {
  MhRun p;
  p.st.num_topics = k;
  // Spread over k topics this starts alpha at 0.1 per topic, the value the recovery test later
  // expects alpha[0] to have left.
  p.st.alpha_sum = 0.1 * static_cast<double>(k);
  p.st.beta = 0.05;
  p.st.burn_in = 100;
  p.st.optimize_interval = 50;
  p.st.sampler = warp ? GibbsSampler::Warp : GibbsSampler::LightLda;
  p.st.mh_steps = 4;
  p.o.iters = 300;
  p.o.num_samples = 3;
  p.o.sample_interval = 5;
  p.o.keep_theta_draws = false;
  p.o.progress_interval = 0;
  return p;
}

MhFitResult fit_mh(const Corpus& c, const MhRun& p, Progress& progress) {
  // The generator is rebuilt from the same seed on each call, so two fits with equal records can
  // be compared exactly.
  return fit_lda_mh(c, seed_rng_from_u64<MultiplicativePcg128>(11), p.st, p.o, schedule_of(p.st, p.o), progress);
}

}  // namespace

TEST(MhFit, BothSamplersRecoverPlantedTopics) {
  const Corpus c = planted_corpus(4, 10, 80, 40, 17);
  for (bool warp : {true, false}) {
    NoProgress none;
    MhFitResult r = fit_mh(c, mh_params(4, warp), none);
    expect_consistent(r.model, c.docs);
    expect_recovers_planted(r.word_topic, 4, 10);
    EXPECT_NE(r.model.alpha[0], 0.1) << "re-estimated";
  }
}

TEST(MhFit, ScheduleAndDeterminism) {
  const Corpus c = planted_corpus(3, 6, 20, 15, 5);
  for (bool warp : {true, false}) {
    Recorder prog;
    auto p = mh_params(3, warp);
    p.o.iters = 25;
    p.o.progress_interval = 10;
    p.o.keep_theta_draws = true;
    p.o.num_theta_draws = 3;  // a draw every 4 sweeps, the last 3 kept
    const MhFitResult a = fit_mh(c, p, prog);
    // Multiples of 10 are reported, and so is the last sweep, 25, although it is not a multiple.
    EXPECT_EQ(prog.at, (std::vector<std::uint64_t>{10, 20, 25}));
    EXPECT_EQ(a.theta_draws.size(), 3u);
    NoProgress none;
    // The second fit runs without a recorder, so equality also shows that reporting does not
    // disturb the draws.
    const MhFitResult b = fit_mh(c, p, none);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.word_topic, b.word_topic);
  }
  // sample_interval 0: every snapshot is the same state.
  auto p = mh_params(3, true);
  p.o.iters = 5;
  p.o.sample_interval = 0;
  p.o.num_samples = 4;
  NoProgress none;
  const MhFitResult r = fit_mh(c, p, none);
  Matrix once(c.num_words(), 3);
  // The terminal model's phi equals the averaged estimates (no seed prior).
  const Matrix phi = topic_word_from_model(r.model);
  // The fit's estimate is indexed word by topic and phi topic by word, hence the swapped indices.
  for (std::size_t w = 0; w < c.num_words(); ++w)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.word_topic(w, k), phi(k, w), 1e-12);
}

TEST(Cvb0, FitRecoversPlantedTopicsAndStopsOnSmallMovement) {
  const Corpus c = planted_corpus(4, 10, 80, 40, 17);
  LdaSettings st;
  st.num_topics = 4;
  st.alpha_sum = 0.4;
  st.beta = 0.05;
  st.sampler = GibbsSampler::Cvb0;
  LdaFitOptions o;
  o.iters = 200;
  o.check_every = 10;
  o.convergence_tol = 1e-4;
  // Same interval as check_every, so reports and trace points fall on the same sweeps and their
  // counts can be compared at the end.
  o.progress_interval = 10;
  Recorder prog;
  const Cvb0FitResult r = fit_lda_cvb0(c, seed_rng_from_u64<MultiplicativePcg128>(11), st, o, schedule_of(st, o), prog);
  expect_recovers_planted(r.word_topic, 4, 10);
  expect_consistent(r.model, c.docs);
  EXPECT_TRUE(r.converged);
  EXPECT_FALSE(r.trace.empty());
  EXPECT_EQ(prog.at.size(), r.trace.size());
}

}  // namespace lda_mh_fit_test
