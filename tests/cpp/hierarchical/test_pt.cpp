// The PT sampler: the random start and the draw counts of a sweep, the sweep against a plain
// restatement of its two phases (every weight over all K topics, no caches), count invariants
// after serial and parallel sweeps, independence from the team, the log-likelihood by hand,
// the fit's schedule of draws, trace points and reports, size checks and the record's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/hierarchical_records.hpp"
#include "models/hierarchical/pt.hpp"
#include "models/hierarchical/pt_state.hpp"
#include "hierarchical/sweep_fixtures.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/errors.hpp"

namespace hierarchical_pt_test {

using namespace merova;
using merova::test_support::value_error_of;
using merova::testing::corpus_of;
using merova::testing::Docs;
using merova::testing::block_corpus;
using merova::testing::Reports;
using merova::testing::expect_refusals;
using merova::testing::refusal_of;

namespace {

// Short documents over three word blocks, some with repeated words, a few empty.
Corpus short_corpus(std::size_t num_docs = 45, std::uint64_t seed = 4) { return block_corpus(num_docs, seed, {11, 3, 2, 6}); }

// The defaults are part of the tests: the start test replays its draws with the literals 6.0 and
// 3.0, and the record test expects three topic names, so changing k or p here means changing those
// too.
PtSettings settings(std::uint64_t k = 3, std::uint64_t p = 6) {
  PtSettings s;
  s.num_topics = k;
  s.num_pseudo = p;
  s.alpha = 0.3;
  s.beta = 0.05;
  s.pseudo_doc_prior = 0.2;
  s.seed = 17;
  return s;
}

// A sampler travels with its generator because a sweep advances both. Two chains started from the
// same corpus and settings are identical, which lets the tests run them down different paths and
// compare.
struct Chain {
  PtSampler s;
  MultiplicativePcg128 rng{1};
};

// The generator is seeded first and then handed to pt_init, which draws from it, so the first
// sweep continues the stream where the random start left it. The seed of 1 in Chain is overwritten
// here.
Chain start(const Corpus& c, const PtSettings& st) {
  Chain r;
  r.rng = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  r.s = pt_init(c, st, r.rng);
  return r;
}

// Runs n sweeps through one batch, so its tables are reused from sweep to sweep. The thread count
// selects the serial or the block sweep and can change the result; workers goes to max_workers and
// must not change it.
void sweeps(Chain& r, const Corpus& c, std::uint64_t threads, int n, std::size_t workers = 0) {
  PtBatch batch = make_dense_batch<std::uint32_t, PtScratch>(
      pt_table_specs(r.s.num_words, r.s.num_topics, r.s.num_pseudo), c.num_docs(), threads);
  batch.max_workers = workers;
  batch.verify_footprints = true;
  for (int i = 0; i < n; ++i) pt_sweep(r.s, c.docs, batch, r.rng);
}

// The two phases as the model states them, with plain counts: every phase-2 weight over all K
// topics, log-gamma evaluated afresh.
void reference_sweep(PtSampler& s, const Corpus& c, MultiplicativePcg128& rng) {
  const std::size_t K = s.num_topics, P = s.num_pseudo;
  // vb and ka are the prior masses added to the denominators: a topic's total gets V times beta, a
  // pseudo-document's total gets K times alpha. With K = 4 and alpha = 0.3, ka is 1.2.
  const double a = s.alpha, b = s.beta, vb = static_cast<double>(s.num_words) * b, ka = static_cast<double>(K) * a;
  std::vector<double> q(K), l(P);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    // Phase 1 holds the document's pseudo-document fixed and redraws its tokens' topics one by
    // one, each seeing the moves made before it.
    const std::uint64_t p = s.doc_pseudo[d];
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      const std::uint32_t w = c.docs[d][i], k0 = s.token_topics[d][i];
      // The token leaves all three tables before its weights are formed, so they are conditional
      // on the other tokens alone. The unsigned counts cannot wrap, since the token itself was
      // counted in each cell.
      --s.word_topic[w * K + k0], --s.topic_totals[k0], --s.pseudo_topic[p * K + k0];
      for (std::size_t k = 0; k < K; ++k)
        q[k] = (s.word_topic[w * K + k] + b) / (s.topic_totals[k] + vb) * (s.pseudo_topic[p * K + k] + a);
      double total = 0.0;
      for (double x : q) total += x;
      // One uniform is spent per token, scaled by the total because the weights are not
      // normalised. The sum runs in topic order; another order could round differently and break
      // the exact agreement with pt_sweep.
      const auto k = static_cast<std::uint32_t>(pick_by_subtraction(q, uniform01(rng) * total));
      ++s.word_topic[w * K + k], ++s.topic_totals[k], ++s.pseudo_topic[p * K + k];
      s.token_topics[d][i] = k;
    }
  }
  // Phase 2 begins after all tokens of the corpus have been redrawn. Topics now stay fixed and a
  // document moves between pseudo-documents as a whole, taking its topic counts ck with it.
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    std::vector<std::uint32_t> ck(K, 0);
    for (std::uint32_t k : s.token_topics[d]) ++ck[k];
    const std::uint64_t n = c.docs[d].size(), p0 = s.doc_pseudo[d];
    // The document is taken out of its old pseudo-document before any weight is computed, so p0
    // competes on the same terms as the others and the document is not counted twice.
    for (std::size_t k = 0; k < K; ++k) s.pseudo_topic[p0 * K + k] -= ck[k];
    s.pseudo_tokens[p0] -= static_cast<std::uint32_t>(n);
    --s.pseudo_docs[p0];
    double top = -INFINITY;
    for (std::size_t p = 0; p < P; ++p) {
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        const double x = s.pseudo_topic[p * K + k] + a;
        // The difference is the log of x(x+1)...(x+ck-1): with x = 1.3 and ck = 2 it is about
        // log(1.3 * 2.3). At ck = 0 both calls are equal and the term is exactly zero, so leaving
        // such topics out cannot change the sum.
        sum += ln_gamma_stirling10(x + ck[k]) - ln_gamma_stirling10(x);
      }
      const double y = s.pseudo_tokens[p] + ka;
      // For an empty document sum and the bracketed difference are both zero, leaving log(docs +
      // lambda), so it is still reassigned. The grouping of the terms matters too, as the
      // comparison with pt_sweep is exact.
      l[p] = (std::log(s.pseudo_docs[p] + s.lambda) + sum) -
             (ln_gamma_stirling10(y + static_cast<double>(n)) - ln_gamma_stirling10(y));
      if (l[p] > top) top = l[p];
    }
    double total = 0.0;
    // Subtracting the largest log weight makes the top weight 1 and keeps the others in range.
    // Without it, log weights of -800 and -801 would both become 0 and leave nothing to pick from;
    // shifted, they give 1 and about 0.37.
    for (double& x : l) total += (x = std::exp(x - top));
    const std::size_t p = pick_by_subtraction(l, uniform01(rng) * total);
    // The same counts that were taken out go into the chosen pseudo-document, which may be the old
    // one, so the table's total is unchanged by the move.
    for (std::size_t k = 0; k < K; ++k) s.pseudo_topic[p * K + k] += ck[k];
    s.pseudo_tokens[p] += static_cast<std::uint32_t>(n);
    ++s.pseudo_docs[p];
    s.doc_pseudo[d] = p;
  }
}

