// The DTM variational EM: no iterations, progress and the early stop, the spectral fallback,
// results independent of the thread count, a stop request, and the state a fit stores.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/random/seed.hpp"
#include "models/dtm/dtm_fit.hpp"
#include "models/dtm/dtm_state.hpp"
#include "support/progress.hpp"

namespace merova::dtm_fit_test {
namespace {

using test_support::LlRecorder;
using test_support::StopRequest;

// Two topics over 12 words in 3 slices; word 0 rises through the slices, word 1 falls.
struct Drifting {
  // Index i in docs and in times is the same document: times[i] is the slice docs[i] belongs to,
  // so the two vectors must grow together.
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::uint64_t> times;
};

// Builds 60 documents of 15 tokens, 20 per slice. Even documents draw from words 0 to 5 and odd
// ones from 6 to 11, so the two topics share no word. The fixed seed and the plain remainders,
// instead of library distributions whose output differs between implementations, give every test
// the same corpus.
Drifting drifting_corpus() {
  Drifting c;
  std::mt19937 gen(5);
  for (std::uint64_t t = 0; t < 3; ++t)
    for (int d = 0; d < 20; ++d) {
      std::vector<std::uint32_t> doc;
      const std::uint32_t base = d % 2 == 0 ? 0 : 6;
      for (int n = 0; n < 15; ++n) {
        std::uint32_t w = base + static_cast<std::uint32_t>(gen() % 6);
        // Two thirds of the draws that hit word 0 or 1 are decided again by the slice. In slice 0
        // the test `gen() % 3 < t` cannot hold, so they become word 1; in slice 1 a third become
        // word 0, in slice 2 two thirds.
        if (base == 0 && w < 2 && gen() % 3 != 0) w = gen() % 3 < t ? 0 : 1;
        doc.push_back(w);
      }
      c.docs.push_back(doc);
      c.times.push_back(t);
    }
  return c;
}

// Each call seeds its own generator, so fits with equal options and seeds start from the same
// random state. The tests that compare two fits depend on this.
DtmFit fit_with(const Drifting& c, DtmOptions o, Progress& progress, std::uint64_t seed = 13) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  return fit_dtm(c.docs, c.times, 12, 2, 3, o, progress, rng);
}

TEST(DtmFit, NoIterations) {
  const Drifting c = drifting_corpus();
  DtmOptions o;
  o.iters = 0;
  LlRecorder progress;
  const DtmFit f = fit_with(c, o, progress);
  EXPECT_EQ(f.bound, 0.0);
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_TRUE(f.history.empty());
  EXPECT_FALSE(f.converged);
  EXPECT_EQ(f.initialization, "random");
  // No E-step has run, so each document still has the uniform share 1 / 2 over the two topics.
  for (double x : f.doc_topic.data) EXPECT_EQ(x, 0.5);
  ASSERT_EQ(f.chains.size(), 2u);
  // The chains are those init_word_chain builds from the warm start.
  for (const WordChain& chain : f.chains)
    for (std::size_t w = 0; w < 12; ++w) EXPECT_EQ(chain.observations(w, 0), chain.observations(w, 2));
}

TEST(DtmFit, ReportsEveryIterationAndStopsNoEarlierThanTheSixth) {
  const Drifting c = drifting_corpus();
  DtmOptions o;
  o.iters = 40;
  LlRecorder progress;
  const DtmFit f = fit_with(c, o, progress);
  ASSERT_FALSE(progress.reports.empty());
  const std::size_t ran = f.history.size();
  // One poll per iteration beyond those of the warm start.
  DtmOptions none = o;
  // A fit without iterations from the same seed repeats only the warm start, which leaves its
  // polls as the baseline to subtract.
  none.iters = 0;
  LlRecorder start;
  fit_with(c, none, start);
  EXPECT_EQ(progress.polls, start.polls + static_cast<int>(ran));
  for (std::size_t i = 0; i < ran; ++i) {
    EXPECT_EQ(progress.reports[i].iteration, i + 1);
    EXPECT_EQ(progress.reports[i].total, 40u);
    EXPECT_EQ(progress.reports[i].ll, f.history[i].second);
  }
  EXPECT_EQ(f.bound, f.history.back().second);
  // Both outcomes are accepted. An early stop adds one closing report whose total is the number of
  // iterations run: after 12 of 40, a 13th report reads 12 of 12.
  if (f.converged) {
    EXPECT_GE(ran, 6u);
    ASSERT_EQ(progress.reports.size(), ran + 1);
    EXPECT_EQ(progress.reports.back().iteration, ran);
    EXPECT_EQ(progress.reports.back().total, ran);
    const double prev = f.history[ran - 2].second;
    EXPECT_LT(std::fabs((f.bound - prev) / prev), 1e-4);
  } else {
    EXPECT_EQ(ran, 40u);
  }
  for (std::size_t d = 0; d < f.doc_topic.rows; ++d) EXPECT_NEAR(f.doc_topic(d, 0) + f.doc_topic(d, 1), 1.0, 1e-12);
}

// The exception has to leave fit_dtm uncaught, with two reports made out of the five iterations
// asked for.
TEST(DtmFit, AStopRequestEndsTheFit) {
  const Drifting c = drifting_corpus();
  DtmOptions o;
  o.iters = 5;
  LlRecorder progress(2);
  EXPECT_THROW(fit_with(c, o, progress), StopRequest);
  EXPECT_EQ(progress.reports.size(), 2u);
}

TEST(DtmFit, SpectralFallbackConsumesTheGeneratorAsRandomDoes) {
  // One token per document: the spectral start has no co-occurrences and gives up.
  Drifting c;
  for (std::uint32_t d = 0; d < 24; ++d) {
    // Word w occurs only in documents w and w + 12, and both fall in slice w % 3 because 12 is a
    // multiple of 3.
    c.docs.push_back({d % 12});
    c.times.push_back(d % 3);
  }
  DtmOptions o;
  o.iters = 2;
  NoProgress none;
  const DtmFit random = fit_with(c, o, none, 7);
  o.init_spectral = true;
  // With the same seed, equal results mean the failed spectral attempt drew nothing before the
  // random start took over.
  const DtmFit fallback = fit_with(c, o, none, 7);
  EXPECT_EQ(fallback.initialization, "random-fallback");
  EXPECT_EQ(random.doc_topic, fallback.doc_topic);
  EXPECT_EQ(random.bound, fallback.bound);
  EXPECT_EQ(random.chains[1].mean, fallback.chains[1].mean);

  // A spectral start that succeeds does not touch the generator.
  const Drifting d = drifting_corpus();
  // The option init_spectral is still set here. Seeds 1 and 99 would give different random starts,
  // so equal bounds show that the generator had no part in the result.
  const DtmFit s1 = fit_with(d, o, none, 1), s2 = fit_with(d, o, none, 99);
  EXPECT_EQ(s1.initialization, "spectral");
  EXPECT_EQ(s1.bound, s2.bound);
  EXPECT_EQ(s1.doc_topic, s2.doc_topic);
}

TEST(DtmFit, SameBitsAtOneAndEightThreads) {
  const Drifting c = drifting_corpus();
  DtmOptions o;
  o.iters = 3;
  NoProgress none;
  o.num_threads = 1;
  const DtmFit a = fit_with(c, o, none);
  o.num_threads = 8;
  const DtmFit b = fit_with(c, o, none);
  // The comparisons have no tolerance. Floating-point addition is not associative, so partial sums
  // combined in an order that followed the threads could change the last bits.
  EXPECT_EQ(a.bound, b.bound);
  EXPECT_EQ(a.doc_topic, b.doc_topic);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(a.chains[k].observations, b.chains[k].observations);
    EXPECT_EQ(a.chains[k].mean, b.chains[k].mean);
  }
}

