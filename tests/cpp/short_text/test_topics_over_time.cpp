/*
 * Tests the topics-over-time model from its arithmetic up to its saved record. The first tests pin
 * the Beta helpers and the mapping of raw times into (0, 1); the next run whole fits on a
 * synthetic corpus whose two word blocks are separated in time; the last encodes a fitted state,
 * decodes it and damages it field by field. Times pass through normalize_times before a fit, or
 * are written directly as values inside (0, 1), and the range it returns is stored with the fit.
 * Fits through run share one recipe of priors and seeding, so results differ only by corpus,
 * times, topic count, sweeps and seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/short_text/topics_over_time.hpp"
#include "models/short_text/topics_over_time_state.hpp"
#include "short_text_fixtures.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace short_text_topics_over_time_test {

using namespace merova;
using merova::test_support::PollCounter;
using merova::test_support::StopRequest;
using merova::test_support::value_error_of;
using merova::testing::corpus_of;
using merova::testing::refusal_of;

namespace {

using merova::testing::Docs;
const double kNaN = std::numeric_limits<double>::quiet_NaN();


// Two word blocks; block-0 documents early in time, block-1 documents late.
struct Timed {
  Corpus corpus;
  std::vector<double> times;
};
// Even documents draw words 0-4 and odd ones words 5-9. With 40 documents the even times run from
// 0.05 to 0.335 and the odd ones from 0.6075 to 0.8925, so the blocks never overlap in time. The
// generator is a fixed 32-bit recurrence that relies on unsigned wraparound, which gives the same
// corpus on every platform.
Timed timed_corpus(std::size_t num_docs = 40) {
  Docs docs;
  std::vector<double> times;
  std::uint32_t x = 99;
  for (std::size_t d = 0; d < num_docs; ++d) {
    std::vector<std::uint32_t> doc;
    for (int i = 0; i < 8; ++i) {
      x = x * 1103515245u + 12345u;
      // The low bits of such a recurrence have short periods, hence the shift before the
      // remainder.
      doc.push_back(static_cast<std::uint32_t>((d % 2) * 5 + (x >> 16) % 5));
    }
    docs.push_back(doc);
    times.push_back((d % 2 ? 0.6 : 0.05) + 0.3 * static_cast<double>(d) / static_cast<double>(num_docs));
  }
  return {corpus_of(docs, 10), times};
}

// Takes times that are already normalised. The document prior is 50 / k per topic, so its sum
// stays 50 whatever k is: 25 each for two topics, 12.5 each for four.
TopicsOverTimeFit run(const Corpus& c, const std::vector<double>& t, std::uint64_t k, std::uint64_t iters,
                      std::uint64_t seed = 13) {
  NoProgress none;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return fit_topics_over_time(topics_over_time_input(c, k), t, std::vector<double>(k, 50.0 / static_cast<double>(k)), 0.1,
                              iters, none, rng);
}

}  // namespace

TEST(TimeProfiles, PeaksMeansAndTheirRawUnits) {
  struct Case {
    double a, b, peak, mean;
  };
  // An interior peak is (a - 1) / (a + b - 2), so (3, 2) gives 2/3. A density that rises towards
  // one end only peaks there, at 0 or 1; the flat (1, 1) and the two-ended (0.5, 0.5) have no
  // single peak and yield NaN.
  const std::vector<Case> cases{
      {2, 2, 0.5, 0.5},   {1, 1, kNaN, 0.5},  {0.5, 0.5, kNaN, 0.5}, {0.5, 2, 0, 0.2},
      {1, 3, 0, 0.25},    {0.5, 1, 0, 1.0 / 3}, {3, 1, 1, 0.75},     {2, 0.5, 1, 0.8},
      {1, 0.5, 1, 2.0 / 3}, {3, 2, 2.0 / 3, 0.6},
  };
  for (const Case& c : cases) {
    const double peak = beta_peak(c.a, c.b);
    // NaN compares unequal to itself, so the cases without a peak need their own branch.
    if (std::isnan(c.peak))
      EXPECT_TRUE(std::isnan(peak)) << c.a << " " << c.b;
    else
      EXPECT_DOUBLE_EQ(peak, c.peak) << c.a << " " << c.b;
    EXPECT_DOUBLE_EQ(c.a / (c.a + c.b), c.mean);
  }
  EXPECT_EQ(time_from_normalized(0.5, 1990, 2020), 2005);
  EXPECT_EQ(time_from_normalized(0.0, 1990, 2020), 1990);
  // The comparison is exact: the upper end must come back as time_max itself, with no rounding
  // left from scaling the span.
  EXPECT_EQ(time_from_normalized(1.0, 0.1, 0.7), 0.7);
  EXPECT_TRUE(std::isnan(time_from_normalized(kNaN, 1990, 2020)));
  // The difference big - (-big) overflows to infinity, so these two cases fail if the span is
  // formed directly.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(time_from_normalized(0.5, -big, big), 0.0);
  EXPECT_EQ(time_from_normalized(1.0, -big, big), big);
  EXPECT_NEAR(beta_log_normalizer(2, 3), std::log(12.0), 1e-5);  // 1 / B(2, 3) = 12; Stirling's series
}

TEST(TimeProfiles, MomentEstimates) {
  // The arguments are a count, a sum and a sum of squares. A topic without tokens has no moments
  // and gets the uniform pair.
  EXPECT_EQ(beta_from_moments(0, 0, 0), std::make_pair(1.0, 1.0));
  EXPECT_EQ(beta_from_moments(4, 2, 1), std::make_pair(1.0, 1.0));  // all at 0.5: no variance
  // Mean 0.3, variance 0.01: c = 20, (6, 14).
  const auto ab = beta_from_moments(10, 3, 10 * (0.01 + 0.09));
  // The concentration is 0.3 * 0.7 / 0.01 - 1 = 20, split by the mean into 0.3 * 20 and 0.7 * 20.
  EXPECT_NEAR(ab.first, 6, 1e-9);
  EXPECT_NEAR(ab.second, 14, 1e-9);
  // A tiny variance: the larger parameter is brought to 1000, the ratio kept.
  const auto capped = beta_from_moments(1, 0.25, 0.0625 + 1e-9);
  // Mean 0.25 with variance 1e-9 gives a concentration near 1.9e8. Scaling both parameters
  // together leaves about (333.3, 1000), which keeps the mean.
  EXPECT_DOUBLE_EQ(capped.second, 1000);
  EXPECT_NEAR(capped.first / capped.second, 1.0 / 3, 1e-9);
  // Only a pair whose larger parameter was brought to the cap counts as at the cap.
  EXPECT_TRUE(beta_at_shape_cap(capped.first, capped.second));
  EXPECT_TRUE(beta_at_shape_cap(2.5, 1000));
  EXPECT_FALSE(beta_at_shape_cap(ab.first, ab.second));
  EXPECT_FALSE(beta_at_shape_cap(1, 1));
  EXPECT_FALSE(beta_at_shape_cap(999.99, 2));
  // Mean near 0 with a large variance: a falls below 0.01 -> uniform.
  EXPECT_EQ(beta_from_moments(1, 0.001, 0.0009), std::make_pair(1.0, 1.0));
}

TEST(TimeProfiles, Normalisation) {
  NormalizedTimes n = normalize_times(std::vector<double>{10, 20, 15, 10});
  // The ends are pulled in from 0 and 1 because the Beta weights use log(t) and log(1 - t), which
  // must stay finite.
  EXPECT_EQ(n.times, (std::vector<double>{1e-6, 0.999999, 0.5, 1e-6}));
  EXPECT_EQ(n.time_min, 10);
  EXPECT_EQ(n.time_max, 20);
  EXPECT_FALSE(n.identical);
  // Equal times have a span of zero, which cannot be divided by; they all go to the middle and the
  // flag reports it.
  n = normalize_times(std::vector<double>{7, 7});
  EXPECT_TRUE(n.identical);
  EXPECT_EQ(n.times, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(n.time_min, 7);
  // A span past the double range is taken in halves.
  const double big = std::numeric_limits<double>::max();
  n = normalize_times(std::vector<double>{-big, big, 0});
  EXPECT_EQ(n.times, (std::vector<double>{1e-6, 0.999999, 0.5}));
}

TEST(TopicsOverTimeFit, RecoversTimeSeparatedTopics) {
  const Timed t = timed_corpus();
  const TopicsOverTimeFit f = run(t.corpus, normalize_times(t.times).times, 2, 60);
  // Topic labels are interchangeable, so the early topic has to be found from its words before
  // anything is compared.
  ASSERT_EQ(f.topic_word.rows, 2u);
  // The topic of block 0 (words 0-4) is the early one.
  const std::size_t early = f.topic_word(0, 0) > f.topic_word(1, 0) ? 0 : 1;
  double mass = 0;
  for (int w = 0; w < 5; ++w) mass += f.topic_word(early, w);
  EXPECT_GT(mass, 0.9);
  // If the topics match the blocks, the normalised means are near 0.17 and 0.83, so both bounds
  // leave ample room for sampling noise.
  EXPECT_LT(f.topic_mean_normalized[early], 0.4);
  EXPECT_GT(f.topic_mean_normalized[1 - early], 0.6);
  for (std::size_t d = 0; d < t.corpus.docs.size(); ++d) {
    EXPECT_NEAR(f.doc_topic(d, 0) + f.doc_topic(d, 1), 1.0, 1e-12);
    // The bound is only a majority because the prior weight of 25 per topic outweighs a document's
    // 8 tokens.
    EXPECT_GT(f.doc_topic(d, d % 2 ? 1 - early : early), 0.5);
  }
  for (const auto& [a, b] : f.topic_time) {
    EXPECT_GE(a, 0.01);
    EXPECT_LE(std::max(a, b), 1000);
  }
  EXPECT_FALSE(f.converged);
}

TEST(TopicsOverTimeFit, TraceSchedule) {
  const Timed t = timed_corpus(6);
  const auto times = normalize_times(t.times).times;
  struct Case {
    std::uint64_t iters;
    std::vector<std::uint64_t> sweeps;
  };
  // The final sweep is appended separately since it may lie off the grid: for 1000 sweeps the grid
  // 1, 41, ... ends at 961.
  auto from = [](std::uint64_t first, std::uint64_t step, std::uint64_t last, std::uint64_t final_sweep) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t x = first; x <= last; x += step) v.push_back(x);
    v.push_back(final_sweep);
    return v;
  };
  const std::vector<Case> cases{
      {0, {}}, {1, {1}}, {3, {1, 2, 3}}, {50, from(1, 2, 49, 50)}, {1000, from(1, 40, 961, 1000)}};
  for (const Case& c : cases) {
    const TopicsOverTimeFit f = run(t.corpus, times, 3, c.iters);
    std::vector<std::uint64_t> got;
    for (const auto& p : f.fit_history) got.push_back(p.first);
    EXPECT_EQ(got, c.sweeps) << c.iters;
  }
  // 25 grid points and the final sweep.
  EXPECT_EQ(run(t.corpus, times, 3, 1000).fit_history.size(), 26u);
}

TEST(TopicsOverTimeFit, IdenticalTimesEmptyDocumentsAndOneTopic) {
  Timed t = timed_corpus(10);
  t.corpus.docs[3].clear();
  // Every time equal to 0.5 is what normalize_times returns for identical input; with no variance
  // each topic keeps the uniform pair, which has no peak and mean 0.5.
  const std::vector<double> half(10, 0.5);
  const TopicsOverTimeFit f = run(t.corpus, half, 4, 5);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(f.topic_time[k], std::make_pair(1.0, 1.0));
    EXPECT_TRUE(std::isnan(f.topic_peak_normalized[k]));
    EXPECT_EQ(f.topic_mean_normalized[k], 0.5);
    // Document 3 has no tokens, so only the prior is left: 12.5 / 50.
    EXPECT_EQ(f.doc_topic(3, k), 0.25);
  }
  const TopicsOverTimeFit one = run(t.corpus, half, 1, 3);
  for (std::size_t d = 0; d < 10; ++d) EXPECT_EQ(one.doc_topic(d, 0), 1.0);
  EXPECT_EQ(one.topic_time.size(), 1u);
  // The likelihood of all-empty documents is 0.
  const Corpus empty = corpus_of({{}, {}}, 3);
  const TopicsOverTimeFit none = run(empty, {0.2, 0.7}, 2, 2);
  EXPECT_EQ(none.fit_history.back().second, 0.0);
}

TEST(TopicsOverTimeFit, DeterministicPerSeed) {
  const Timed t = timed_corpus();
  const auto times = normalize_times(t.times).times;
  const TopicsOverTimeFit a = run(t.corpus, times, 3, 20, 4), b = run(t.corpus, times, 3, 20, 4),
                          c = run(t.corpus, times, 3, 20, 5);
  EXPECT_EQ(a.topic_word, b.topic_word);
  EXPECT_EQ(a.doc_topic, b.doc_topic);
  EXPECT_EQ(a.fit_history, b.fit_history);
  EXPECT_EQ(a.topic_time, b.topic_time);
  // Guards against a seed that is ignored, which the equalities above would not notice.
  EXPECT_NE(a.doc_topic, c.doc_topic);
}

TEST(TopicsOverTimeFit, PackingLimitAndPolls) {
  // K = 65537 needs 17 topic bits, leaving counts up to 32767 per packed entry.
  const Corpus c = corpus_of({std::vector<std::uint32_t>(32768, 0)}, 1);
  EXPECT_EQ(value_error_of([&] { run(c, {0.5}, 65537, 1); }),
            "merova: a word occurs 32768 times, but the packed (count, topic) table for num_topics=65537 can "
            "represent at most 32767 occurrences of a single word in one topic (32-bit packing). Reduce num_topics "
            "or split the corpus.");
  // Calls the input builder directly, because run would also try to build its own prior vector of
  // 2^62 doubles.
  EXPECT_EQ(value_error_of([&] { topics_over_time_input(c, std::uint64_t{1} << 62); }),
            "num_topics is too large to allocate");

  const Timed t = timed_corpus(8);
  const auto times = normalize_times(t.times).times;
  PollCounter counter;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  fit_topics_over_time(topics_over_time_input(t.corpus, 2), times, std::vector<double>(2, 1.0), 0.1, 9, counter, rng);
  // One poll per sweep.
  EXPECT_EQ(counter.polls, 9u);
  PollCounter stop(4);
  EXPECT_THROW(fit_topics_over_time(topics_over_time_input(t.corpus, 2), times, std::vector<double>(2, 1.0), 0.1, 9, stop,
                                    rng),
               StopRequest);
  // The exception leaves the fit at the fourth poll, and no further poll follows it.
  EXPECT_EQ(stop.polls, 4u);
}

TEST(TopicsOverTimeState, RecordRoundTripAndChecks) {
  const Timed t = timed_corpus(10);
  const NormalizedTimes n = normalize_times(t.times);
  TopicsOverTimeObjectFit fit;
  fit.result = run(t.corpus, n.times, 2, 4);
  fit.corpus = t.corpus;
  fit.time_min = n.time_min;
  fit.time_max = n.time_max;
  fit.topic_names = {"a", "b"};
  // These repeat what run used: two topics, 50 / 2 = 25, 0.1 and the default seed 13.
  const TopicsOverTimeSettings st{2, 25.0, 0.1, 13};
  TopicsOverTimeState s{fit, st, true};
  s.result.num_topics = 0, s.result.beta = 0;  // not kept: loads take them from the settings
  EXPECT_EQ(decode_body<TopicsOverTimeState>(encode_body(s)), s);

  // The unedited state must be accepted, so that each refusal below comes from its edit alone.
  EXPECT_EQ(refusal_of(s), "<accepted>");
  struct Case {
    void (*edit)(TopicsOverTimeState&);
    std::string message;
  };
  // Each edit breaks one rule and leaves the rest consistent. The doc_topic case resizes its data
  // to 9 * 2 = 18 values, so the matrix agrees with itself and only disagrees with the corpus of
  // 10 documents.
  const std::vector<Case> cases{
      {[](TopicsOverTimeState& x) { x.settings.num_topics = 0; }, "num_topics is 0"},
      {[](TopicsOverTimeState& x) { x.settings.beta = 0; }, "beta 0 is not a positive finite number"},
      {[](TopicsOverTimeState& x) { x.time_min = 5, x.time_max = 4; }, "time range 5 .. 4 is not an ordered pair"},
      {[](TopicsOverTimeState& x) { x.result.topic_time.at(1).second = -1; }, "topic_time holds the pair"},
      {[](TopicsOverTimeState& x) { x.held.set(x.result.topic_word, false); }, "a fitted TopicsOverTime lacks part of its fit"},
      {[](TopicsOverTimeState& x) { x.held.set(x.corpus, false); }, "a fitted TopicsOverTime has no training corpus"},
      {[](TopicsOverTimeState& x) { x.result.doc_topic.rows = 9, x.result.doc_topic.data.resize(18); },
       "doc_topic has 9 rows"},
      {[](TopicsOverTimeState& x) { x.result.topic_mean_normalized.pop_back(); },
       "topic_mean_normalized has 1 entries"},
      {[](TopicsOverTimeState& x) { x.topic_names = {"a"}; }, "topic_names has 1 entries, expected 2"},
  };
  for (const Case& c : cases) {
    TopicsOverTimeState bad = s;
    c.edit(bad);
    const std::string m = "not a valid merova model file: " + c.message;
    // Only the start of the message is compared, since some messages go on with the offending
    // values.
    EXPECT_EQ(refusal_of(bad).substr(0, m.size()), m);
  }
  // A file whose history and flag are absent (tags 0 in place of the values) reads them back
  // empty and false.
  ASSERT_FALSE(s.result.fit_history.empty());
  TopicsOverTimeState unnamed = s;
  unnamed.topic_names.clear();
  std::vector<std::uint8_t> body = encode_body(unnamed);
  // Cuts from the end, so it depends on the history and the flag being the last bytes written: a
  // tag byte, an 8-byte length and 16 bytes per entry, then a tag and a value byte for the flag.
  // Four history entries would take 73 + 2 bytes.
  body.resize(body.size() - (1 + 8 + 16 * s.result.fit_history.size()) - 2);
  body.insert(body.end(), {0, 0});
  TopicsOverTimeState partial = decode_body<TopicsOverTimeState>(body);
  const auto back = topics_over_time_fit_of(std::move(partial));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->result.fit_history.empty());
  EXPECT_FALSE(back->result.converged);
  // Names that were not stored are filled in from the topic index.
  EXPECT_EQ(back->topic_names, (std::vector<std::string>{"topic_0", "topic_1"}));
  // The stored state held 0 here, so the 2 can only come from the settings.
  EXPECT_EQ(back->result.num_topics, 2u);
}

}  // namespace short_text_topics_over_time_test