// Every count table agrees with the assignments.
void expect_consistent(const PtSampler& s, const Corpus& c) {
  // All five tables are rebuilt from doc_pseudo and token_topics alone and compared whole, so a
  // wrong size fails as well as a wrong count.
  const std::size_t K = s.num_topics, P = s.num_pseudo;
  std::vector<std::uint32_t> wt(s.num_words * K, 0), tt(K, 0), pt(P * K, 0), tp(P, 0), pd(P, 0);
  for (std::size_t d = 0; d < c.docs.size(); ++d) {
    const std::uint64_t p = s.doc_pseudo[d];
    // The range checks come before the values are used as indices. A failed ASSERT returns from
    // this helper only; the calling test carries on.
    ASSERT_LT(p, P);
    ++pd[p];
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      const std::uint32_t k = s.token_topics[d][i];
      ASSERT_LT(k, K);
      ++wt[c.docs[d][i] * K + k], ++tt[k], ++pt[p * K + k], ++tp[p];
    }
  }
  EXPECT_EQ(s.word_topic, wt);
  EXPECT_EQ(s.topic_totals, tt);
  EXPECT_EQ(s.pseudo_topic, pt);
  EXPECT_EQ(s.pseudo_tokens, tp);
  EXPECT_EQ(s.pseudo_docs, pd);
}

