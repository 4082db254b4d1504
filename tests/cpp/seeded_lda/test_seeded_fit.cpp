// The seed tables and the SeedPrior built from them, the WarpLDA and CVB0 cores with seeds, the
// whole fit's dispatch and size checks, and the model-file record's checks.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "core/modelfile/body.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/seeded_lda/seed_prior.hpp"
#include "models/seeded_lda/seeded_fit.hpp"
#include "models/seeded_lda/seeded_state.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace seeded_lda_seeded_fit_test {

using namespace merova;
using merova::testing::planted_corpus;

namespace {

// "Apple" and "apple" are separate words, which gives the case-insensitive match something to
// find. Word 1 occurs five times and word 3 once, the counts behind the frequency masses below.
Corpus small_corpus() {
  Corpus c;
  c.vocabulary = {"Apple", "apple", "banana", "cherry", "apricot"};
  c.docs = {{0, 1, 1, 2}, {1, 3, 4}, {}, {1, 1, 2}};
  c.doc_names = {"a", "b", "c", "d"};
  c.doc_labels.assign(4, "");
  return c;
}

// Makes K - 1 seeded topics and one residual. Each seeded topic is given the first two words of
// its own block: with K = 3 and blocks of six, these are w0, w1 and w6, w7.
SeededSettings planted_settings(std::size_t k, std::size_t block, GibbsSampler sampler) {
  SeededSettings st;
  // Written as j + 1 < k because k - 1 would wrap to a huge value for k = 0.
  for (std::size_t j = 0; j + 1 < k; ++j) {
    st.seed_names.push_back("t" + std::to_string(j));
    st.seed_words.push_back({"w" + std::to_string(j * block), "w" + std::to_string(j * block + 1)});
  }
  st.residual = 1;
  st.alpha = 0.2;
  st.beta = 0.05;
  st.weight = 0.05;
  st.seed_prior = "uniform";
  st.sampler = sampler;
  return st;
}

}  // namespace

TEST(SeedPrior, TablesAndMasses) {
  const Corpus c = small_corpus();
  // The repeated "apple" tests duplicates, "nope" matches no word, and "ap*" is a literal under
  // fixed matching, so the second row stays empty until the mode becomes glob.
  const std::vector<std::vector<std::string>> groups = {{"apple", "apple", "cherry", "nope"}, {"ap*"}};
  SeedSpec spec;
  spec.patterns = &groups;
  spec.weight = 0.01;
  // Fixed, case-sensitive: repeats kept in pattern order; frequency masses are counts x 1.
  SeedTables t = resolve_seed_tables(spec, c, 3);
  EXPECT_EQ(t.seeds, (std::vector<std::vector<std::uint64_t>>{{1, 1, 3}, {}, {}}));
  // Word 1 occurs five times, giving 5 * 0.01 * 100 = 5, and word 3 occurs once, giving 1. The
  // residual topic has no patterns and so no seeds.
  EXPECT_EQ(t.masses, (std::vector<std::vector<double>>{{5 * 0.01 * 100, 5 * 0.01 * 100, 1 * 0.01 * 100}, {}, {}}));
  spec.prior = SeedPriorKind::Uniform;
  spec.seed_match = "glob";
  spec.case_insensitive = true;
  t = resolve_seed_tables(spec, c, 3);
  // The repeated "apple" now adds nothing: row 0 lists each matching word once. Ignoring case
  // brings in word 0, and the glob also reaches "apricot", word 4.
  EXPECT_EQ(t.seeds, (std::vector<std::vector<std::uint64_t>>{{0, 1, 3}, {0, 1, 4}, {}}));
  EXPECT_EQ(t.masses[1], (std::vector<double>{1.0, 1.0, 1.0}));
  const Matrix m = seed_mass_matrix(t, 5);
  // One row of five words per topic, with 0 where a word is not a seed. The residual row is all
  // zeros.
  EXPECT_EQ(m.data, (std::vector<double>{1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0}));
  // The mode name itself is compared exactly, even though case-insensitive matching of the words
  // is still switched on.
  spec.seed_match = "Fixed";
  EXPECT_EQ(test_support::value_error_of([&] { resolve_seed_tables(spec, c, 3); }),
            "seed_match must be \"fixed\", \"glob\", or \"regex\", got \"Fixed\"");
  EXPECT_EQ(seed_mass(SeedPriorKind::Frequency, 50, 0.01), 50 * 0.01 * 100);
  EXPECT_EQ(seed_mass(SeedPriorKind::Uniform, 50, 0.01), 1.0);
}

