// The seeded collapsed-Gibbs sampler against a plain restatement of its rule (per-topic hash
// maps of pseudo-counts, topic-major counts, K lookups per token), serial and block-parallel,
// bit for bit; the start at the seeds and its draws; trace, reports, early stop and polls; the
// estimates; invariants after many sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/blocks.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/seeded_lda/seeded_gibbs.hpp"
#include "support/progress.hpp"

namespace seeded_lda_seeded_gibbs_test {

using namespace merova;
using merova::testing::planted_corpus;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// The sampler as its rule states it.
struct Reference {
  std::size_t k = 0, v = 0;
  Docs docs;
  double alpha = 0, beta = 0;
  std::optional<Matrix> doc_alpha;
  // Only seeded words have an entry, and m() reads a missing word as zero, so an unseeded word's
  // weight rests on beta and its counts alone.
  std::vector<std::unordered_map<std::uint32_t, double>> mass;  // per topic
  // The sum of the topic's pseudo-counts plus V * beta: the constant part of the topic's
  // denominator, in both the sampling weights and the likelihood.
  std::vector<double> b;                                        // B_k
  // Filled while topics are visited in ascending order, so each list is ascending. The start
  // indexes into it with a draw, so another order would change which topic a draw picks.
  std::vector<std::vector<std::uint32_t>> seed_topics;          // per word
  std::vector<std::uint32_t> nkw, nk, ndk;                      // K x V, K, D x K
  Docs z;

