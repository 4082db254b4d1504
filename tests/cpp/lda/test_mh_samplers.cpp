/*
 * Checks topic-model fitting on small planted corpora: alias-table draws, the Warp and LightLDA
 * samplers, CVB0 and the Gibbs warm start. The lower-level sampler tests build a state with an
 * init call, set optional priors or labels on it, run sweeps that change it in place, and then
 * convert it to a TopicModel to compare its counts with the documents. The fit-level tests run
 * whole fits instead and check topic recovery, report timing and repeatability. Generators start
 * from fixed seeds, so a failing test fails the same way on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/random/seed.hpp"
#include "lda_fixtures.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/lda/alias.hpp"
#include "models/lda/cvb0.hpp"
#include "models/lda/fit_mh.hpp"
#include "models/lda/light.hpp"
#include "models/lda/warm_start.hpp"
#include "models/lda/warp.hpp"
#include "support/progress.hpp"

namespace lda_mh_samplers_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::expect_recovers_planted;
using merova::testing::planted_corpus;

TEST(AliasTable, BuildsTheWalkerTableOfTheReferenceExample) {
  const std::vector<double> w = {1, 1, 2};
  const AliasTable t = build_alias_table(w);
  // The mean weight is 4/3, so the weights scale to 0.75, 0.75 and 1.5. Entries 0 and 1 each
  // borrow their missing 0.25 from entry 2, which is left with exactly 1.0; hence both aliases are
  // 2.
  EXPECT_EQ(t.prob, (std::vector<double>{0.75, 0.75, 1.0}));
  EXPECT_EQ(t.alias[0], 2u);
  EXPECT_EQ(t.alias[1], 2u);
  // Weights that sum to zero or contain a NaN cannot be normalised. The table then falls back to
  // uniform: each entry keeps probability 1 and is its own alias.
  for (const std::vector<double>& bad : {std::vector<double>{0, 0}, std::vector<double>{NAN, 1}}) {
    const AliasTable u = build_alias_table(bad);
    EXPECT_EQ(u.prob, (std::vector<double>{1, 1}));
    EXPECT_EQ(u.alias, (std::vector<std::uint32_t>{0, 1}));
  }
  EXPECT_TRUE(build_alias_table(std::vector<double>{}).prob.empty());
  // Draw frequencies follow the weights.
  const std::vector<double> w2 = {1, 3, 0, 4};
  const AliasTable t2 = build_alias_table(w2);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(3);
  std::vector<int> hits(4, 0);
  for (int i = 0; i < 80000; ++i) ++hits[draw_from_alias(t2, rng)];
  // A zero weight must give no draws at all, so this check is exact. The two below are
  // statistical: with 80000 draws the standard deviation of a frequency is under 0.002, well
  // inside the 0.01 tolerance.
  EXPECT_EQ(hits[2], 0);
  EXPECT_NEAR(hits[1] / 80000.0, 3.0 / 8.0, 0.01);
  EXPECT_NEAR(hits[3] / 80000.0, 4.0 / 8.0, 0.01);
}

TEST(Warp, FirstDocumentPhaseKeepsAssignmentsAndConversionIsConsistent) {
  const Corpus c = planted_corpus(3, 5, 10, 12, 1);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  const std::vector<double> alpha(3, 0.1);
  WarpSampler s = init_warp_sampler(c, 3, alpha, 0.05, rng);
  // Right after init each proposal equals the token's current topic, so accepting or rejecting it
  // in the first document phase leaves the assignment as it is.
  EXPECT_EQ(s.proposals, s.assignments);
  const TopicModel m0 = warp_to_topic_model(s);
  expect_consistent(m0, c.docs);
  for (const auto& row : m0.word_topics)
    for (auto e : row) EXPECT_NE(e, 0u);  // exact rows, no empty slots
  for (int i = 0; i < 30; ++i) warp_sweep(s, rng);
  expect_consistent(warp_to_topic_model(s), c.docs);
  // One accumulation adds one normalised estimate, indexed by word and then topic, so each topic's
  // column must sum to 1 over the vocabulary.
  Matrix acc(c.num_words(), 3);
  warp_accumulate_topic_word(s, acc);
  for (std::size_t k = 0; k < 3; ++k) {
    double col = 0;
    for (std::size_t w = 0; w < c.num_words(); ++w) col += acc(w, k);
    EXPECT_NEAR(col, 1.0, 1e-9);
  }
}

TEST(Warp, ExtensionsForPerDocumentPriorsAndSeedWords) {
  const Corpus c = planted_corpus(2, 4, 12, 10, 2);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
  WarpSampler s = init_warp_sampler(c, 2, std::vector<double>{0.1, 0.1}, 0.05, rng);
  // Both extensions are set after init, so the starting assignments come from the plain 0.1 prior
  // and only the sweeps and the estimate below see the new values.
  s.doc_alpha = Matrix(c.num_docs(), 2, 0.2);
  SeedPrior sp;
  sp.word_topics.assign(c.num_words(), {});
  sp.word_extra.assign(c.num_words(), {});
  // The two lists run in parallel: word 0 gets an extra 5.0 in topic 0 and an extra 1.0 in topic
  // 1. Words with empty lists keep the base beta.
  sp.word_topics[0] = {0, 1};
  sp.word_extra[0] = {5.0, 1.0};
  // Each total is the vocabulary size times the base beta 0.05 plus that topic's extras. It has to
  // agree with word_extra, or the columns checked below would not sum to 1.
  sp.topic_beta_sum = {c.num_words() * 0.05 + 5.0, c.num_words() * 0.05 + 1.0};
  s.seed_prior = sp;
  for (int i = 0; i < 10; ++i) warp_sweep(s, rng);
  expect_consistent(warp_to_topic_model(s), c.docs);
  Matrix acc(c.num_words(), 2);
  warp_accumulate_topic_word(s, acc);
  for (std::size_t k = 0; k < 2; ++k) {
    double col = 0;
    for (std::size_t w = 0; w < c.num_words(); ++w) col += acc(w, k);
    EXPECT_NEAR(col, 1.0, 1e-9);
  }
}

TEST(Light, CountsStayTheHistogramsOfTheAssignments) {
  const Corpus c = planted_corpus(3, 5, 10, 12, 3);
  for (std::uint64_t steps : {0u, 1u, 2u, 5u}) {
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(4);
    LightLdaSampler s = init_light_sampler(c, 3, 0.3, 0.05, steps, rng);
    // A copy, because the sweeps overwrite the assignments in place.
    const auto before = s.assignments;
    for (int i = 0; i < 20; ++i) light_sweep(s, rng);
    // With zero MH steps no move is proposed, so twenty sweeps must leave every token where it
    // began.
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
  // Keeps only the iteration number of each report, in call order; the total and the metrics are
  // dropped.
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
  // The sum grows with k so that each topic starts at alpha 0.1, the value the recovery test later
  // expects to have changed.
  p.st.alpha_sum = 0.1 * static_cast<double>(k);
  p.st.beta = 0.05;
  p.st.burn_in = 100;
  p.st.optimize_interval = 50;
  p.st.sampler = warp ? LdaSampler::Warp : LdaSampler::LightLda;
  p.st.mh_steps = 4;
  p.o.iters = 300;
  p.o.num_samples = 3;
  p.o.sample_interval = 5;
  p.o.keep_theta_draws = false;
  p.o.progress_interval = 0;
  return p;
}

MhFitResult fit_mh(const Corpus& c, const MhRun& p, Progress& progress) {
  // The generator is rebuilt from seed 11 on each call, so two calls with equal settings start
  // from the same random stream. The determinism test depends on this.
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
    // With 25 sweeps and a report every 10, reports fall at 10 and 20, and the last sweep adds one
    // at 25 although it is not a multiple of 10.
    p.o.iters = 25;
    p.o.progress_interval = 10;
    p.o.keep_theta_draws = true;
    p.o.num_theta_draws = 3;  // a draw every 4 sweeps, the last 3 kept
    const MhFitResult a = fit_mh(c, p, prog);
    EXPECT_EQ(prog.at, (std::vector<std::uint64_t>{10, 20, 25}));
    EXPECT_EQ(a.theta_draws.size(), 3u);
    NoProgress none;
    // This run differs from the first only in its progress object, so equal results also show that
    // reporting does not disturb the random stream.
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
  // The two matrices are transposed to each other: word_topic is word by topic, phi is topic by
  // word.
  for (std::size_t w = 0; w < c.num_words(); ++w)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r.word_topic(w, k), phi(k, w), 1e-12);
}

TEST(Cvb0, EntriesShareResponsibilitiesAndTheMapModel) {
  const Corpus c = [] {
    Corpus x = planted_corpus(2, 3, 4, 6, 1);
    x.docs[0] = {0, 1, 0};  // entries (0, 2) and (1, 1)
    return x;
  }();
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2);
  Cvb0State s = init_cvb0_state(c, 2, std::vector<double>{0.5, 0.5}, 0.1, rng);
  // Three tokens collapse into two entries, one per distinct word, so document 1 starts at entry
  // 2.
  ASSERT_EQ(s.doc_offsets[1], 2u);
  EXPECT_EQ(s.entry_words[0], 0u);
  EXPECT_EQ(s.entry_counts[0], 2u);
  for (int i = 0; i < 5; ++i) cvb0_sweep(s);
  const TopicModel m = cvb0_map_model(s, c.docs);
  expect_consistent(m, c.docs);
  // Tokens 0 and 2 are the same word and share one entry, hence one set of responsibilities and
  // one topic.
  EXPECT_EQ(m.assignments[0][0], m.assignments[0][2]);
  // Expected tables stay the sums of responsibility x count.
  double total = 0;
  for (double x : s.topic_expected) total += x;
  std::size_t tokens = 0;
  for (const auto& d : c.docs) tokens += d.size();
  // Each entry's responsibilities sum to 1 and are weighted by its count, so the topic totals must
  // add up to the number of tokens after any number of sweeps.
  EXPECT_NEAR(total, static_cast<double>(tokens), 1e-9);
}

TEST(Cvb0, LabelsRestrictTopicsAndTiesMapToTheLowestTopic) {
  const Corpus c = planted_corpus(3, 3, 6, 8, 4);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2);
  Cvb0State s = init_cvb0_state(c, 3, std::vector<double>{0.3, 0.3, 0.3}, 0.1, rng);
  // The labels arrive after init, so the sweeps must move all of document 0's mass onto topic 2.
  s.doc_labels = std::vector<std::vector<std::uint64_t>>(c.num_docs());
  (*s.doc_labels)[0] = {2};  // document 0 may use topic 2 only; the others any topic
  for (int i = 0; i < 10; ++i) cvb0_sweep(s);
  // Responsibilities are stored flat, three per entry, so entry e has topic 2 at e * 3 + 2.
  for (std::size_t e = s.doc_offsets[0]; e < s.doc_offsets[1]; ++e) EXPECT_DOUBLE_EQ(s.responsibilities[e * 3 + 2], 1.0);
  Matrix theta(c.num_docs(), 3);
  cvb0_doc_topic(s, theta);
  // Exactly zero, not merely small: the prior mass of a forbidden topic must not leak into theta.
  EXPECT_EQ(theta(0, 0), 0.0);
  EXPECT_NEAR(theta(0, 2), 1.0, 1e-12);
  // Equal responsibilities everywhere: every token maps to topic 0.
  std::fill(s.responsibilities.begin(), s.responsibilities.end(), 1.0 / 3.0);
  const TopicModel m = cvb0_map_model(s, c.docs);
  for (const auto& z : m.assignments)
    for (auto t : z) EXPECT_EQ(t, 0u);
}

TEST(Cvb0, FitRecoversPlantedTopicsAndStopsOnSmallMovement) {
  const Corpus c = planted_corpus(4, 10, 80, 40, 17);
  LdaSettings st;
  st.num_topics = 4;
  st.alpha_sum = 0.4;
  st.beta = 0.05;
  st.sampler = LdaSampler::Cvb0;
  LdaFitOptions o;
  o.iters = 200;
  o.check_every = 10;
  o.convergence_tol = 1e-4;
  // Equal to check_every, so that reports and trace entries come in step; the size comparison at
  // the end needs this.
  o.progress_interval = 10;
  Recorder prog;
  const Cvb0FitResult r = fit_lda_cvb0(c, seed_rng_from_u64<MultiplicativePcg128>(11), st, o, schedule_of(st, o), prog);
  expect_recovers_planted(r.word_topic, 4, 10);
  expect_consistent(r.model, c.docs);
  EXPECT_TRUE(r.converged);
  EXPECT_FALSE(r.trace.empty());
  EXPECT_EQ(prog.at.size(), r.trace.size());
}

TEST(WarmStart, CountsPerWordAndDeterminism) {
  NoProgress none;
  const Corpus c = planted_corpus(3, 10, 60, 40, 9);
  // Copying the generator gives both runs the same stream.
  auto g1 = seed_rng_from_u64<ChaCha8>(5), g2 = g1;
  const Matrix a = lda_gibbs_warm_start(c.docs, c.num_words(), 3, g1, none);
  const Matrix b = lda_gibbs_warm_start(c.docs, c.num_words(), 3, g2, none);
  EXPECT_EQ(a, b);
  for (std::size_t w = 0; w < c.num_words(); ++w)
    EXPECT_DOUBLE_EQ(a(w, 0) + a(w, 1) + a(w, 2), c.word_counts[w]);
  // The warm start returns counts, while the recovery check works on per-topic word distributions,
  // so each column is divided by its sum first.
  Matrix normalised(c.num_words(), 3);
  for (std::size_t k = 0; k < 3; ++k) {
    double col = 0;
    for (std::size_t w = 0; w < c.num_words(); ++w) col += a(w, k);
    for (std::size_t w = 0; w < c.num_words(); ++w) normalised(w, k) = a(w, k) / col;
  }
  expect_recovers_planted(normalised, 3, 10);
  // K = 1: each word's occurrence count; no tokens: no draws.
  auto g3 = seed_rng_from_u64<ChaCha8>(5);
  const Matrix one = lda_gibbs_warm_start(c.docs, c.num_words(), 1, g3, none);
  for (std::size_t w = 0; w < c.num_words(); ++w) EXPECT_EQ(one(w, 0), c.word_counts[w]);
  auto g4 = seed_rng_from_u64<ChaCha8>(5), g5 = g4;
  const std::vector<std::vector<std::uint32_t>> empty = {{}, {}};
  EXPECT_EQ(lda_gibbs_warm_start(empty, 4, 2, g4, none), Matrix(4, 2));
  // The next output of the used generator matches that of its untouched copy, which shows that
  // nothing was drawn.
  EXPECT_EQ(g4.next_u64(), g5.next_u64());
}

TEST(WarmStart, PollsOncePerSweep) {
  const Corpus c = planted_corpus(3, 10, 20, 10, 9);
  auto g1 = seed_rng_from_u64<ChaCha8>(5), g2 = g1;
  test_support::PollCounter counter;
  NoProgress none;
  EXPECT_EQ(lda_gibbs_warm_start(c.docs, c.num_words(), 3, g1, counter),
            lda_gibbs_warm_start(c.docs, c.num_words(), 3, g2, none));
  // One poll per sweep, so the count is also the number of sweeps. The second counter throws from
  // a poll, and the sampler must let that exception reach the caller.
  EXPECT_EQ(counter.polls, 50u);
  test_support::PollCounter stop(3);
  EXPECT_THROW(lda_gibbs_warm_start(c.docs, c.num_words(), 3, g1, stop), test_support::StopRequest);
}

}  // namespace lda_mh_samplers_test