TEST(SeedPrior, BuildsTheEnginesSeedPrior) {
  // Row 0 lists word 2 twice (the first mass wins) and an id beyond V; word 1 is in two rows.
  const SeedTables t{{{2, 1, 2, 9}, {1}, {}}, {{4.0, 0.5, 7.0, 1.0}, {2.5}, {}}};
  const SeedPrior sp = build_seed_prior(t, 3, 4, 0.1);
  // Each total is V * beta plus the masses kept in that row: 4.9, 2.9 and 0.4. The 7.0 of the
  // repeated word and the 1.0 of word 9 must not be counted, or the totals would disagree with the
  // lists below. The comparison is exact, so the additions follow the row's order.
  EXPECT_EQ(sp.topic_beta_sum, (std::vector<double>{4 * 0.1 + 4.0 + 0.5, 4 * 0.1 + 2.5, 4 * 0.1}));
  // The lists are turned round to be indexed by word, with topics and masses in parallel: word 1
  // has topics 0 and 1 with extra masses 0.5 and 2.5.
  EXPECT_EQ(sp.word_topics, (std::vector<std::vector<std::uint32_t>>{{}, {0, 1}, {0}, {}}));
  EXPECT_EQ(sp.word_extra, (std::vector<std::vector<double>>{{}, {0.5, 2.5}, {4.0}, {}}));
}

TEST(SeededCores, WarpAndCvb0WithSeeds) {
  const Corpus c = planted_corpus(3, 6, 40, 25, 9);
  for (GibbsSampler sampler : {GibbsSampler::Warp, GibbsSampler::Cvb0}) {
    SCOPED_TRACE(gibbs_sampler_name(sampler));
    const SeededSettings st = planted_settings(3, 6, sampler);
    SeededFitOptions o;
    o.iters = 40;
    o.num_theta_draws = 25;
    test_support::PollCounter polls;
    const SeededResult r = fit_seeded_lda(seeded_fit_input(c, st), st, o, polls);
    // One poll for each of the 40 sweeps, so a caller can interrupt between sweeps.
    EXPECT_EQ(polls.polls, 40u);
    EXPECT_EQ(r.topic_names, (std::vector<std::string>{"t0", "t1", "residual_1"}));
    EXPECT_TRUE(r.fit_history.empty());
    EXPECT_FALSE(r.converged);
    ASSERT_TRUE(r.topic_word && r.doc_topic);
    ASSERT_EQ(r.topic_word->rows, 3u);
    for (std::size_t t = 0; t < 3; ++t) {
      double s = 0, block = 0;
      for (std::size_t w = 0; w < 18; ++w) s += (*r.topic_word)(t, w);
      for (std::size_t w = t * 6; w < t * 6 + 6; ++w) block += (*r.topic_word)(t, w);
      EXPECT_NEAR(s, 1.0, 1e-9);
      // Only the seeded topics are tied to a known block, so the residual topic is checked for its
      // sum alone.
      if (t < 2) {
        EXPECT_GT(block, 0.8) << "seeded topic " << t;
      }
    }
    if (sampler == GibbsSampler::Warp) {
      ASSERT_TRUE(r.theta_draws);  // iters 40, G 25: H = 1, the last 25 sweeps
      EXPECT_EQ(r.theta_draws->d0, 25u);
      EXPECT_EQ(r.theta_draws->d1, 40u);
    } else {
      EXPECT_FALSE(r.theta_draws);
    }
    // Deterministic per seed; a stop thrown by a poll propagates.
    test_support::PollCounter again;
    // Uses a fresh counter, so the second fit shares only the input and options with the first.
    EXPECT_EQ(fit_seeded_lda(seeded_fit_input(c, st), st, o, again).topic_word, r.topic_word);
    // This counter stops the run from inside a poll, and the exception has to leave the fit
    // instead of being turned into a partial result.
    test_support::PollCounter stop(3);
    EXPECT_THROW(fit_seeded_lda(seeded_fit_input(c, st), st, o, stop), test_support::StopRequest);
    // These cores take no per-document prior: refused before the generator is seeded.
    o.doc_alpha = Matrix(c.num_docs(), 3, 1.0);
    test_support::PollCounter unused;
    EXPECT_EQ(test_support::value_error_of([&] { fit_seeded_lda(seeded_fit_input(c, st), st, o, unused); }),
              std::string("sampler=\"") + gibbs_sampler_name(sampler) + "\" does not support doc_topic_prior yet; use "
                                                                     "sampler=\"sparse\"");
    EXPECT_EQ(unused.polls, 0u);
  }
}