PtFitOptions fit_options(std::uint64_t iters, std::uint64_t check_every = 10) {
  PtFitOptions o;
  o.iters = iters;
  o.check_every = check_every;
  return o;
}

}  // namespace

TEST(PtSampler, StartAndSweepTakeOneUniformPerDocumentAndToken) {
  const Corpus c = short_corpus();
  const PtSettings st = settings();
  Chain r = start(c, st);
  // A second generator with the same seed stands in for the sampler's, drawing what the sampler
  // should have drawn. Equal states at each stage show that no draw was added or left out.
  auto replay = seed_rng_from_u64<MultiplicativePcg128>(st.seed);
  std::uint64_t tokens = 0;
  // All documents draw their pseudo-document before any token draws a topic, hence two separate
  // loops. A uniform of 0.5 gives floor(3.0) = 3; the remainder maps a product of exactly 6 back
  // to 0.
  for (std::size_t d = 0; d < c.docs.size(); ++d)
    EXPECT_EQ(r.s.doc_pseudo[d], static_cast<std::uint64_t>(std::floor(uniform01(replay) * 6.0)) % 6);
  for (std::size_t d = 0; d < c.docs.size(); ++d)
    for (std::uint32_t k : r.s.token_topics[d]) {
      EXPECT_EQ(k, static_cast<std::uint64_t>(std::floor(uniform01(replay) * 3.0)) % 3);
      ++tokens;
    }
  EXPECT_EQ(r.rng.state(), replay.state());
  expect_consistent(r.s, c);
  sweeps(r, c, 1, 1);
  // A serial sweep costs one uniform per token in phase 1 and one per document in phase 2, with
  // empty documents included in the count.
  for (std::uint64_t i = 0; i < tokens + c.docs.size(); ++i) replay.next_u64();
  EXPECT_EQ(r.rng.state(), replay.state());
  // A parallel sweep takes one draw of the master.
  sweeps(r, c, 4, 1);
  replay.next_u64();
  EXPECT_EQ(r.rng.state(), replay.state());
}

TEST(PtSampler, SerialSweepsMatchThePlainRestatement) {
  // Cached log-gamma terms and skipped zero topics give the restatement's numbers bit for bit,
  // so every draw agrees; more pseudo-documents than documents leave most of them empty.
  for (std::uint64_t p : {1u, 6u, 60u}) {
    // With 40 documents, p = 60 leaves at least 20 pseudo-documents empty, while p = 1 leaves
    // phase 2 no choice though it still spends its uniform.
    const Corpus c = short_corpus(40, 9);
    const PtSettings st = settings(4, p);
    Chain a = start(c, st), b = start(c, st);
    sweeps(a, c, 1, 6);
    // Each chain advances its own generator, so a single differing pick or an extra draw would
    // carry into the later sweeps and show up in the final assignments.
    for (int i = 0; i < 6; ++i) reference_sweep(b.s, c, b.rng);
    EXPECT_EQ(a.s.doc_pseudo, b.s.doc_pseudo) << p;
    EXPECT_EQ(a.s.token_topics, b.s.token_topics) << p;
    EXPECT_EQ(a.s.pseudo_topic, b.s.pseudo_topic) << p;
    expect_consistent(a.s, c);
  }
}

