// BTM: biterm extraction and counting, the per-biterm update, the block-parallel sweep against a
// plain restatement of its split, seeds and merge, count consistency, determinism, the document
// posterior and the model file's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/checks.hpp"
#include "core/random/chacha.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "models/short_text/btm.hpp"
#include "models/short_text/btm_sampler.hpp"
#include "models/short_text/btm_state.hpp"
#include "short_text_fixtures.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace short_text_btm_test {

using namespace merova;

namespace {
NoProgress quiet;
}  // namespace
using merova::test_support::PollCounter;
using merova::test_support::ReportRecorder;
using merova::test_support::StopRequest;
using merova::testing::corpus_of;
using merova::testing::Docs;
using merova::testing::refusal_detail_of;
using merova::testing::refusal_of;

namespace {

// Starts from an empty vector, so the result holds this document's biterms alone, in extraction
// order.
std::vector<Biterm> biterms_of(const std::vector<std::uint32_t>& doc, std::uint64_t window) {
  std::vector<Biterm> out;
  extract_biterms(doc, window, out);
  return out;
}

// Short documents over three word blocks of five words, one block per document.
Corpus block_corpus(std::size_t num_docs = 90, std::uint64_t seed = 5) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Docs docs;
  for (std::size_t d = 0; d < num_docs; ++d) {
    std::vector<std::uint32_t> doc;
    // Lengths run from 2 to 7, so every document yields at least one biterm under a window of 2 or
    // more.
    const std::size_t len = 2 + uniform_below(rng, 6);
    // The document's index picks its block: document 4 has 4 % 3 = 1 and draws only from ids 5 to
    // 9. Words of different blocks therefore never share a biterm.
    for (std::size_t i = 0; i < len; ++i) doc.push_back(static_cast<std::uint32_t>((d % 3) * 5 + uniform_below(rng, 5)));
    docs.push_back(doc);
  }
  return corpus_of(docs, 15);
}

// Leaves alpha and beta at their defaults. Window and seed are fixed, so two fits with the same
// arguments must agree exactly.
BtmOptions options(std::uint64_t k = 3, std::uint64_t iters = 20, std::uint64_t threads = 1) {
  BtmOptions o;
  o.num_topics = k;
  o.iters = iters;
  o.num_threads = threads;
  o.window = 4;
  o.seed = 11;
  return o;
}

BtmFit fit(const Corpus& c, const BtmOptions& o) {
  NoProgress none;
  return fit_btm(c, o, none);
}

// Builds the sampler's parameters by hand, for tests that drive the chain without fit_btm. The
// topic denominator is K alpha plus the number of biterms: with K = 3 and 4 biterms it is 50 + 4 =
// 54. It is the same for every topic, so it scales the weights without changing which topic is
// drawn.
BtmParams params_for(std::span<const Biterm> biterms, std::size_t k, std::size_t v, std::span<const double> bg,
                     bool background = false) {
  BtmParams p;
  p.num_topics = k;
  p.num_words = v;
  p.alpha = 50.0 / static_cast<double>(k);
  p.beta = 0.01;
  p.v_beta = static_cast<double>(v) * p.beta;
  p.theta_denominator = static_cast<double>(k) * p.alpha + static_cast<double>(biterms.size());
  p.background = background;
  p.background_dist = bg;
  return p;
}

// The counts the assignments imply.
template <class Count>
void expect_counts_of_assignments(const BtmChain<Count>& c) {
  // Counts are laid out word first: word w under topic t sits at w * K + t. A biterm adds one to
  // its topic and one for each of its two ends, so a biterm of one word twice adds 2 to a single
  // cell.
  std::vector<Count> nwk(c.word_topic.size(), 0), nk(c.topic.size(), 0);
  const std::size_t k = c.params.num_topics;
  for (std::size_t i = 0; i < c.biterms.size(); ++i) {
    // The topic is an index into both tables, so it is checked before it is used.
    ASSERT_LT(c.z[i], k);
    ++nwk[c.biterms[i].w1 * k + c.z[i]], ++nwk[c.biterms[i].w2 * k + c.z[i]], ++nk[c.z[i]];
  }
  EXPECT_EQ(nwk, c.word_topic);
  EXPECT_EQ(nk, c.topic);
}

}  // namespace