TEST(DtmFit, RecoversTheDrift) {
  const Drifting c = drifting_corpus();
  DtmOptions o;
  o.iters = 10;
  o.chain_variance = 0.05;
  NoProgress none;
  const DtmFit f = fit_with(c, o, none);
  // The array is indexed by slice, topic and word. Topic numbers are arbitrary, so the topic to
  // check is the one with more weight on words 0 and 1 in slice 0.
  const Array3 tw = topic_word_per_slice(f.chains, 0, 3);
  // The topic holding words 0..5 sees word 0 rise and word 1 fall.
  const std::size_t k = tw(0, 0, 0) + tw(0, 0, 1) > tw(0, 1, 0) + tw(0, 1, 1) ? 0 : 1;
  EXPECT_GT(tw(2, k, 0), tw(0, k, 0));
  EXPECT_LT(tw(2, k, 1), tw(0, k, 1));
}

TEST(DtmState, WhatAFitStoresAndFilesThatEndEarly) {
  const Drifting c = drifting_corpus();
  DtmOptions o;
  o.iters = 2;
  NoProgress none;
  DtmFit f = fit_with(c, o, none);
  Corpus corpus;
  for (int w = 0; w < 12; ++w) corpus.vocabulary.push_back("w" + std::to_string(w));
  corpus.docs = c.docs;
  corpus.doc_names.assign(c.docs.size(), "d");
  corpus.doc_labels.assign(c.docs.size(), "");
  corpus.doc_freqs.assign(12, 0);
  corpus.word_counts.assign(12, 0);
  DtmState s;
  s.num_topics = 2;
  // The bound is copied first because the fit is moved into the state on the next line.
  const double bound = f.bound;
  store_dtm_fit(s, std::move(f), std::move(corpus));
  EXPECT_TRUE(s.fitted);
  EXPECT_EQ(s.bound, bound);
  EXPECT_EQ(s.num_times, 3u);
  EXPECT_EQ(s.topic_names, (std::vector<std::string>{"topic_0", "topic_1"}));
  EXPECT_EQ(s.slice_topic_word->d0, 3u);
  EXPECT_EQ(s.doc_topic->rows, 60u);

  const std::vector<std::uint8_t> body = encode_body(s);
  DtmState back = decode_body<DtmState>(body);
  EXPECT_EQ(back.slice_topic_word, s.slice_topic_word);
  EXPECT_EQ(back.doc_topic, s.doc_topic);
  EXPECT_EQ(back.initialization, s.initialization);
  EXPECT_FALSE(back.converged);
  EXPECT_TRUE(back.fit_history.empty());

  // The last four fields: two names, the flag, "random" and the 60 x 2 doc_topic.
  const std::size_t tail = (8 + 2 * (8 + 7)) + 1 + (1 + 8 + 6) + (1 + 24 + 8 * 120);
  // The tail adds up to 38 + 1 + 15 + 985 = 1039 bytes. The check keeps the iterator arithmetic
  // below inside the buffer.
  ASSERT_LT(tail, body.size());
  // Cutting exactly at a field boundary is accepted, and the four absent fields keep their
  // defaults: no names, a false flag and two empty optionals.
  const std::vector<std::uint8_t> old(body.begin(), body.end() - static_cast<std::ptrdiff_t>(tail));
  const DtmState o10 = decode_body<DtmState>(old);
  EXPECT_TRUE(o10.topic_names.empty());
  EXPECT_FALSE(o10.init_spectral);
  EXPECT_FALSE(o10.initialization);
  EXPECT_FALSE(o10.doc_topic);
  // A cut one byte into field 11 is refused.
  const std::vector<std::uint8_t> cut(body.begin(), body.end() - static_cast<std::ptrdiff_t>(tail) + 1);
  EXPECT_THROW(decode_body<DtmState>(cut), DecodeError);

  // Shapes that disagree are refused.
  DtmState bad = s;
  // Every case starts again from the good state, so a single disagreement is what gets refused.
  // Here four slices are declared while the stored array has three.
  bad.num_times = 4;
  EXPECT_THROW(decode_body<DtmState>(encode_body(bad)), DecodeError);
  bad = s;
  bad.doc_topic->rows = 59;
  // The data shrinks to 59 x 2 = 118 values along with the row count, so the matrix agrees with
  // itself and only clashes with the 60 documents.
  bad.doc_topic->data.resize(118);
  EXPECT_THROW(decode_body<DtmState>(encode_body(bad)), DecodeError);
  bad = s;
  bad.num_topics = 1;
  EXPECT_THROW(decode_body<DtmState>(encode_body(bad)), DecodeError);
}

}  // namespace
}  // namespace merova::dtm_fit_test