TEST(SeededCores, ZeroSweepsAndEmptySeedRows) {
  const Corpus c = planted_corpus(2, 5, 10, 10, 2);
  SeededSettings st = planted_settings(2, 5, GibbsSampler::Warp);
  // Replaces the seed words from the helper but keeps one row for the one seeded name, since the
  // two lists must have equal length.
  st.seed_words = {{"missing"}};  // a seeded topic whose patterns match nothing
  SeededFitOptions o;
  o.iters = 0;
  for (GibbsSampler s : {GibbsSampler::Sparse, GibbsSampler::Warp, GibbsSampler::Cvb0}) {
    st.sampler = s;
    NoProgress none;
    const SeededResult r = fit_seeded_lda(seeded_fit_input(c, st), st, o, none);
    EXPECT_FALSE(r.theta_draws);
    EXPECT_TRUE(r.fit_history.empty());
    // Even without a sweep the proportions must be normalised for each document under all three
    // samplers.
    for (std::size_t d = 0; d < c.num_docs(); ++d) EXPECT_NEAR((*r.doc_topic)(d, 0) + (*r.doc_topic)(d, 1), 1.0, 1e-12);
  }
}

TEST(SeededFit, ChecksBeforeWork) {
  const Corpus c = small_corpus();
  SeededSettings st;
  st.seed_names = {"a"};
  st.seed_words = {{"apple"}};
  st.residual = 1;
  EXPECT_EQ(test_support::value_error_of([&] { check_doc_prior_supported(GibbsSampler::Warp); }),
            "sampler=\"warp\" does not support doc_topic_prior yet; use sampler=\"sparse\"");
  EXPECT_EQ(test_support::value_error_of([&] { check_doc_prior_supported(GibbsSampler::Cvb0); }),
            "sampler=\"cvb0\" does not support doc_topic_prior yet; use sampler=\"sparse\"");
  // Must return without throwing; an exception here would fail the test.
  check_doc_prior_supported(GibbsSampler::Sparse);
  // K past 32-bit topic ids, and a K x V table that cannot be allocated, name `residual`.
  for (std::uint64_t r : {std::uint64_t{1} << 32, std::uint64_t{1} << 60}) {
    st.residual = r;
    EXPECT_EQ(test_support::value_error_of([&] { check_seeded_sizes(st, c); }), "residual is too large to allocate");
    // The fit's input is refused before its K seed rows are allocated.
    EXPECT_EQ(test_support::value_error_of([&] { seeded_fit_input(c, st); }), "residual is too large to allocate");
  }
  // A residual that S + R would wrap to a small K.
  st.residual = ~std::uint64_t{0};
  EXPECT_EQ(test_support::value_error_of([&] { checked_seeded_settings(st, "sparse"); }),
            "residual is too large to allocate");
  // Leaves K = 1, a single seeded topic, which is below the minimum of two.
  st.residual = 0;
  EXPECT_EQ(test_support::value_error_of([&] { checked_seeded_settings(st, "sparse"); }),
            "need at least 2 topics (seeded + residual)");
  // The per-document prior as read: rows, then widths of every row, then values.
  const auto read_of = [](std::size_t rows, std::size_t cols, std::vector<double> values) {
    Matrix m(rows, cols);
    m.data = std::move(values);
    return MatrixRead{std::move(m)};
  };
  EXPECT_EQ(test_support::value_error_of([&] { checked_doc_topic_prior(read_of(1, 2, {1, 1}), 2, 2); }),
            "doc_topic_prior has 1 rows but corpus has 2 documents");
  // Rows {0, 1} and {1}: ragged, the first row's width kept, the zero not yet looked at.
  EXPECT_EQ(test_support::value_error_of([&] { checked_doc_topic_prior(MatrixRead{Matrix(2, 2), true}, 2, 2); }),
            "each doc_topic_prior row must have num_topics entries");
  EXPECT_EQ(test_support::value_error_of([&] { checked_doc_topic_prior(read_of(2, 3, {1, 1, 1, 1, 1, 1}), 2, 2); }),
            "each doc_topic_prior row must have num_topics entries");
  EXPECT_EQ(test_support::value_error_of([&] { checked_doc_topic_prior(read_of(2, 2, {1, 1, 1, 0}), 2, 2); }),
            "doc_topic_prior entries must be finite and > 0");
  EXPECT_EQ(checked_doc_topic_prior(read_of(2, 2, {1, 2, 3, 4}), 2, 2).data, (std::vector<double>{1, 2, 3, 4}));
  // No documents, no rows: a 0 x K prior.
  EXPECT_EQ(checked_doc_topic_prior(MatrixRead{}, 0, 2).cols, 2u);
}