TEST(BtmBiterms, ExtractionOrderAndCounts) {
  // Window 2 pairs neighbours only, and each pair is stored with its smaller id first, so 5, 2
  // becomes (2, 5).
  EXPECT_EQ(biterms_of({5, 2, 7}, 2), (std::vector<Biterm>{{2, 5}, {2, 7}}));
  // The order is by the later word's position here: (5, 2), then (2, 7) and (5, 7) would be wrong.
  // Expected are the pairs as listed, compared in sequence.
  EXPECT_EQ(biterms_of({5, 2, 7}, 3), (std::vector<Biterm>{{2, 5}, {5, 7}, {2, 7}}));
  EXPECT_EQ(biterms_of({4, 4}, 15), (std::vector<Biterm>{{4, 4}}));
  EXPECT_TRUE(biterms_of({3}, 15).empty());
  EXPECT_TRUE(biterms_of({}, 15).empty());
  EXPECT_TRUE(biterms_of({1, 2, 3}, 1).empty());
  EXPECT_TRUE(biterms_of({1, 2, 3}, 0).empty());
  // The closed form agrees with the extraction, also for windows near the 64-bit limit.
  for (std::uint64_t n : {0, 1, 2, 3, 7, 20})
    for (std::uint64_t w : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5},
                            std::uint64_t{19}, std::uint64_t{20}, std::uint64_t{21}, UINT64_MAX}) {
      // One repeated id is enough, because equal words also form biterms and the count depends on
      // length and window alone.
      std::vector<std::uint32_t> doc(n, 1);
      EXPECT_EQ(count_biterms(n, w), biterms_of(doc, w).size()) << n << " " << w;
    }
  // The true number of pairs, n (n - 1) / 2, does not fit in 64 bits here, so the count has to
  // saturate instead of wrapping.
  EXPECT_EQ(count_biterms(UINT64_MAX, UINT64_MAX), UINT64_MAX);
  // The three documents give 2, 0 and 1 biterms.
  EXPECT_EQ(count_corpus_biterms(corpus_of({{1, 2, 3}, {}, {0, 0}}, 4), 2), 3u);
}