  double a(std::size_t d, std::size_t t) const { return doc_alpha ? (*doc_alpha)(d, t) : alpha; }
  double m(std::size_t t, std::uint32_t w) const {
    auto it = mass[t].find(w);
    return it == mass[t].end() ? 0.0 : it->second;
  }
};

// Builds the fixed tables and leaves every count at zero with no assignments. reference_start must
// run before any sweep, since a sweep first takes a token out of the topic recorded in z.
Reference make_reference(const Docs& docs, std::size_t v, const SeedTables& seeds, double alpha, double beta,
                         std::optional<Matrix> doc_alpha) {
  Reference r;
  r.k = seeds.seeds.size();
  r.v = v;
  r.docs = docs;
  r.alpha = alpha;
  r.beta = beta;
  r.doc_alpha = std::move(doc_alpha);
  r.mass.resize(r.k);
  r.b.resize(r.k);
  r.seed_topics.resize(v);
  for (std::size_t t = 0; t < r.k; ++t) {
    std::vector<std::pair<std::uint64_t, double>> pairs;
    for (std::size_t p = 0; p < seeds.seeds[t].size(); ++p) pairs.emplace_back(seeds.seeds[t][p], seeds.masses[t][p]);
    std::sort(pairs.begin(), pairs.end());
    // Sorting the pairs puts repeats of a word side by side, so one entry per id survives, the one
    // with the smallest mass. For topic 0 of the fixture, ids {2, 1, 0, 1} become 0, 1, 2 with
    // masses 3.0, 1.5, 2.0, and the sum is 6.5 rather than 8.0.
    pairs.erase(std::unique(pairs.begin(), pairs.end(), [](auto& x, auto& y) { return x.first == y.first; }),
                pairs.end());
    double m_sum = 0;
    for (auto [w, m] : pairs) {
      r.mass[t][static_cast<std::uint32_t>(w)] = m;
      m_sum += m;
      r.seed_topics[w].push_back(static_cast<std::uint32_t>(t));
    }
    r.b[t] = m_sum + static_cast<double>(v) * beta;
  }
  r.nkw.assign(r.k * v, 0);
  r.nk.assign(r.k, 0);
  r.ndk.assign(docs.size() * r.k, 0);
  return r;
}

// Assigns tokens in document order, because the sequence of draws is part of what is compared. A
// word seeded in exactly one topic uses no draw; a random start, an unseeded word or a word with
// several topics uses one per token.
void reference_start(Reference& r, bool random_start, MultiplicativePcg128& rng) {
  r.z.assign(r.docs.size(), {});
  for (std::size_t d = 0; d < r.docs.size(); ++d)
    for (std::uint32_t w : r.docs[d]) {
      const auto& l = r.seed_topics[w];
      std::size_t t;
      if (random_start || l.empty()) {
        // Scales the draw to a topic index: with three topics, 0.5 gives floor(1.5) = 1. The
        // modulo keeps the index in range should the product round up to K.
        t = static_cast<std::size_t>(std::floor(uniform01(rng) * static_cast<double>(r.k))) % r.k;
      } else if (l.size() == 1) {
        t = l[0];
      } else {
        // The draw picks a position in the word's topic list, not a topic: for a list {0, 1}, a
        // draw of 0.7 gives floor(1.4) = 1 and so l[1].
        t = l[static_cast<std::size_t>(std::floor(uniform01(rng) * static_cast<double>(l.size()))) % l.size()];
      }
      r.z[d].push_back(static_cast<std::uint32_t>(t));
      ++r.nkw[t * r.v + w], ++r.nk[t], ++r.ndk[d * r.k + t];
    }
}

// The word-topic counts and topic totals are parameters so that a parallel block can work on its
// own copies. The document counts and z are written straight into r, as a document's row is
// touched only by the block whose range holds it.
void reference_docs(Reference& r, std::vector<std::uint32_t>& nkw, std::vector<std::uint32_t>& nk, IndexRange range,
                    MultiplicativePcg128& rng) {
  const std::size_t k = r.k;
  for (std::size_t d = range.begin; d < range.end; ++d)
    for (std::size_t i = 0; i < r.docs[d].size(); ++i) {
      const std::uint32_t w = r.docs[d][i], old = r.z[d][i];
      // The token leaves the counts before the weights are formed, so it does not count itself as
      // evidence for its old topic. The counts are unsigned: if z disagreed with them, a decrement
      // could wrap around.
      --nkw[old * r.v + w], --nk[old], --r.ndk[d * k + old];
      std::vector<double> p(k);
      // Each weight is (n_kw + m + beta) * (a_dk + n_dk) / (n_k + B_k). The grouping of m + beta
      // and the order of the operations matter, because floating-point results depend on them and
      // the comparison is exact.
      for (std::size_t t = 0; t < k; ++t)
        p[t] = (static_cast<double>(nkw[t * r.v + w]) + (r.m(t, w) + r.beta)) *
               (r.a(d, t) + static_cast<double>(r.ndk[d * k + t])) / (static_cast<double>(nk[t]) + r.b[t]);
      double total = 0;
      for (double x : p) total += x;
      double u = uniform01(rng) * total;
      // If rounding leaves u slightly above zero after every weight has been subtracted, the last
      // topic is taken.
      std::size_t pick = k - 1;
      // Walks the cumulative weights by subtraction. With weights 1, 2, 1 and a uniform of 0.5, u
      // starts at 2, falls to 1 after topic 0 and to -1 after topic 1, so topic 1 is picked.
      for (std::size_t t = 0; t < k; ++t)
        if ((u -= p[t]) <= 0) {
          pick = t;
          break;
        }
      ++nkw[pick * r.v + w], ++nk[pick], ++r.ndk[d * k + pick];
      r.z[d][i] = static_cast<std::uint32_t>(pick);
    }
}

void reference_sweep(Reference& r, std::uint64_t threads, MultiplicativePcg128& rng) {
  // Zero and one thread both mean the serial sweep, which updates the live counts and takes no
  // seed from the generator.
  if (threads < 2) {
    reference_docs(r, r.nkw, r.nk, {0, r.docs.size()}, rng);
    return;
  }
  // A parallel sweep advances the main generator by this one value, whatever the number of blocks.
  // The blocks draw from generators derived from it, so their results do not depend on the order
  // in which they run.
  const std::uint64_t s = rng.next_u64();
  const auto ranges = split_even_ranges(r.docs.size(), threads);
  const std::vector<std::uint32_t> snapshot = r.nkw;
  std::vector<std::vector<std::uint32_t>> blocks;
  for (std::size_t b = 0; b < ranges.size(); ++b) {
    // Every block starts from the counts as they stood before the sweep and sees only its own
    // changes. r.nk is safe to copy here because it is not rewritten until the merge.
    std::vector<std::uint32_t> nkw = snapshot, nk = r.nk;
    auto block_rng = seed_rng_from_u64<MultiplicativePcg128>((b * 0x9E3779B97F4A7C15ull) ^ s);
    reference_docs(r, nkw, nk, ranges[b], block_rng);
    blocks.push_back(std::move(nkw));
  }
  for (std::size_t c = 0; c < snapshot.size(); ++c) {
    // Adds each block's change to the snapshot: the sum of the blocks less the surplus copies of
    // the snapshot. With a snapshot of 5 and blocks of 6, 4 and 7, the result is 17 - 2 * 5 = 7,
    // which is 5 + 1 - 1 + 2. The sum is signed because it starts at or below zero.
    std::int64_t sum = -static_cast<std::int64_t>(blocks.size() - 1) * snapshot[c];
    for (const auto& blk : blocks) sum += blk[c];
    r.nkw[c] = static_cast<std::uint32_t>(std::max<std::int64_t>(sum, 0));
  }
  // The totals are recounted from the merged table, so they equal its row sums; the blocks' own
  // totals are dropped.
  for (std::size_t t = 0; t < r.k; ++t) {
    r.nk[t] = 0;
    for (std::size_t w = 0; w < r.v; ++w) r.nk[t] += r.nkw[t * r.v + w];
  }
}

// Log-likelihood of the words and topics with theta and phi integrated out, as a document part
// plus a topic part. It is compared for equality with the fit's trace, so the Stirling log-gamma
// and the order of summation matter as much as the formula.
double reference_ll(const Reference& r) {
  const std::size_t k = r.k;
  double docs = 0;
  for (std::size_t d = 0; d < r.docs.size(); ++d) {
    double inner = 0, a_sum = 0;
    for (std::size_t t = 0; t < k; ++t) a_sum += r.a(d, t);
    for (std::size_t t = 0; t < k; ++t) {
      const std::uint32_t n = r.ndk[d * k + t];
      // A zero count would add the difference of two equal terms, so skipping it loses nothing. An
      // empty document likewise adds zero, since its n_d + a_sum equals a_sum.
      if (n > 0) inner += ln_gamma_stirling2(n + r.a(d, t)) - ln_gamma_stirling2(r.a(d, t));
    }
    const double n_d = static_cast<double>(r.docs[d].size());
    docs += inner - (ln_gamma_stirling2(n_d + a_sum) - ln_gamma_stirling2(a_sum));
  }
  double topics = 0;
  for (std::size_t t = 0; t < k; ++t) {
    double inner = 0;
    for (std::uint32_t w = 0; w < r.v; ++w) {
      const std::uint32_t n = r.nkw[t * r.v + w];
      if (n > 0) inner += ln_gamma_stirling2(n + r.m(t, w) + r.beta) - ln_gamma_stirling2(r.m(t, w) + r.beta);
    }
    topics += inner - (ln_gamma_stirling2(r.nk[t] + r.b[t]) - ln_gamma_stirling2(r.b[t]));
  }
  return docs + topics;
}

// The records of a sampler run over K topics, none of them named.
struct SeededRun {
  SeededSettings st;
  SeededFitOptions o;
};

// All K topics are declared residual because the seed words reach fit_seeded separately, as
// tables. The seed_prior setting serves here to choose between a random start and a start at the
// seeds.
SeededRun seeded_run(std::uint64_t k, bool random_start) {
  SeededRun p;
  p.st.residual = k;
  p.st.beta = 0.05;
  p.st.seed_prior = random_start ? "frequency" : "uniform";
  p.o.keep_theta_draws = false;
  return p;
}

// Three topics over the planted corpus plus an empty document: topic 0 seeds words 0, 1 (listed
// twice) and 2, topic 1 seeds 6 and 0 (a word in two topics), topic 2 is residual.
struct Fixture {
  Corpus corpus = planted_corpus(3, 6, 20, 15, 3);
  // The ids are deliberately out of order and one is repeated, so the fit must sort and
  // deduplicate them before its tables can agree with the reference.
  SeedTables seeds{{{2, 1, 0, 1}, {6, 0}, {}}, {{2.0, 1.5, 3.0, 1.5}, {0.7, 4.0}, {}}};
  Fixture() {
    // The empty document goes in at index 5, and later checks read its row by that number. The
    // extra name and label keep those lists as long as the list of documents.
    corpus.docs.insert(corpus.docs.begin() + 5, std::vector<std::uint32_t>{});
    corpus.doc_names.push_back("doc_x");
    corpus.doc_labels.emplace_back();
  }