TEST(PtSampler, ParallelSweepsKeepTheCountsAndIgnoreTheTeam) {
  const Corpus c = short_corpus(50, 2);
  const PtSettings st = settings(3, 5);
  Chain serial = start(c, st);
  sweeps(serial, c, 1, 5);
  Chain zero = start(c, st);
  sweeps(zero, c, 0, 5);  // 0 threads is the serial sweep
  EXPECT_EQ(zero.s.doc_pseudo, serial.s.doc_pseudo);
  EXPECT_EQ(zero.s.token_topics, serial.s.token_topics);
  for (std::uint64_t threads : {2u, 3u, 7u, 80u}) {  // 80 > D: one document per block
    Chain want = start(c, st);
    // The reference run for each thread count has a single worker; the runs below repeat it with
    // other worker settings and must match it exactly.
    sweeps(want, c, threads, 5, 1);
    expect_consistent(want.s, c);
    // The block sweep is expected to diverge from the serial one. This guards against the thread
    // count being ignored, in which case the comparisons below would prove nothing.
    EXPECT_NE(want.s.token_topics, serial.s.token_topics) << threads;
    for (std::size_t workers : {2u, 3u, 0u}) {
      Chain got = start(c, st);
      sweeps(got, c, threads, 5, workers);
      EXPECT_EQ(got.s.token_topics, want.s.token_topics) << threads << " " << workers;
      EXPECT_EQ(got.s.doc_pseudo, want.s.doc_pseudo) << threads << " " << workers;
      EXPECT_EQ(got.s.word_topic, want.s.word_topic);
    }
  }
}

TEST(PtSampler, LogLikelihoodByHand) {
  // Two documents, K = 2, P = 2, V = 2: doc 0 = words {0, 1} in pseudo 0 with topics {0, 0};
  // doc 1 = word {1} in pseudo 1 with topic 1.
  const Corpus c = corpus_of({{0, 1}, {1}}, 2);
  PtSampler s;
  s.num_topics = 2, s.num_pseudo = 2, s.num_words = 2;
  s.alpha = 0.5, s.beta = 0.25, s.lambda = 1.0;
  s.doc_pseudo = {0, 1};
  s.token_topics = {{0, 0}, {1}};
  // Word 0 occurs once, under topic 0, giving {1, 0}; word 1 occurs once under each topic, giving
  // {1, 1}.
  s.word_topic = {1, 0, 1, 1};  // [w * K + k]
  s.topic_totals = {2, 1};
  s.pseudo_topic = {2, 0, 0, 1};
  s.pseudo_tokens = {2, 1};
  s.pseudo_docs = {1, 1};
  expect_consistent(s, c);
  auto lg = [](double x) { return std::lgamma(x); };
  // The first line is the topics given the pseudo-documents: pseudo 0 has two tokens in topic 0,
  // so 2 + 0.5 and 2 + 1. The rest is the words given the topics, with 1 + 0.25 per occupied cell
  // and totals 2.5 and 1.5. Zero counts cancel, and there is no term for the choice of
  // pseudo-documents, so lambda does not appear.
  const double want = (lg(2.5) - lg(0.5)) - (lg(3.0) - lg(1.0)) + (lg(1.5) - lg(0.5)) - (lg(2.0) - lg(1.0)) +
                      (lg(1.25) - lg(0.25)) + (lg(1.25) - lg(0.25)) - (lg(2.5) - lg(0.5)) +
                      (lg(1.25) - lg(0.25)) - (lg(1.5) - lg(0.5));
  EXPECT_NEAR(pt_log_likelihood(s), want, 1e-9);
  const Matrix tw = pt_topic_word(s), dt = pt_doc_topic(s);
  EXPECT_DOUBLE_EQ(tw(0, 0), 1.25 / 2.5);
  EXPECT_DOUBLE_EQ(tw(1, 1), 1.25 / 1.5);
  // Document 0's row comes from two tokens in topic 0: (2 + 0.5) / (2 + 2 * 0.5). Each
  // pseudo-document holds one document here, so this case cannot tell a document's own counts from
  // its pseudo-document's.
  EXPECT_DOUBLE_EQ(dt(0, 0), 2.5 / 3.0);
  EXPECT_DOUBLE_EQ(dt(1, 1), 1.5 / 2.0);
  const ThetaDraw draw = pt_theta_draw(s);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(draw.values[i], static_cast<float>(dt.data[i]));
}