TEST(BtmSampler, OneUpdateFollowsTheWeightsAndTheBackgroundTopic) {
  // K = 3, V = 4; biterm (1, 2) currently under topic 2, other counts planted.
  const std::vector<Biterm> bt{{1, 2}, {0, 1}, {2, 3}, {1, 1}};
  const std::vector<double> bg{0.1, 0.4, 0.3, 0.2};
  for (bool background : {false, true}) {
    const BtmParams p = params_for(bt, 3, 4, bg, background);
    auto chain = make_btm_chain<std::int64_t>(p, bt);
    // Under these topics word 1 has counts 3, 0, 1 and word 2 has 0, 1, 1 over the three topics,
    // and the topics hold 2, 1 and 1 biterms. Biterm 0 accounts for the one in topic 2 in all
    // three rows.
    chain.z = {2, 0, 1, 0};
    for (std::size_t i = 0; i < bt.size(); ++i)
      ++chain.word_topic[bt[i].w1 * 3 + chain.z[i]], ++chain.word_topic[bt[i].w2 * 3 + chain.z[i]], ++chain.topic[chain.z[i]];
    // The weights without biterm 0, restated.
    std::vector<double> w(3);
    // The k == 2 terms take biterm 0 out of its current topic. Each biterm contributes two words,
    // hence 2n in the denominator, and the second word sees one more because the first is already
    // placed. Topic 0 gives 3.01 / 4.04 for word 1, 0.01 / 5.04 for word 2, and (2 + 50/3) / 54
    // for the topic.
    for (std::size_t k = 0; k < 3; ++k) {
      const double n = static_cast<double>(chain.topic[k] - (k == 2));
      const double a = static_cast<double>(chain.word_topic[1 * 3 + k] - (k == 2));
      const double b = static_cast<double>(chain.word_topic[2 * 3 + k] - (k == 2));
      w[k] = ((a + p.beta) / (2 * n + p.v_beta) * ((n + p.alpha) / p.theta_denominator)) *
             ((b + p.beta) / ((2 * n + 1) + p.v_beta));
    }
    // The background topic ignores its word counts: both words are weighed by the fixed
    // distribution, and only the topic factor still depends on counts.
    if (background) w[0] = (bg[1] * ((static_cast<double>(chain.topic[0]) + p.alpha) / p.theta_denominator)) * bg[2];
    const double c0 = w[0], c1 = c0 + w[1], c2 = c1 + w[2];
    // The uniform is scaled by the total weight, so values just under and just over a cumulative
    // share must land on either side of that topic's boundary.
    for (auto [u, want] : {std::pair{0.0, 0}, {c0 / c2 * 0.999, 0}, {c0 / c2 * 1.001, 1}, {c1 / c2 * 1.001, 2}, {0.999999, 2}}) {
      // Resampling changes the counts in place, so each uniform starts from a fresh copy of the
      // planted state.
      auto c = chain;
      BtmScratch s;
      s.load(c.topic.data(), p);
      const std::uint64_t got = resample_biterm(bt[0], 2, c.word_topic.data(), c.topic.data(), p, s, u);
      EXPECT_EQ(got, static_cast<std::uint64_t>(want)) << background << " u=" << u;
      // The update moves the counts but leaves the assignment to the caller. Only after this write
      // can the recount agree with the tables.
      c.z[0] = got;
      expect_counts_of_assignments(c);
    }
  }
  // A biterm of one word twice moves that word's count by 2, and its second end is weighed with
  // the first one counted: (n_kw + beta) (n_kw + 1 + beta) for its word.
  const BtmParams p = params_for(bt, 3, 4, bg);
  auto chain = make_btm_chain<std::int32_t>(p, bt);
  // Biterm 3, word 1 twice, now sits alone in topic 2. Word 1 has counts 1, 1, 2, and removing the
  // biterm leaves 1, 1, 0, so its word factors are 1.01 x 2.01 in topics 0 and 1 and 0.01 x 1.01
  // in topic 2.
  chain.z = {0, 1, 0, 2};
  for (std::size_t i = 0; i < bt.size(); ++i)
    ++chain.word_topic[bt[i].w1 * 3 + chain.z[i]], ++chain.word_topic[bt[i].w2 * 3 + chain.z[i]], ++chain.topic[chain.z[i]];
  std::vector<double> w(3);
  for (std::size_t k = 0; k < 3; ++k) {
    const double n = static_cast<double>(chain.topic[k] - (k == 2));
    const double a = static_cast<double>(chain.word_topic[1 * 3 + k] - 2 * (k == 2));
    w[k] = ((a + p.beta) / (2 * n + p.v_beta) * ((n + p.alpha) / p.theta_denominator)) *
           ((a + 1 + p.beta) / ((2 * n + 1) + p.v_beta));
  }
  const double c0 = w[0], c1 = c0 + w[1], c2 = c1 + w[2];
  for (auto [u, want] : {std::pair{0.0, 0}, {c0 / c2 * 0.999, 0}, {c0 / c2 * 1.001, 1}, {c1 / c2 * 0.999, 1},
                         {c1 / c2 * 1.001, 2}, {0.999999, 2}}) {
    auto c = chain;
    BtmScratch s;
    s.load(c.topic.data(), p);
    c.z[3] = resample_biterm(bt[3], 2, c.word_topic.data(), c.topic.data(), p, s, u);
    EXPECT_EQ(c.z[3], static_cast<std::uint64_t>(want)) << "u=" << u;
    expect_counts_of_assignments(c);  // the recount adds 2 at word 1
  }
}