TEST(SeededState, RecordChecks) {
  // A consistent record to damage: two seeded topics and one residual give K = 3, with five words,
  // four documents and two draws, so the draws hold 2 * 4 * 3 = 24 values. An empty seed row is
  // allowed.
  SeededState good;
  good.settings.seed_names = {"a", "b"};
  good.settings.seed_words = {{"x"}, {}};
  good.settings.residual = 1;
  good.topic_names = {"a", "b", "residual_1"};
  good.corpus = small_corpus();
  good.topic_word = Matrix(3, 5, 0.2);
  good.doc_topic = Matrix(4, 3, 1.0 / 3);
  good.theta_draws = Array3F32{2, 4, 3, std::vector<float>(24, 0.25f)};
  // The undamaged record has to pass first; otherwise the cases below could be refused for a
  // reason they share.
  validate_record(good);
  // Each entry spoils one field and names the start of the expected message. The huge residual is
  // caught even though adding the two seeded topics would wrap it to K = 1.
  const std::vector<std::pair<std::function<void(SeededState&)>, std::string>> cases = {
      {[](SeededState& s) { s.settings.alpha = 0; }, "alpha 0 is out of range"},
      {[](SeededState& s) { s.settings.beta = -1; }, "beta -1 is out of range"},
      {[](SeededState& s) { s.settings.weight = 1.5; }, "weight 1.5 is out of range"},
      {[](SeededState& s) { s.settings.seed_prior = "freq"; }, "unknown seed_prior \"freq\""},
      {[](SeededState& s) { s.settings.seed_match = "Glob"; }, "unknown seed_match \"Glob\""},
      {[](SeededState& s) { s.unknown_sampler_flags = std::array<bool, 2>{true, true}; }, "both sampler flags are set"},
      {[](SeededState& s) { s.settings.seed_words.pop_back(); }, "seed_words has 1 entries, expected 2"},
      {[](SeededState& s) { s.settings.residual = ~std::uint64_t{0}; }, "residual 18446744073709551615 with 2 seeded"},
      {[](SeededState& s) { s.topic_names.pop_back(); }, "topic_names has 2 entries, expected 3"},
      {[](SeededState& s) { s.topic_word->cols = 4; }, "topic_word is 3 x 4, expected 3 x 5"},
      {[](SeededState& s) { s.doc_topic->rows = 3; }, "doc_topic is 3 x 3, expected 4 x 3"},
      {[](SeededState& s) { s.theta_draws->d2 = 2; }, "theta_draws is 2 x 4 x 2, expected draws x 4 x 3"},
  };
  for (const auto& [mutate, message] : cases) {
    SeededState s = good;
    mutate(s);
    try {
      validate_record(s);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const DecodeError& e) {
      // Searching backwards from position 0 finds only a match at the very start, so this tests
      // for a prefix and the message may carry on after it.
      EXPECT_EQ(e.detail().rfind(message, 0), 0u) << e.detail();
    }
  }
  // Field 1 is not compared; without a corpus the arrays are checked against K alone.
  SeededState s = good;
  s.num_topics = 99;
  s.corpus.reset();
  // Seven columns are accepted because the width is compared with the vocabulary, and the corpus
  // holding it was just removed.
  s.topic_word->cols = 7;
  validate_record(s);
}

}  // namespace seeded_lda_seeded_fit_test