TEST(PtFit, DrawsTracePointsAndReports) {
  const Corpus c = short_corpus(30);
  const PtSettings st = settings(3, 4);
  Reports reports;
  PtFitOptions o = fit_options(100, 10);
  PtFit f = fit_pt(c, st, o, reports);
  // h = 100 / 50 = 2: draws at sweeps 2 ... 100, the last 25 kept; the last is the final state's.
  ASSERT_TRUE(f.theta_draws);
  EXPECT_EQ(f.theta_draws->d0, 25u);
  EXPECT_EQ(f.theta_draws->d1, c.num_docs());
  EXPECT_EQ(f.theta_draws->d2, 3u);
  // Draws are stored one after another, each documents by topics, so the 25th starts after 24
  // whole blocks. It must equal doc_topic narrowed to float.
  const std::size_t last = 24 * c.num_docs() * 3;
  for (std::size_t i = 0; i < c.num_docs() * 3; ++i)
    EXPECT_EQ(f.theta_draws->data[last + i], static_cast<float>(f.doc_topic.data[i]));
  ASSERT_EQ(f.fit_history.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(f.fit_history[i].first, 10 * (i + 1));
  EXPECT_FALSE(f.converged);
  ASSERT_EQ(reports.calls.size(), 100u);
  for (std::uint64_t s = 1; s <= 100; ++s) EXPECT_EQ(reports.calls[s - 1], std::make_pair(s, std::uint64_t{100}));
  EXPECT_EQ(f.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));

  // Without draws or trace; and no sweeps at all.
  o.keep_theta_draws = false;
  // A check interval of 0 turns the trace off. The same reports object is passed again and goes on
  // collecting calls, so its count is checked before this point.
  o.check_every = 0;
  f = fit_pt(c, st, o, reports);
  EXPECT_FALSE(f.theta_draws);
  EXPECT_TRUE(f.fit_history.empty());
  o.iters = 0;
  o.keep_theta_draws = true;
  f = fit_pt(c, st, o, reports);
  EXPECT_FALSE(f.theta_draws);
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_FALSE(f.converged);
}

TEST(PtFit, ToleranceEndsTheRunWithAFinalReport) {
  const Corpus c = short_corpus(30);
  Reports reports;
  PtFitOptions o = fit_options(500, 2);
  // Agreement needs two trace points, so with a check every 2 sweeps the earliest stop is sweep 4.
  o.convergence_tol = 0.5;  // any two trace points agree this well
  const PtFit f = fit_pt(c, settings(3, 4), o, reports);
  EXPECT_TRUE(f.converged);
  ASSERT_EQ(f.fit_history.size(), 2u);
  EXPECT_EQ(f.fit_history.back().first, 4u);
  ASSERT_EQ(reports.calls.size(), 4u);
  EXPECT_EQ(reports.calls[2], std::make_pair(std::uint64_t{3}, std::uint64_t{500}));
  // On an early stop the last report gives the sweeps actually run as the total, (4, 4) and not
  // (4, 500), so progress ends complete.
  EXPECT_EQ(reports.calls[3], std::make_pair(std::uint64_t{4}, std::uint64_t{4}));
}

TEST(PtFit, RepeatsPerSeedAndThreadCount) {
  const Corpus c = short_corpus(40);
  NoProgress none;
  // Runs are compared within one thread count only; one and three threads are not expected to
  // agree with each other.
  for (std::uint64_t threads : {1u, 3u}) {
    PtFitOptions o = fit_options(20, 5);
    o.num_threads = threads;
    const PtFit a = fit_pt(c, settings(), o, none), b = fit_pt(c, settings(), o, none);
    EXPECT_EQ(a.topic_word, b.topic_word);
    EXPECT_EQ(a.doc_topic, b.doc_topic);
    EXPECT_EQ(a.fit_history, b.fit_history);
    EXPECT_EQ(a.theta_draws, b.theta_draws);
  }
}