TEST(BtmSampler, ParallelSweepIsTheRestatedBlockScheme) {
  // 10 biterms in 3 blocks of 4, 3 and 3, seeded from (i x golden) XOR s, each swept serially
  // against the sweep-start counts; the merge is the snapshot plus every block's change.
  Corpus c = block_corpus(4);
  std::vector<Biterm> bt;
  for (const auto& d : c.docs) extract_biterms(d, 3, bt);
  // Fixes the length at 10, which does not divide by 3: the one left over goes to the first block,
  // giving the bounds 0, 4, 7, 10 below.
  bt.resize(10);
  const std::vector<double> bg(15, 1.0 / 15);
  const BtmParams p = params_for(bt, 3, 15, bg);
  auto chain = make_btm_chain<std::int64_t>(p, bt);
  ChaCha8 master = seed_rng_from_u64<ChaCha8>(4);
  btm_initialise(chain, master);
  for (int sweep = 0; sweep < 3; ++sweep) {
    auto expected = chain;
    // A copy of the master reads the sweep's seed ahead of time, leaving the real generator where
    // btm_sweep will find it.
    ChaCha8 probe = master;
    const std::uint64_t s = probe.next_u64();
    const std::size_t bounds[] = {0, 4, 7, 10};
    // The merged tables start from the snapshot. The chain itself stays untouched until btm_sweep
    // runs, so every block below can copy the same starting counts.
    std::vector<std::int64_t> nwk = chain.word_topic, nk = chain.topic;
    for (std::size_t i = 0; i < 3; ++i) {
      // Block 0 is seeded with s itself, since its product is zero. For block 2 the product wraps
      // modulo 2^64, which unsigned arithmetic defines.
      auto rng = seed_rng_from_u64<MultiplicativePcg128>((i * 0x9E3779B97F4A7C15ull) ^ s);
      std::vector<std::int64_t> a = chain.word_topic, b = chain.topic;
      BtmScratch sc;
      sc.load(b.data(), p);
      for (std::size_t j = bounds[i]; j < bounds[i + 1]; ++j)
        expected.z[j] = resample_biterm(bt[j], chain.z[j], a.data(), b.data(), p, sc, uniform01(rng));
      // Adding differences keeps the snapshot from being counted once per block. A cell at 5 that
      // one block leaves at 6 and another at 4 merges to 5 + 1 - 1 = 5.
      for (std::size_t x = 0; x < a.size(); ++x) nwk[x] += a[x] - chain.word_topic[x];
      for (std::size_t x = 0; x < b.size(); ++x) nk[x] += b[x] - chain.topic[x];
    }
    expected.word_topic = nwk;
    expected.topic = nk;
    auto batch = make_btm_batch(chain, 3);
    btm_sweep(chain, batch, master);
    EXPECT_EQ(chain.z, expected.z);
    EXPECT_EQ(chain.word_topic, expected.word_topic);
    EXPECT_EQ(chain.topic, expected.topic);
    expect_counts_of_assignments(chain);
    EXPECT_EQ(master.next_u64(), probe.next_u64());  // one master draw per parallel sweep
    // Both generators have now taken the extra draw of the check above. Copying the probe starts
    // the next sweep from the expected position even if that check failed.
    master = probe;
  }
}

TEST(BtmSampler, MergedCountsMatchTheAssignments) {
  Corpus c = block_corpus(120);
  std::vector<Biterm> bt;
  for (const auto& d : c.docs) extract_biterms(d, 5, bt);
  const std::vector<double> bg(15, 1.0 / 15);
  for (std::uint64_t threads : {2, 3, 8, 1000}) {
    auto chain = make_btm_chain<std::int32_t>(params_for(bt, 4, 15, bg, true), bt);
    ChaCha8 master = seed_rng_from_u64<ChaCha8>(threads);
    btm_initialise(chain, master);
    auto batch = make_btm_batch(chain, threads);
    batch.verify_footprints = true;
    // The same batch serves all four sweeps, so anything a sweep leaves in it for the next one
    // would show up in the recount.
    for (int sweep = 0; sweep < 4; ++sweep) btm_sweep(chain, batch, master);
    expect_counts_of_assignments(chain);
  }
}

