// LdaState: the fit's assembled state, its model-file round trip and the checks that a decoded
// state must pass before an object is built from it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/progress.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/lda/lda_fit.hpp"
#include "models/lda/lda_state.hpp"
#include "support/progress.hpp"

namespace merova::lda_state_test {
namespace {

// Fits 3 topics on 20 documents of 30 tokens over 3 * 6 = 18 words. The schedule is 40 main sweeps
// and then 2 samples 5 sweeps apart, 50 in all, which the poll counts below build on. A null
// progress falls back to a silent local one.
LdaState small_fit(GibbsSampler sampler = GibbsSampler::Sparse, std::uint64_t threads = 1, Progress* progress = nullptr,
                   std::uint64_t turbo_merge_every = 1) {
  LdaSettings st;
  st.num_topics = 3;
  st.seed = 5;
  st.sampler = sampler;
  LdaFitOptions o;
  o.iters = 40;
  o.num_samples = 2;
  o.sample_interval = 5;
  o.num_theta_draws = 4;
  o.num_threads = threads;
  o.turbo_merge_every = turbo_merge_every;
  NoProgress none;
  auto corpus = std::make_shared<const Corpus>(testing::planted_corpus(3, 6, 20, 30));
  return fit_lda(lda_fit_corpus(std::move(corpus), st), st, o, progress ? *progress : none);
}

TEST(LdaFit, AssemblesAConsistentState) {
  for (GibbsSampler s : {GibbsSampler::Sparse, GibbsSampler::LightLda, GibbsSampler::Warp, GibbsSampler::Cvb0}) {
    SCOPED_TRACE(gibbs_sampler_name(s));
    const LdaState st = small_fit(s);
    EXPECT_TRUE(st.fitted);
    ASSERT_TRUE(st.topic_word && st.doc_topic && st.topic_model && st.corpus);
    EXPECT_EQ(st.topic_word->rows, 3u);
    EXPECT_EQ(st.topic_word->cols, 18u);
    EXPECT_EQ(st.doc_topic->rows, 20u);
    for (std::size_t k = 0; k < 3; ++k) {
      double sum = 0;
      // The data is stored topic by topic, so word w of topic k sits at k * 18 + w.
      for (std::size_t w = 0; w < 18; ++w) sum += st.topic_word->data[k * 18 + w];
      EXPECT_NEAR(sum, 1.0, 1e-9);
    }
    EXPECT_EQ(st.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    // CVB0 is variational and has no sampled states, so it leaves no theta draws; the two MH
    // samplers in turn leave the fit history empty.
    EXPECT_EQ(st.theta_draws.has_value(), s != GibbsSampler::Cvb0);
    EXPECT_EQ(st.fit_history.empty(), s == GibbsSampler::LightLda || s == GibbsSampler::Warp);
    testing::expect_consistent(*st.topic_model, st.corpus->docs);
    EXPECT_NO_THROW(validate_record(st));
  }
}

TEST(LdaFit, DeterministicPerSeedAndThreads) {
  // Both sides use the same thread count, because the result is fixed by the seed and the thread
  // count together.
  EXPECT_EQ(small_fit(GibbsSampler::Sparse, 3), small_fit(GibbsSampler::Sparse, 3));
  EXPECT_EQ(small_fit(GibbsSampler::Sparse, 1), small_fit(GibbsSampler::Sparse, 1));
}

// Every sampler polls once per sweep (per batch of sweeps when parallel), in the main and the
// sampling phase, draws nothing for it, and stops at the poll that throws.
TEST(LdaFit, PollsOncePerSweepAndStopsThere) {
  struct Case {
    GibbsSampler sampler;
    std::uint64_t threads, turbo, polls;
  };
  // The serial cases poll 40 + 2 * 5 = 50 times. With 3 sweeps per batch the 40 main sweeps take
  // 14 batches, the last one short, and each gap of 5 sweeps takes 2, so 14 + 2 * 2 = 18. CVB0 has
  // no sampling phase and stays at 40.
  for (const Case& c : {Case{GibbsSampler::Sparse, 1, 1, 50}, Case{GibbsSampler::Sparse, 2, 1, 50},
                        Case{GibbsSampler::Sparse, 2, 3, 14 + 2 * 2}, Case{GibbsSampler::LightLda, 1, 1, 50},
                        Case{GibbsSampler::Warp, 1, 1, 50}, Case{GibbsSampler::Cvb0, 1, 1, 40}}) {
    SCOPED_TRACE(std::string(gibbs_sampler_name(c.sampler)) + " threads " + std::to_string(c.threads) + " turbo " +
                 std::to_string(c.turbo));
    test_support::PollCounter counter;
    const LdaState polled = small_fit(c.sampler, c.threads, &counter, c.turbo);
    EXPECT_EQ(counter.polls, c.polls);
    EXPECT_EQ(polled, small_fit(c.sampler, c.threads, nullptr, c.turbo));
    // Poll 7 comes before the end of the main phase in all the cases, the shortest of which has 14
    // main batches.
    test_support::PollCounter stop(7);
    EXPECT_THROW(small_fit(c.sampler, c.threads, &stop, c.turbo), test_support::StopRequest);
    EXPECT_EQ(stop.polls, 7u);
  }
}

TEST(LdaStateFile, RoundTripsExactly) {
  const LdaState st = small_fit();
  const auto body = encode_body(st);
  EXPECT_EQ(body.size(), encoded_size(st));
  EXPECT_EQ(decode_body<LdaState>(body), st);
}

// Encoding accepts an inconsistent state, so the checks are exercised on decoding. Only
// DecodeError is turned into text; another exception type escapes and fails the test.
std::string decode_error(const LdaState& st) {
  const auto body = encode_body(st);
  try {
    decode_body<LdaState>(body);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(LdaStateFile, RejectsInconsistentStates) {
  const LdaState good = small_fit();
  // A case damages one aspect of a good state and names a fragment that the decoder's message must
  // contain, which shows that the intended check refused it.
  struct Case {
    const char* name;
    std::function<void(LdaState&)> spoil;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"zero topics", [](LdaState& s) { s.settings.num_topics = 0; }, "num_topics is 0"},
      {"beta", [](LdaState& s) { s.settings.beta = -1; }, "beta"},
      {"two samplers", [](LdaState& s) { s.unknown_sampler_flags = std::array<bool, 3>{false, true, true}; }, "sampler"},
      {"names", [](LdaState& s) { s.topic_names.pop_back(); }, "topic_names"},
      {"topic_word shape", [](LdaState& s) { s.topic_word->cols -= 1; }, "topic_word"},
      {"topic_word data", [](LdaState& s) { s.topic_word->data.pop_back(); }, "topic_word"},
      {"doc_topic shape", [](LdaState& s) { s.doc_topic->rows += 1; }, "doc_topic"},
      {"theta draws", [](LdaState& s) { s.theta_draws->d2 = 2; }, "theta_draws"},
      {"model topics", [](LdaState& s) { s.settings.num_topics = 4; s.topic_names.push_back("x");
                                          // The names, both matrices and the settings all grow to
                                          // 4 topics, and the theta draws go, so that the earlier
                                          // shape checks pass and the topic model's own 3 topics
                                          // are what fails.
                                          s.topic_word->rows = 4; s.topic_word->data.resize(4 * 18);
                                          s.doc_topic->cols = 4; s.doc_topic->data.resize(20 * 4);
                                          s.theta_draws.reset(); }, "topic model has 3 topics"},
      {"assignments per doc", [](LdaState& s) { s.topic_model->assignments[2].pop_back(); }, "assign"},
      {"assignment swapped", [](LdaState& s) {
         // Same totals, but the rows no longer match the tokens' assignments.
         auto& z = s.topic_model->assignments;
         // Looks for two tokens that differ in both topic and word. Swapping the topics of two
         // tokens of the same word would leave the word's counts unchanged and nothing to detect.
         for (std::size_t d = 0; d < z.size(); ++d)
           for (std::size_t i = 0; i < z[d].size(); ++i)
             for (std::size_t e = d; e < z.size(); ++e)
               for (std::size_t j = 0; j < z[e].size(); ++j)
                 if (z[d][i] != z[e][j] && s.corpus->docs[d][i] != s.corpus->docs[e][j]) {
                   std::swap(z[d][i], z[e][j]);
                   // Stops after one swap, since further swaps could cancel it.
                   return;
                 }
       }, "does not match"},
      {"row order", [](LdaState& s) {
         // Swaps two unequal entries within one row: the counts stay right and only the required
         // descending order is broken.
         for (auto& row : s.topic_model->word_topics)
           if (row.size() >= 2 && row[0] != row[1]) { std::swap(row[0], row[1]); return; }
       }, "descending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps the damage of one case out of the next.
    LdaState bad = good;
    c.spoil(bad);
    EXPECT_NE(decode_error(bad).find(c.expect), std::string::npos) << decode_error(bad);
  }
}

TEST(LdaStateFile, AcceptsStatesWithoutOptionalParts) {
  LdaState st = small_fit();
  st.theta_draws.reset();
  // An empty name list is accepted, unlike the list that is one name short in the test above.
  st.topic_names.clear();
  EXPECT_EQ(decode_error(st), "<no error>");
  // The model and the corpus go together, because the assignments are checked against the corpus
  // tokens.
  st.topic_model.reset();
  st.corpus.reset();
  EXPECT_EQ(decode_error(st), "<no error>");
}

}  // namespace
}  // namespace merova::lda_state_test