  // Three unnamed topics ("frequency": a random start), no kept draws, a trace every sweep.
  SeededRun params(std::uint64_t iters, std::uint64_t threads, bool random_start) const {
    SeededRun p = seeded_run(3, random_start);
    p.st.alpha = 0.3;
    p.o.iters = iters;
    p.o.check_every = 1;
    p.o.num_threads = threads;
    return p;
  }
  SeededFit fit(const SeededRun& p, MultiplicativePcg128& rng, Progress& progress) const {
    return fit_seeded(corpus.docs, corpus.num_words(), seeds, p.st, p.o, rng, progress);
  }
};

void expect_same_counts(const SeededFit& f, const Reference& r) {
  // The fit stores these counts by word and then topic, the reference by topic and then word, so
  // the indices are transposed. The other two tables share one layout and compare whole.
  for (std::size_t w = 0; w < r.v; ++w)
    for (std::size_t t = 0; t < r.k; ++t) ASSERT_EQ(f.word_topic[w * r.k + t], r.nkw[t * r.v + w]) << w << " " << t;
  EXPECT_EQ(f.topic_totals, r.nk);
  EXPECT_EQ(f.doc_topic, r.ndk);
}

}  // namespace

TEST(SeededGibbs, SweepsMatchTheRuleBitForBit) {
  const Fixture fx;
  for (bool random_start : {true, false})
    for (std::uint64_t threads : {1u, 2u, 3u, 50u})
      for (bool with_doc_alpha : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "random " << random_start << " threads " << threads << " doc_alpha "
                                          << with_doc_alpha);
        SeededRun p = fx.params(4, threads, random_start);
        std::optional<Matrix> doc_alpha;
        if (with_doc_alpha) {
          doc_alpha = Matrix(fx.corpus.num_docs(), 3);
          // The prior varies with both document and topic, from 0.1 to 0.25, so a swapped index or
          // a fallback to the shared alpha would show. Document 1, topic 2 gets 0.1 + 0.05 * 3 =
          // 0.25.
          for (std::size_t d = 0; d < doc_alpha->rows; ++d)
            for (std::size_t t = 0; t < 3; ++t) (*doc_alpha)(d, t) = 0.1 + 0.05 * static_cast<double>((d + t) % 4);
          p.o.doc_alpha = doc_alpha;
        }
        auto rng = seed_rng_from_u64<MultiplicativePcg128>(21);
        NoProgress progress;
        Reference r = make_reference(fx.corpus.docs, fx.corpus.num_words(), fx.seeds, 0.3, 0.05, doc_alpha);
        // Copied before the fit advances rng, so both samplers begin from the same state.
        auto ref_rng = rng;
        const SeededFit f = fx.fit(p, rng, progress);
        reference_start(r, random_start, ref_rng);
        ASSERT_EQ(f.trace.size(), 4u);
        for (std::size_t s = 0; s < 4; ++s) {
          reference_sweep(r, threads, ref_rng);
          EXPECT_EQ(f.trace[s].sweeps, s + 1);
          EXPECT_EQ(f.trace[s].log_likelihood, reference_ll(r)) << "sweep " << s + 1;
        }
        expect_same_counts(f, r);
        // Equal final states show that the fit used as many draws as the rule, which equal counts
        // alone would not prove.
        EXPECT_EQ(rng.state(), ref_rng.state());
        EXPECT_EQ(seeded_log_likelihood(f), f.trace.back().log_likelihood);
      }
}