TEST(BtmFit, DeterministicPerSeedAndThreadCount) {
  const Corpus c = block_corpus();
  const BtmFit serial = fit(c, options(3, 15, 1));
  EXPECT_EQ(fit(c, options(3, 15, 1)), serial);
  EXPECT_EQ(fit(c, options(3, 15, 0)), serial);  // 0 and 1 both sweep serially
  // The split into blocks, their seeds and the counts each block sees all depend on the thread
  // count, so a parallel fit is reproducible only for the same seed and the same number of
  // threads.
  const BtmFit two = fit(c, options(3, 15, 2)), four = fit(c, options(3, 15, 4));
  EXPECT_EQ(fit(c, options(3, 15, 4)), four);
  EXPECT_NE(two.topic_word.data, four.topic_word.data);
  EXPECT_NE(two.topic_word.data, serial.topic_word.data);
  // 64-bit counts hold the same integers: the same fit.
  for (std::uint64_t threads : {1, 4}) {
    BtmOptions o = options(3, 15, threads);
    const BtmFit narrow = fit(c, o);
    o.wide_counts = true;
    EXPECT_EQ(fit(c, o), narrow);
  }
  // Results and shapes.
  EXPECT_EQ(serial.num_biterms, count_corpus_biterms(c, 4));
  EXPECT_EQ(serial.topic_word.rows, 3u);
  EXPECT_EQ(serial.topic_word.cols, 15u);
  EXPECT_EQ(serial.doc_topic.rows, c.docs.size());
  double theta_sum = 0.0;
  for (double t : serial.theta) theta_sum += t;
  EXPECT_NEAR(theta_sum, 1.0, 1e-12);
  for (std::size_t k = 0; k < 3; ++k) {
    double s = 0.0;
    for (double x : serial.topic_word.row(k)) s += x;
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
  // With alpha not set in the options, the fit settles on 50 / K.
  EXPECT_DOUBLE_EQ(serial.fitted_alpha, 50.0 / 3);
}

TEST(BtmFit, RecoversBlockTopicsAndReportsEverySweep) {
  const Corpus c = block_corpus(300);
  for (std::uint64_t threads : {1, 4}) {
    BtmOptions o = options(3, 60, threads);
    o.alpha = 1.0;
    ReportRecorder rec;
    const BtmFit f = fit_btm(c, o, rec);
    ASSERT_EQ(rec.calls.size(), 60u);
    EXPECT_EQ(rec.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{60, 60}));
    EXPECT_EQ(rec.polls, 60u);
    // Every topic puts nearly all its mass on one block, and the three blocks are covered.
    std::vector<int> block_of(3, -1);
    for (std::size_t k = 0; k < 3; ++k) {
      for (int b = 0; b < 3; ++b) {
        double mass = 0.0;
        for (int w = 0; w < 5; ++w) mass += f.topic_word(k, b * 5 + w);
        // A topic's row sums to 1, so at most one block can pass 0.9. A topic spread over several
        // blocks keeps -1 and fails the comparison.
        if (mass > 0.9) block_of[k] = b;
      }
    }
    // Topic numbers are arbitrary, so only the set of blocks matters: 2, 0, 1 passes after
    // sorting, while 0, 0, 2 does not.
    std::sort(block_of.begin(), block_of.end());
    EXPECT_EQ(block_of, (std::vector<int>{0, 1, 2})) << threads;
  }
  // A stop raised from the progress object has to leave the fit as the same exception, with two
  // threads as well.
  PollCounter stop(3);
  EXPECT_THROW(fit_btm(c, options(3, 10, 2), stop), StopRequest);
}

TEST(BtmFit, WithoutBitermsEverythingIsUniform) {
  // Single-word and empty documents have no pairs, so only the priors remain: 1/2 for each of two
  // topics and 1/4 for each of four words.
  const Corpus c = corpus_of({{0}, {}, {2}}, 4);
  for (std::uint64_t threads : {1, 3}) {
    const BtmFit f = fit(c, options(2, 5, threads));
    EXPECT_EQ(f.num_biterms, 0u);
    for (double t : f.theta) EXPECT_DOUBLE_EQ(t, 0.5);
    for (double x : f.topic_word.data) EXPECT_DOUBLE_EQ(x, 0.25);
    for (double x : f.doc_topic.data) EXPECT_DOUBLE_EQ(x, 0.5);
  }
  // A window far beyond the documents.
  BtmOptions huge = options(3, 1, 1);
  // Adding a position to this window would wrap around. The three equal words must still give all
  // 3 x 2 / 2 pairs.
  huge.window = UINT64_MAX;
  const Corpus long_doc = corpus_of({std::vector<std::uint32_t>(3, 0)}, 3);
  EXPECT_EQ(fit(long_doc, huge).num_biterms, 3u);
}

TEST(BtmPosterior, AveragesBitermPosteriors) {
  // K = 2, V = 3.
  const std::vector<double> theta{0.25, 0.75};
  Matrix phi(2, 3);
  phi.data = {0.5, 0.3, 0.2, 0.1, 0.1, 0.8};
  const std::vector<std::vector<std::uint32_t>> docs{{}, {1}, {0, 2}, {0, 1, 2}};
  const Matrix out = btm_doc_topics(docs, theta, phi, 2, quiet);
  // An empty document gives no evidence and gets 1 / K, not theta.
  EXPECT_DOUBLE_EQ(out(0, 0), 0.5);
  // A single word forms no biterm, so the expected row weighs the word itself by theta and phi.
  // Both products are 0.075, which gives 0.5.
  const double a = 0.25 * 0.3, b = 0.75 * 0.1;
  EXPECT_DOUBLE_EQ(out(1, 0), a / (a + b));
  // One biterm multiplies theta by both word probabilities: 0.025 against 0.06, about 0.294 for
  // topic 0.
  const double q0 = (0.25 * 0.5) * 0.2, q1 = (0.75 * 0.1) * 0.8;
  EXPECT_DOUBLE_EQ(out(2, 0), q0 / (q0 + q1));
  // Window 2 over [0, 1, 2]: biterms (0, 1) and (1, 2), each posterior normalised, then averaged.
  const double r0 = (0.25 * 0.5) * 0.3, r1 = (0.75 * 0.1) * 0.1, s0 = (0.25 * 0.3) * 0.2, s1 = (0.75 * 0.1) * 0.8;
  // The two posteriors for topic 0 are 0.8333 and 0.2, so p0 is 1.0333. p0 + p1 is 2, the number
  // of biterms, and the average is about 0.5167.
  const double p0 = r0 / (r0 + r1) + s0 / (s0 + s1), p1 = r1 / (r0 + r1) + s1 / (s0 + s1);
  EXPECT_DOUBLE_EQ(out(3, 0), p0 / (p0 + p1));
  // Rows do not depend on the team.
  EXPECT_EQ(btm_doc_topics(docs, theta, phi, 2, quiet, 4).data, out.data);
}