TEST(PtFit, RefusesWhatCannotBeCountedOrAllocated) {
  NoProgress none;
  const Corpus c = short_corpus(5);
  EXPECT_EQ(value_error_of([&] { fit_pt(corpus_of({}, 3), settings(), fit_options(1), none); }),
            "corpus contains no documents");
  // These sizes must be refused by arithmetic before any allocation is tried. At 2^62 topics, even
  // one 4-byte count per topic comes to 2^64 bytes.
  PtSettings huge_k = settings(std::uint64_t{1} << 62, 2);
  EXPECT_EQ(value_error_of([&] { fit_pt(c, huge_k, fit_options(1), none); }), "num_topics is too large to allocate");
  // Here the topic count alone passes, but the pseudo-document table would need 2^31 * 2^40 = 2^71
  // cells, so the message must name num_pseudo. The 2 passed to settings is replaced on the next
  // line.
  PtSettings wide_k = settings(std::uint64_t{1} << 31, 2);
  wide_k.num_pseudo = std::uint64_t{1} << 40;
  EXPECT_EQ(value_error_of([&] { fit_pt(c, wide_k, fit_options(1), none); }), "num_pseudo is too large to allocate");
  // 3 * 2^62 cells still fit in 64 bits; it is the size in bytes, at 4 per count, that overflows.
  PtSettings huge_p = settings(3, std::uint64_t{1} << 62);
  EXPECT_EQ(value_error_of([&] { fit_pt(c, huge_p, fit_options(1), none); }), "num_pseudo is too large to allocate");
}

TEST(PtState, RecordRoundTripAndChecks) {
  const Corpus c = short_corpus(12);
  const PtSettings st = settings();
  NoProgress none;
  const PtFit f = fit_pt(c, st, fit_options(20, 5), none);
  // The record takes a copy of the fit, so f stays intact for the comparisons after the round
  // trip.
  PtState s{PtFit(f), st, true};
  s.theta_draws.reset();  // never saved
  EXPECT_EQ(decode_body<PtState>(encode_body(s)), s);
  const auto back = pt_fit_of(PtState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->doc_topic, f.doc_topic);
  EXPECT_EQ(back->fit_history, f.fit_history);
  EXPECT_FALSE(back->theta_draws);

  // Each entry damages one aspect of a valid record and names the exact refusal. The corpus entry
  // shortens docs, names and labels together, so that the mismatch with doc_topic is what gets
  // reported. Trace sweeps must rise from above 0, so a first point at sweep 0 is refused.
  expect_refusals<PtState>(s, {
      {[](PtState& x) { x.settings.num_topics = 1; }, "num_topics is 1 (at least 2)"},
      {[](PtState& x) { x.settings.num_pseudo = 0; }, "num_pseudo is 0 (at least 1)"},
      {[](PtState& x) { x.settings.pseudo_doc_prior = std::nan(""); }, "pseudo_doc_prior NaN is not a positive finite number"},
      {[](PtState& x) { x.held.set(x.corpus, false); }, "a fitted PT has no training corpus"},
      {[](PtState& x) { x.held.set(x.doc_topic, false); }, "a fitted PT has no topic_word or doc_topic"},
      {[](PtState& x) { x.topic_names.pop_back(); }, "topic_names has 2 entries, expected 3"},
      {[](PtState& x) { x.topic_word.cols += 1; }, "topic_word is 3 x 16, expected 3 x 15"},
      {[](PtState& x) { x.corpus.docs.pop_back(), x.corpus.doc_names.pop_back(), x.corpus.doc_labels.pop_back(); },
       "doc_topic is 12 x 3, expected 11 x 3"},
      {[](PtState& x) { x.fit_history[0].first = 0; }, "trace point at sweep 0 follows sweep 0"},
  });
  // A thread count of 0 is accepted in a record but read back as 1; both run the serial sweep, so
  // the meaning is kept.
  PtState threads = s;
  threads.settings.num_threads = 0;
  EXPECT_EQ(refusal_of(threads), "<accepted>");
  EXPECT_EQ(settings_read_back(threads.settings).num_threads, 1u);
}

}  // namespace hierarchical_pt_test