TEST(SeededGibbs, SerialSweepFromAGivenStateMatchesTheRule) {
  // The sweep that chains of their own start from a state they hold (sweep_seeded_serial) is the
  // rule's serial sweep, draw for draw, with and without a per-document prior.
  const Fixture fx;
  for (bool with_doc_alpha : {false, true}) {
    std::optional<Matrix> doc_alpha;
    if (with_doc_alpha) {
      doc_alpha = Matrix(fx.corpus.num_docs(), 3);
      for (std::size_t d = 0; d < doc_alpha->rows; ++d)
        for (std::size_t t = 0; t < 3; ++t) (*doc_alpha)(d, t) = 0.2 + 0.1 * static_cast<double>((d + 2 * t) % 3);
    }
    Reference r = make_reference(fx.corpus.docs, fx.corpus.num_words(), fx.seeds, 0.3, 0.05, doc_alpha);
    auto start = seed_rng_from_u64<MultiplicativePcg128>(9);
    reference_start(r, true, start);
    // The sweep is handed assignments but no counts, so z is the only sampler state carried from
    // one call to the next. It must start equal to the reference's.
    std::vector<DocIds> z = r.z;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(10), ref_rng = rng;
    for (int s = 0; s < 3; ++s) {
      reference_sweep(r, 1, ref_rng);
      sweep_seeded_serial(fx.corpus.docs, fx.corpus.num_words(), fx.seeds, 0.3, 0.05, doc_alpha, z, rng);
      ASSERT_EQ(z, r.z) << "sweep " << s + 1 << " doc_alpha " << with_doc_alpha;
    }
    EXPECT_EQ(rng.state(), ref_rng.state());
  }
}