TEST(BtmState, RefusesInconsistentRecords) {
  const Corpus c = block_corpus(30);
  const BtmOptions o = options(3, 3, 1);
  const BtmObjectFit object{fit(c, o), c, default_topic_names(3)};
  const BtmState good{object, o, true};
  EXPECT_EQ(refusal_of(good), "<accepted>");
  // Each case edits its own copy of the valid record, so faults do not add up, and returns the
  // refusal without the common prefix.
  auto with = [&](auto change) {
    BtmState s = good;
    change(s);
    return refusal_detail_of(s);
  };
  EXPECT_EQ(with([](BtmState& s) { s.settings.num_topics = 1; }), "num_topics is 1, below 2");
  EXPECT_EQ(with([](BtmState& s) { s.settings.window = 1; }), "window is 1, below 2");
  EXPECT_EQ(with([](BtmState& s) { s.settings.beta = -1; }), "beta -1 is not a positive finite number");
  EXPECT_EQ(with([](BtmState& s) { s.settings.alpha = std::numeric_limits<double>::infinity(); }),
            "alpha inf is not a positive finite number");
  // Clearing the held mark is enough to make a part count as missing. The data itself is still in
  // the record.
  EXPECT_EQ(with([](BtmState& s) { s.held.set(s.corpus, false); }), "a fitted BTM has no training corpus");
  EXPECT_EQ(with([](BtmState& s) { s.held.set(s.result.topic_word, false); }), "a fitted BTM has no topic_word");
  EXPECT_EQ(with([](BtmState& s) { s.result.theta.pop_back(); }), "theta has 2 entries, expected 3");
  EXPECT_EQ(with([](BtmState& s) { s.result.theta.at(0) = std::nan(""); }), "theta holds NaN");
  // The data shrinks along with the column count, 3 x 14 = 42, so the matrix stays consistent in
  // itself and the mismatch is with the vocabulary of 15.
  EXPECT_EQ(with([](BtmState& s) { s.result.topic_word.cols = 14, s.result.topic_word.data.resize(42); }),
            "topic_word has 14 columns, expected 15");
  EXPECT_EQ(with([](BtmState& s) { s.result.doc_topic.rows = 29, s.result.doc_topic.data.resize(87); }),
            "doc_topic has 29 rows, expected 30");
  EXPECT_EQ(with([](BtmState& s) { s.topic_names = {"a"}; }), "topic_names has 1 entries, expected 3");
  // Only the fixed start of the message is compared, since the rest depends on the generated
  // corpus.
  EXPECT_EQ(with([](BtmState& s) { s.result.num_biterms += 1; }).substr(0, 14), "num_biterms is");
  EXPECT_EQ(with([](BtmState& s) { s.corpus.vocabulary.resize(2); }).substr(0, 16), "the corpus has 2");
  // Unfitted records keep only their settings.
  BtmState unfitted = good;
  // Only the flag changes. The results are still in the record, yet no fit may come back from it.
  unfitted.fitted = false;
  EXPECT_EQ(refusal_of(unfitted), "<accepted>");
  EXPECT_FALSE(btm_fit_of(std::move(unfitted)).has_value());
  // The conversion is handed its record by move, so it gets a copy and the valid record stays
  // intact.
  BtmState back = good;
  EXPECT_EQ(btm_fit_of(std::move(back))->result, object.result);
}

}  // namespace short_text_btm_test