TEST(SeededGibbs, StartAtTheSeeds) {
  const Fixture fx;
  // No sweep: the start alone. Words 1 and 2 seed only topic 0 and word 6 only topic 1: all
  // their tokens start there without a draw; word 0 (two topics) and unseeded words draw once.
  for (bool random_start : {false, true}) {
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
    NoProgress progress;
    const SeededFit f = fx.fit(fx.params(0, 1, random_start), rng, progress);
    EXPECT_TRUE(f.trace.empty());
    EXPECT_FALSE(f.converged);
    // Counts the tokens that should cost a draw: all of them for a random start, otherwise those
    // of word 0 and of the words outside 0, 1, 2 and 6. Advancing a fresh generator that many
    // times must reach the fit's final state.
    std::size_t draws = 0, tokens = 0;
    for (const auto& doc : fx.corpus.docs)
      for (std::uint32_t w : doc) draws += random_start || w == 0 || (w > 2 && w != 6), ++tokens;
    auto expected = seed_rng_from_u64<MultiplicativePcg128>(5);
    for (std::size_t i = 0; i < draws; ++i) expected.next_u64();
    EXPECT_EQ(rng.state(), expected.state());
    if (!random_start) {
      EXPECT_EQ(f.word_topic[2 * 3 + 1] + f.word_topic[2 * 3 + 2], 0u);
      EXPECT_EQ(f.word_topic[6 * 3 + 0] + f.word_topic[6 * 3 + 2], 0u);
      EXPECT_EQ(f.word_topic[0 * 3 + 2], 0u);  // word 0 starts in topic 0 or 1
    }
    std::uint64_t total = 0;
    for (auto n : f.topic_totals) total += n;
    EXPECT_EQ(total, tokens);
  }
  // The tables come back sorted by id, once each: B_0 counts word 1 once.
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
  NoProgress progress;
  const SeededFit f = fx.fit(fx.params(0, 1, false), rng, progress);
  EXPECT_EQ(f.seeds.seeds[0], (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(f.seeds.masses[0], (std::vector<double>{3.0, 1.5, 2.0}));
  EXPECT_EQ(f.seeds.seeds[1], (std::vector<std::uint64_t>{0, 6}));
  EXPECT_TRUE(f.seeds.seeds[2].empty());
}

TEST(SeededGibbs, EstimatesFromTheFinalCounts) {
  const Fixture fx;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(8);
  NoProgress progress;
  const SeededFit f = fx.fit(fx.params(10, 1, true), rng, progress);
  const Matrix tw = seeded_topic_word(f), dt = seeded_doc_topic(f);
  const std::size_t v = fx.corpus.num_words();
  ASSERT_EQ(tw.rows, 3u);
  ASSERT_EQ(tw.cols, v);
  // Word 1's mass enters once although topic 0 lists it twice. Topic 2 has no seeds, so its
  // denominator below has only v * 0.05 as its constant part.
  const double b0 = (3.0 + 1.5 + 2.0) + v * 0.05;
  EXPECT_EQ(tw(0, 1), (1.5 + 0.05 + f.word_topic[1 * 3 + 0]) / (b0 + f.topic_totals[0]));
  EXPECT_EQ(tw(2, 1), (0.05 + f.word_topic[1 * 3 + 2]) / (v * 0.05 + f.topic_totals[2]));
  for (std::size_t t = 0; t < 3; ++t) {
    double s = 0;
    for (std::size_t w = 0; w < v; ++w) s += tw(t, w);
    EXPECT_NEAR(s, 1.0, 1e-12);
  }
  for (std::size_t d = 0; d < dt.rows; ++d) EXPECT_NEAR(dt(d, 0) + dt(d, 1) + dt(d, 2), 1.0, 1e-12);
  // Written as the division itself rather than as 1.0 / 3, since the comparison is exact and the
  // two could round differently.
  EXPECT_EQ(dt(5, 0), 0.3 / (3 * 0.3));  // the empty document: its normalised prior
}

TEST(SeededGibbs, TraceReportsEarlyStopAndPolls) {
  const Fixture fx;
  struct Recorder : Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    std::uint64_t polls = 0;
    void report(std::uint64_t i, std::uint64_t n, std::initializer_list<Metric> m) override {
      calls.emplace_back(i, n);
      EXPECT_EQ(std::string(m.begin()->name), "ll");
    }
    void poll() override { ++polls; }
  };
  {
    SeededRun p = fx.params(30, 1, true);
    // A trace point every 5 of 30 sweeps gives 6 points and 6 reports, while polling happens on
    // every sweep.
    p.o.check_every = 5;
    p.o.report = true;
    Recorder rec;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
    const SeededFit f = fx.fit(p, rng, rec);
    EXPECT_EQ(rec.polls, 30u);
    ASSERT_EQ(f.trace.size(), 6u);
    EXPECT_EQ(rec.calls.size(), 6u);
    EXPECT_EQ(rec.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{30, 30}));
    EXPECT_FALSE(f.converged);
  }
  {
    // A huge tolerance stops at the second trace point, reporting (t, t) once more.
    SeededRun p = fx.params(15, 2, true);
    p.o.check_every = 5;
    // Convergence compares two trace points, so even this tolerance cannot stop the fit before
    // sweep 10.
    p.o.convergence_tol = 1e9;
    p.o.report = true;
    p.o.keep_theta_draws = true;
    p.o.num_theta_draws = 4;  // 15 sweeps, 4 draws: one every sweep
    Recorder rec;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
    const SeededFit f = fx.fit(p, rng, rec);
    EXPECT_TRUE(f.converged);
    ASSERT_EQ(f.trace.size(), 2u);
    EXPECT_EQ(f.trace[1].sweeps, 10u);
    EXPECT_EQ(rec.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 15}, {10, 15}, {10, 10}}));
    EXPECT_EQ(rec.polls, 10u);
    ASSERT_EQ(f.theta_draws.size(), 4u);  // the last four of ten
    const ThetaDraw& last = f.theta_draws.back();
    EXPECT_EQ(last.values[5 * 3], static_cast<float>(0.3 / (3 * 0.3)));  // the empty document
  }
  {
    // No trace, no reports, no early stop: the polls still run and may stop the fit.
    SeededRun p = fx.params(40, 1, true);
    // With no trace points there is nothing to report or compare, so the report flag and the huge
    // tolerance have no effect.
    p.o.check_every = 0;
    p.o.convergence_tol = 1e9;
    p.o.report = true;
    Recorder rec;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(1);
    const SeededFit f = fx.fit(p, rng, rec);
    EXPECT_TRUE(f.trace.empty() && rec.calls.empty() && !f.converged);
    test_support::PollCounter stop(7);
    auto rng2 = seed_rng_from_u64<MultiplicativePcg128>(1);
    // The exception thrown from the seventh poll must leave the fit at once, so the poll count
    // stays at 7 out of 40 sweeps.
    EXPECT_THROW(fx.fit(p, rng2, stop), test_support::StopRequest);
    EXPECT_EQ(stop.polls, 7u);
  }
}

TEST(SeededGibbs, CountsStayConsistentOverManySweeps) {
  const Corpus c = planted_corpus(4, 8, 60, 30, 11);
  SeededRun p = seeded_run(5, false);  // tokens of seed words start in their topics
  // Topic j seeds the first three words of planted block j (topic 4 residual).
  SeedTables seeds;
  seeds.seeds.assign(5, {});
  seeds.masses.assign(5, {});
  // Blocks are 8 words wide, so topic 1 gets words 8, 9 and 10. Row 4 stays empty in both tables,
  // which must keep matching shapes.
  for (std::uint64_t j = 0; j < 4; ++j)
    for (std::uint64_t w = j * 8; w < j * 8 + 3; ++w) seeds.seeds[j].push_back(w), seeds.masses[j].push_back(5.0);
  p.st.alpha = 0.2;
  p.o.iters = 60;
  p.o.check_every = 20;
  for (std::uint64_t threads : {1u, 4u}) {
    p.o.num_threads = threads;
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(3);
    NoProgress none;
    const SeededFit f = fit_seeded(c.docs, c.num_words(), seeds, p.st, p.o, rng, none);
    std::vector<std::uint64_t> col(5, 0), row(c.num_words(), 0), freq(c.num_words(), 0);
    for (std::size_t w = 0; w < c.num_words(); ++w)
      for (std::size_t t = 0; t < 5; ++t) col[t] += f.word_topic[w * 5 + t], row[w] += f.word_topic[w * 5 + t];
    for (const auto& doc : c.docs)
      for (auto w : doc) ++freq[w];
    for (std::size_t t = 0; t < 5; ++t) EXPECT_EQ(col[t], f.topic_totals[t]);
    // Resampling changes a token's topic but never its word, so each word's counts must still add
    // up to its corpus frequency. With four threads this also checks the merge of the blocks.
    EXPECT_EQ(row, freq);
    for (std::size_t d = 0; d < c.num_docs(); ++d) {
      std::uint64_t n = 0;
      for (std::size_t t = 0; t < 5; ++t) n += f.doc_topic[d * 5 + t];
      EXPECT_EQ(n, c.docs[d].size());
    }
    // Seeded topic j lands on planted block j.
    const Matrix tw = seeded_topic_word(f);
    // Only three of a block's eight words are seeded, so a mass above 0.8 needs the sampler to
    // draw in the other five through the documents they share.
    for (std::size_t j = 0; j < 4; ++j) {
      double mass = 0;
      for (std::size_t w = j * 8; w < (j + 1) * 8; ++w) mass += tw(j, w);
      EXPECT_GT(mass, 0.8) << "topic " << j << " threads " << threads;
    }
  }
}

}  // namespace seeded_lda_seeded_gibbs_test
