// The multi-grain sampler: the window layout, the trace schedule, the count invariants, one
// sweep against a plain nested-table restatement, the generator's use (one output per token,
// the uniform fallback when no cell has weight), the estimates, progress and the record checks.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/multiview/mglda_sampler.hpp"
#include "models/multiview/mglda_state.hpp"
#include "support/progress.hpp"

namespace merova::multiview_mglda_test {
namespace {

using Docs = std::vector<SentenceDoc>;

// Sets the sizes and leaves the priors at their defaults, which the hand-computed likelihood
// further down depends on.
MgLdaSettings settings(std::uint64_t kg, std::uint64_t kl, std::uint64_t w) {
  MgLdaSettings s;
  s.num_global_topics = kg;
  s.num_local_topics = kl;
  s.window = w;
  return s;
}

// Random documents of 0 to 5 sentences of 0 to 6 tokens over `v` words.
Docs random_docs(std::size_t n, std::uint32_t v, std::uint64_t seed) {
  // Empty documents and empty sentences both come up, so the samplers have to step over them
  // without losing their place in the flat assignment list.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Docs docs(n);
  for (auto& doc : docs) {
    doc.resize(uniform_below(rng, 6));
    for (auto& sentence : doc) {
      sentence.resize(uniform_below(rng, 7));
      for (auto& w : sentence) w = static_cast<std::uint32_t>(uniform_below(rng, v));
    }
  }
  return docs;
}

// A document of S sentences has S + W - 1 windows, because sentence s can be covered by windows s
// to s + W - 1. Both arrays are running totals with one entry more than there are documents, so
// document d owns the range from entry d to entry d + 1.
TEST(MgLdaLayout, WindowsAndSentencesPerDocument) {
  struct Case {
    std::vector<std::size_t> sentences;
    std::uint64_t window;
    std::vector<std::uint64_t> window_begin, sentence_begin;
  };
  // For sentence counts 3, 0, 1 and W = 3 the documents own 5, 2 and 3 windows, which gives the
  // starts 0, 5, 7, 10. Sentence starts repeat for the empty document: 0, 3, 3, 4.
  const Case cases[] = {
      {{3}, 3, {0, 5}, {0, 3}},                   // 3 sentences, W = 3: windows 0 ... 4
      {{1}, 3, {0, 3}, {0, 1}},                   // one sentence in all 3 windows
      {{0}, 3, {0, 2}, {0, 0}},                   // no sentences: W - 1 windows
      {{3, 0, 1}, 3, {0, 5, 7, 10}, {0, 3, 3, 4}},
      {{2, 4}, 1, {0, 2, 6}, {0, 2, 6}},          // W = 1: one window per sentence
      {{1}, 256, {0, 256}, {0, 1}},
  };
  for (const Case& c : cases) {
    Docs docs;
    // Each sentence holds one token, so the token count expected below equals the number of
    // sentences.
    for (std::size_t s : c.sentences) docs.emplace_back(s, std::vector<std::uint32_t>{0});
    const MgLdaLayout l = mg_lda_layout(docs, c.window);
    EXPECT_EQ(l.window_begin, c.window_begin) << c.window;
    EXPECT_EQ(l.sentence_begin, c.sentence_begin) << c.window;
    EXPECT_EQ(l.num_tokens, std::accumulate(c.sentences.begin(), c.sentences.end(), std::size_t{0}));
  }
}

// The likelihood is traced at the first sweep, then at a fixed interval, and at the last sweep in
// any case.
TEST(MgLdaTrace, SchedulePerIterationCount) {
  struct Case {
    std::uint64_t iters;
    std::vector<std::uint64_t> points;
  };
  std::vector<std::uint64_t> all30(30), odd50, every41;
  std::iota(all30.begin(), all30.end(), 1);
  // 50 sweeps use an interval of 2: 1, 3, ... 49 are 25 points, and the final sweep 50 is off that
  // grid and is added.
  for (std::uint64_t i = 1; i < 50; i += 2) odd50.push_back(i);
  odd50.push_back(50);
  // 1000 sweeps use an interval of 40. After 961 the next point would be 1001, so sweep 1000
  // closes the trace instead.
  for (std::uint64_t i = 1; i <= 961; i += 40) every41.push_back(i);
  every41.push_back(1000);
  // The empty list for 26 is not an expectation; that case is checked by its number of points in
  // the loop.
  const Case cases[] = {{0, {}}, {1, {1}}, {2, {1, 2}}, {30, all30}, {50, odd50}, {1000, every41}, {26, {}}};
  for (const Case& c : cases) {
    // The schedule run over hooks that only record: the sweeps traced and the sweeps reported.
    struct Hooks {
      std::vector<std::uint64_t> reports;
      void sweep(std::uint64_t) {}
      // A constant value gives a perfectly flat trace, and the run must still do all its sweeps
      // and not call itself converged.
      double trace_value(std::uint64_t) { return 0.0; }
      void report(std::uint64_t i) { reports.push_back(i); }
    } hooks;
    NoProgress quiet;
    const GibbsRun run =
        run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(mg_lda_schedule(c.iters), hooks, quiet);
    // Reports come after each sweep, from 1 to the iteration count, independent of the sparser
    // trace.
    std::vector<std::uint64_t> got, every(c.iters);
    for (const TracePoint& p : run.trace) got.push_back(p.sweeps);
    std::iota(every.begin(), every.end(), 1);
    EXPECT_EQ(hooks.reports, every) << c.iters;
    EXPECT_FALSE(run.converged) << c.iters;
    if (c.iters == 26) {
      EXPECT_EQ(got.size(), 26u);  // interval 1
      continue;
    }
    EXPECT_EQ(got, c.points) << c.iters;
  }
  // Confirms that the expected list itself has the 25 grid points plus the last sweep.
  EXPECT_EQ(every41.size(), 26u);
}

// Recounts every table from the documents and assignments, and checks the invariants.
void expect_counts_match(const Docs& docs, const MgLdaCounts& c, const MgLdaSettings& s,
                         const std::vector<TokenAssignment>& z) {
  // The recount uses nothing from the sampler but the layout and the table sizes, so an update
  // missed during a sweep shows up as a difference.
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window;
  MgLdaCounts r;
  r.global_word.assign(c.global_word.size(), 0);
  r.local_word.assign(c.local_word.size(), 0);
  r.global_topic.assign(kg, 0);
  r.local_topic.assign(kl, 0);
  r.doc_global.assign(c.doc_global.size(), 0);
  r.doc_global_total.assign(docs.size(), 0);
  r.window_local.assign(c.window_local.size(), 0);
  r.window_global_total.assign(c.window_global_total.size(), 0);
  r.window_local_total.assign(c.window_local_total.size(), 0);
  r.sentence_window.assign(c.sentence_window.size(), 0);
  std::size_t t = 0;
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t sen = 0; sen < docs[d].size(); ++sen)
      for (std::uint32_t w : docs[d][sen]) {
        // Assignments lie in one flat list in document, sentence, token order. The counter t moves
        // along with the loops and has to be advanced exactly once per token.
        const TokenAssignment a = z[t++];
        // The range checks come before the value is used as an index; a failed one returns from
        // this helper instead of writing past a table.
        ASSERT_LT(a.window_offset, W);
        // The window number counts across all documents. With starts 0, 5, 7, 10, a token in
        // sentence 0 of document 2 with offset 2 sits in window 9, the last one of that document.
        const std::size_t v = c.layout.window_begin[d] + sen + a.window_offset;
        if (a.grain == 0) {
          ASSERT_LT(a.topic, kg);
          // Global topics are counted per document, local ones per window.
          ++r.global_word[w * kg + a.topic], ++r.global_topic[a.topic], ++r.doc_global[d * kg + a.topic];
          // A global token is also counted in its window, because the choice between the two
          // grains is made per window.
          ++r.doc_global_total[d], ++r.window_global_total[v];
        } else {
          ASSERT_EQ(a.grain, 1);
          ASSERT_LT(a.topic, kl);
          ++r.local_word[w * kl + a.topic], ++r.local_topic[a.topic], ++r.window_local[v * kl + a.topic];
          ++r.window_local_total[v];
        }
        // One row of W entries per sentence, counting how its tokens spread over the windows that
        // cover it; both grains go in here.
        ++r.sentence_window[(c.layout.sentence_begin[d] + sen) * W + a.window_offset];
      }
  // Leftover assignments would mean that the list and the documents have drifted apart.
  EXPECT_EQ(t, z.size());
  EXPECT_EQ(r.global_word, c.global_word);
  EXPECT_EQ(r.local_word, c.local_word);
  EXPECT_EQ(r.global_topic, c.global_topic);
  EXPECT_EQ(r.local_topic, c.local_topic);
  EXPECT_EQ(r.doc_global, c.doc_global);
  EXPECT_EQ(r.doc_global_total, c.doc_global_total);
  EXPECT_EQ(r.window_local, c.window_local);
  EXPECT_EQ(r.window_global_total, c.window_global_total);
  EXPECT_EQ(r.window_local_total, c.window_local_total);
  EXPECT_EQ(r.sentence_window, c.sentence_window);
  // The invariants the sampler's formulas rest on.
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // Windows belong to one document, so the global tokens of a document's windows must add up to
    // its own global total.
    std::uint64_t global = 0;
    for (std::size_t v = c.layout.window_begin[d]; v < c.layout.window_begin[d + 1]; ++v) {
      std::uint64_t local = 0;
      for (std::size_t k = 0; k < kl; ++k) local += c.window_local[v * kl + k];
      EXPECT_EQ(local, c.window_local_total[v]);
      global += c.window_global_total[v];
    }
    EXPECT_EQ(global, c.doc_global_total[d]);
    for (std::size_t sen = 0; sen < docs[d].size(); ++sen) {
      // Each token picks exactly one covering window, so a sentence's row adds up to its length.
      std::uint64_t n = 0;
      for (std::size_t r2 = 0; r2 < W; ++r2) n += c.sentence_window[(c.layout.sentence_begin[d] + sen) * W + r2];
      EXPECT_EQ(n, docs[d][sen].size());
    }
  }
}

// Runs with window 1, where a sentence has a single choice, and with wider ones, checking the
// starting counts first and then the counts after each sweep.
TEST(MgLdaSampler, CountsStayConsistentThroughSweeps) {
  for (std::uint64_t w : {1, 2, 4}) {
    const MgLdaSettings s = settings(3, 2, w);
    const Docs docs = random_docs(25, 12, 5 + w);
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
    std::vector<TokenAssignment> z;
    MgLdaCounts c = mg_lda_initialise(docs, 12, s, rng, z);
    expect_counts_match(docs, c, s, z);
    MgLdaScratch scratch(s);
    for (int sweep = 0; sweep < 4; ++sweep) {
      mg_lda_sweep(docs, s, c, z, scratch, rng);
      expect_counts_match(docs, c, s, z);
    }
  }
}

// One sweep restated with nested tables indexed as the formulas write them (Ngw[k][w], ...).
std::vector<TokenAssignment> reference_sweep(const Docs& docs, std::size_t V, const MgLdaSettings& s,
                                             std::vector<TokenAssignment> z, ChaCha8& rng) {
  // Takes the assignments by value and returns the new ones, so the caller can still run the real
  // sweep from the same start.
  const std::size_t kg = s.num_global_topics, kl = s.num_local_topics, W = s.window, D = docs.size();
  using Table = std::vector<std::vector<double>>;
  Table ngw(kg, std::vector<double>(V)), nlw(kl, std::vector<double>(V)), ndg(D, std::vector<double>(kg));
  std::vector<double> ngt(kg), nlt(kl), ndgt(D);
  // Windows are numbered from 0 within each document here, so an error in the shared layout
  // offsets cannot cancel out between the two versions.
  std::vector<Table> nvl(D), nsr(D);
  std::vector<std::vector<double>> gv(D), lv(D);
  for (std::size_t d = 0; d < D; ++d) {
    const std::size_t windows = docs[d].size() + W - 1;
    nvl[d].assign(windows, std::vector<double>(kl));
    gv[d].assign(windows, 0);
    lv[d].assign(windows, 0);
    nsr[d].assign(docs[d].size(), std::vector<double>(W));
  }
  // Adds or removes one token in all the tables it touches, so by = -1 followed by by = 1 with the
  // same assignment leaves the counts as they were.
  auto apply = [&](std::size_t d, std::size_t sen, std::uint32_t w, TokenAssignment a, double by) {
    const std::size_t v = sen + a.window_offset;
    if (a.grain == 0) {
      ngw[a.topic][w] += by, ngt[a.topic] += by, ndg[d][a.topic] += by, ndgt[d] += by, gv[d][v] += by;
    } else {
      nlw[a.topic][w] += by, nlt[a.topic] += by, nvl[d][v][a.topic] += by, lv[d][v] += by;
    }
    nsr[d][sen][a.window_offset] += by;
  };
  std::size_t t = 0;
  for (std::size_t d = 0; d < D; ++d)
    for (std::size_t sen = 0; sen < docs[d].size(); ++sen)
      for (std::uint32_t w : docs[d][sen]) apply(d, sen, w, z[t++], 1);
  const double V_bg = static_cast<double>(V) * s.beta_global, V_bl = static_cast<double>(V) * s.beta_local;
  t = 0;
  for (std::size_t d = 0; d < D; ++d)
    for (std::size_t sen = 0; sen < docs[d].size(); ++sen)
      for (std::uint32_t w : docs[d][sen]) {
        // The weights are conditional on the other tokens, so this one is taken out under its old
        // assignment first.
        apply(d, sen, w, z[t], -1);
        // One weight per choice, ordered by window offset and, within an offset, global topics
        // before local ones. The pick is decoded from its position, so this order must match the
        // decoding below.
        std::vector<double> cells;
        double total = 0;
        for (std::size_t r = 0; r < W; ++r) {
          const std::size_t v = sen + r;
          // A is the sentence's remaining tokens at this offset plus gamma. The usual denominator
          // for the sentence is the same in each cell and can be left out without changing the
          // choice.
          const double A = nsr[d][sen][r] + s.gamma, G = gv[d][v], L = lv[d][v];
          const double den = G + L + (s.alpha_mix_global + s.alpha_mix_local);
          // Splits A between the grains in proportion to the window's global and local tokens plus
          // their priors, so cg and cl add up to A.
          const double cg = (G + s.alpha_mix_global) * A / den, cl = A * (s.alpha_mix_local + L) / den;
          for (std::size_t k = 0; k < kg; ++k)
            cells.push_back((ngw[k][w] + s.beta_global) / (ngt[k] + V_bg) * (ndg[d][k] + s.alpha_global) /
                            (ndgt[d] + static_cast<double>(kg) * s.alpha_global) * cg);
          for (std::size_t k = 0; k < kl; ++k)
            cells.push_back((nvl[d][v][k] + s.alpha_local) / (L + static_cast<double>(kl) * s.alpha_local) * cl *
                            ((nlw[k][w] + s.beta_local) / (nlt[k] + V_bl)));
        }
        for (double x : cells) total += x;
        // Stays in place when rounding leaves u above 0 after the last cell.
        std::size_t pick = cells.size() - 1;
        // With extreme priors all weights can underflow to 0. Subtracting zeros from a zero total
        // would then pick cell 0 each time, so a uniform cell is drawn instead.
        if (total > 0) {
          double u = total * uniform01(rng);
          for (std::size_t i = 0; i < cells.size(); ++i)
            if ((u -= cells[i]) <= 0) {
              pick = i;
              break;
            }
        } else {
          pick = uniform_below(rng, cells.size());
        }
        TokenAssignment a;
        // With 2 global and 3 local topics there are 5 cells per offset. Cell 8 gives offset 1 and
        // remainder 3, which is past the global topics and so means local topic 1.
        a.window_offset = static_cast<std::uint8_t>(pick / (kg + kl));
        const std::size_t c = pick % (kg + kl);
        a.grain = c < kg ? 0 : 1;
        a.topic = static_cast<std::uint32_t>(c < kg ? c : c - kg);
        z[t++] = a;
        // Put back before the next token is handled, whose weights must already see the new
        // assignment.
        apply(d, sen, w, a, 1);
      }
  return z;
}

// Demands the same assignment for each token after each of three sweeps, each one starting from
// the real sampler's last state.
TEST(MgLdaSampler, SweepMatchesTheNestedTableRestatement) {
  MgLdaSettings s = settings(2, 3, 3);
  // The local mix prior now differs from the global one, and the topic numbers differ too, so
  // exchanging the two grains would change the result.
  s.alpha_mix_local = 0.7;
  s.gamma = 0.3;
  const Docs docs = random_docs(20, 9, 17);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(21);
  std::vector<TokenAssignment> z;
  MgLdaCounts c = mg_lda_initialise(docs, 9, s, rng, z);
  MgLdaScratch scratch(s);
  for (int sweep = 0; sweep < 3; ++sweep) {
    // The generator is copied and the reference run first, because the real sweep changes both z
    // and rng.
    ChaCha8 twin = rng;
    const std::vector<TokenAssignment> want = reference_sweep(docs, 9, s, z, twin);
    mg_lda_sweep(docs, s, c, z, scratch, rng);
    ASSERT_EQ(want.size(), z.size());
    for (std::size_t i = 0; i < z.size(); ++i) {
      EXPECT_EQ(want[i].grain, z[i].grain) << sweep << " " << i;
      EXPECT_EQ(want[i].window_offset, z[i].window_offset) << sweep << " " << i;
      EXPECT_EQ(want[i].topic, z[i].topic) << sweep << " " << i;
    }
    // Equal next outputs show that both versions have used the same amount of randomness, not just
    // reached the same topics.
    EXPECT_EQ(twin.next_u64(), rng.next_u64());
  }
}

TEST(MgLdaSampler, OneGeneratorOutputPerToken) {
  const MgLdaSettings s = settings(3, 3, 2);
  const Docs docs = random_docs(15, 10, 4);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(8);
  std::vector<TokenAssignment> z;
  MgLdaCounts c = mg_lda_initialise(docs, 10, s, rng, z);
  MgLdaScratch scratch(s);
  // Copied after the start, which uses more than one draw per token; only the sweep is measured
  // here.
  ChaCha8 twin = rng;
  mg_lda_sweep(docs, s, c, z, scratch, rng);
  // Skips one output per token. If the sweep had used more or fewer, the comparison of the next
  // outputs would fail.
  for (std::size_t i = 0; i < z.size(); ++i) twin.next_u64();
  EXPECT_EQ(twin.next_u64(), rng.next_u64());
}

TEST(MgLdaSampler, FallsBackToAUniformCellWhenNoCellHasWeight) {
  // One lone token with the smallest priors: once removed, every cell's weight underflows to 0.
  MgLdaSettings s = settings(2, 2, 2);
  // The smallest positive double. The product of two such values rounds to 0, while each still
  // passes as a positive prior.
  const double tiny = 4.9406564584124654e-324;
  // After the lone token is removed all counts are 0, so the factors of a cell's numerator shrink
  // to these priors and their products vanish.
  s.alpha_global = s.alpha_local = s.alpha_mix_global = s.alpha_mix_local = tiny;
  s.beta_global = s.beta_local = s.gamma = tiny;
  const Docs docs{{{0}}};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2);
  ChaCha8 twin = rng;
  std::vector<TokenAssignment> z;
  MgLdaCounts c = mg_lda_initialise(docs, 1, s, rng, z);
  MgLdaScratch scratch(s);
  mg_lda_sweep(docs, s, c, z, scratch, rng);
  // The start draws offset, grain and topic; the sweep draws one cell of the 2 x 4 table.
  uniform_below(twin, 2);
  // This draw decides the grain. Both grains have two topics, so the draw that follows has the
  // same bound whichever way it goes.
  uniform01(twin);
  uniform_below(twin, 2);
  // Two offsets times four topics make 8 cells. Cell 6, for example, means offset 1, the local
  // grain (6 % 4 is 2) and topic 0.
  const std::uint64_t cell = uniform_below(twin, 8);
  EXPECT_EQ(z[0].window_offset, cell / 4);
  EXPECT_EQ(z[0].grain, cell % 4 < 2 ? 0 : 1);
  EXPECT_EQ(z[0].topic, cell % 2);
  EXPECT_EQ(twin.next_u64(), rng.next_u64());
}

TEST(MgLdaFit, EstimatesOfEmptyDocumentsAndUnusedTopics) {
  const MgLdaSettings s = settings(2, 3, 3);
  // Word 3 never occurs; document 1 has no sentences, document 2 only empty ones.
  const Docs docs{{{0, 1, 2}, {1}}, {}, {{}, {}}, {{2, 2}}};
  test_support::PollCounter progress;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  // With 0 iterations the estimates rest on the starting assignment alone, and nothing is traced
  // or polled.
  const MgLdaFit f = fit_mg_lda(docs, 4, s, 0, progress, rng);
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_EQ(progress.polls, 0u);
  ASSERT_EQ(f.topic_word.rows, 5u);
  ASSERT_EQ(f.doc_topic.rows, 4u);
  // Documents without tokens get a uniform row over all five topics, while their global mixture
  // comes from the symmetric prior, 1/2 for each of two topics.
  for (std::size_t d : {1, 2}) {
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(f.doc_topic(d, k), 1.0 / 5);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(f.global_doc_topic(d, k), 0.5, 1e-15);
  }
  for (std::size_t k = 0; k < 5; ++k) {
    double sum = 0;
    for (std::size_t w = 0; w < 4; ++w) sum += f.topic_word(k, w);
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // The combined table stacks the global topics first and the local ones after them, so row 2 is
    // local topic 0.
    const Matrix& own = k < 2 ? f.global_topic_word : f.local_topic_word;
    for (std::size_t w = 0; w < 4; ++w) EXPECT_EQ(f.topic_word(k, w), own(k < 2 ? k : k - 2, w));
  }
  for (std::size_t d : {0, 3}) {
    double sum = 0;
    for (std::size_t k = 0; k < 5; ++k) sum += f.doc_topic(d, k);
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  EXPECT_GE(f.global_fraction, 0.0);
  EXPECT_LE(f.global_fraction, 1.0);
  EXPECT_FALSE(f.converged);

  // A topic that holds no tokens: its row is 1/V everywhere.
  const Docs one{{{0}}};
  ChaCha8 rng2 = seed_rng_from_u64<ChaCha8>(1);
  // A single token and six topics leave five topics without any token.
  const MgLdaFit g = fit_mg_lda(one, 4, settings(3, 3, 1), 2, progress, rng2);
  int empty_rows = 0;
  // Word 0 is the one word that occurs, so a row that rates word 1 the same as word 0 holds no
  // token. Such a row is the prior alone: beta over 4 beta.
  for (std::size_t k = 0; k < 6; ++k)
    if (g.topic_word(k, 1) == g.topic_word(k, 0)) {
      ++empty_rows;
      for (std::size_t w = 0; w < 4; ++w) EXPECT_DOUBLE_EQ(g.topic_word(k, w), 0.25);
    }
  EXPECT_EQ(empty_rows, 5);
  // With a single token in a single document, the share of the global grain must be that
  // document's weight on its three global topics.
  EXPECT_EQ(g.global_fraction, g.doc_topic(0, 0) + g.doc_topic(0, 1) + g.doc_topic(0, 2));
}

TEST(MgLdaFit, TraceReportsPollsAndStops) {
  const MgLdaSettings s = settings(2, 2, 2);
  const Docs docs = random_docs(10, 8, 2);
  test_support::ReportRecorder progress;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  const MgLdaFit f = fit_mg_lda(docs, 8, s, 50, progress, rng);
  ASSERT_EQ(progress.calls.size(), 50u);
  EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{50}, std::uint64_t{50}));
  EXPECT_EQ(progress.polls, 50u);
  EXPECT_EQ(progress.metrics, 0u);
  // 50 sweeps give the 25 odd ones plus the last, so the second trace point is sweep 3.
  ASSERT_EQ(f.fit_history.size(), 26u);
  EXPECT_EQ(f.fit_history[1].first, 3u);
  // The value is the log of probabilities of discrete words, so it must be finite and below 0.
  for (const auto& [i, ll] : f.fit_history) EXPECT_TRUE(std::isfinite(ll) && ll < 0) << i;

  // The same seed gives the same fit; a stop request ends it by unwinding.
  ChaCha8 again = seed_rng_from_u64<ChaCha8>(5);
  test_support::PollCounter quiet;
  // Uses a different progress object on purpose: how progress is followed must not influence the
  // draws or the trace.
  const MgLdaFit g = fit_mg_lda(docs, 8, s, 50, quiet, again);
  EXPECT_EQ(f.topic_word, g.topic_word);
  EXPECT_EQ(f.doc_topic, g.doc_topic);
  EXPECT_EQ(f.fit_history, g.fit_history);
  test_support::PollCounter stop(3);
  ChaCha8 third = seed_rng_from_u64<ChaCha8>(5);
  EXPECT_THROW(fit_mg_lda(docs, 8, s, 50, stop, third), test_support::StopRequest);
  // The request takes effect at the third poll, and no sweep or poll follows it.
  EXPECT_EQ(stop.polls, 3u);
}

TEST(MgLdaLogLikelihood, EmptyInputAndHandComputedToken) {
  const MgLdaSettings s = settings(1, 1, 1);
  // Left with empty tables; without documents the sum has no terms, so the result is exactly 0.
  MgLdaCounts none;
  EXPECT_EQ(mg_lda_log_likelihood({}, none, s), 0.0);
  // One token of word 0 with V = 2 and one topic per grain: the window share is 1, the grain
  // shares (n + 0.1) / 1.2, the sum of the token's own grain (1 + 0.01) / (1 + 0.02), the other
  // grain's 0.01 / 0.02 (the document and window factors are 1 in both).
  const Docs docs{{{0}}};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  std::vector<TokenAssignment> z;
  MgLdaCounts c = mg_lda_initialise(docs, 2, s, rng, z);
  // Whichever grain the start drew, the priors of the two grains are equal, so one formula covers
  // both outcomes.
  const double own = 1.01 / 1.02, other = 0.01 / 0.02;
  // About 0.9077 + 0.0417 = 0.9493, whose log is about -0.052.
  const double p = (1.1 / 1.2) * own + (0.1 / 1.2) * other;
  EXPECT_NEAR(mg_lda_log_likelihood(docs, c, s), std::log(p), 1e-14);
}

TEST(MgLdaState, RecordChecks) {
  const MgLdaSettings s = settings(2, 1, 2);
  const Docs docs{{{0, 1}}, {{1, 2}}};
  test_support::PollCounter progress;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  Corpus corpus;
  corpus.vocabulary = {"a", "b", "c"};
  // The same tokens as in docs with the sentence level flattened; the word statistics below follow
  // from them, with word 1 found in both documents.
  corpus.docs = {{0, 1}, {1, 2}};
  corpus.doc_names = {"doc_0", "doc_1"};
  corpus.doc_labels = {"", ""};
  corpus.doc_freqs = {1, 2, 1};
  corpus.word_counts = {1, 2, 1};
  const MgLdaState good = mg_lda_state_of(Corpus(corpus), fit_mg_lda(docs, 3, s, 2, progress, rng));
  EXPECT_EQ(decode_body<MgLdaState>(encode_body(good)), good);
  // Takes the record by value and expects decoding to fail with exactly this detail. A record that
  // loads is reported as a failure.
  auto fails = [](MgLdaState st, const std::string& detail) {
    try {
      decode_body<MgLdaState>(encode_body(st));
      ADD_FAILURE() << "accepted: " << detail;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.detail(), detail);
    }
  };
  // Returns a changed copy, so the cases do not affect each other or the good record.
  auto with = [&](auto change) {
    MgLdaState st = good;
    change(st);
    return st;
  };
  fails(with([](MgLdaState& x) { x.settings.num_global_topics = 0; }), "num_global_topics is 0");
  // Offsets are kept in 8 bits, so 256 windows per sentence (offsets 0 to 255) is the widest that
  // fits.
  fails(with([](MgLdaState& x) { x.settings.window = 257; }), "window is 257, expected 1 to 256");
  fails(with([](MgLdaState& x) { x.settings.window = 0; }), "window is 0, expected 1 to 256");
  fails(with([](MgLdaState& x) { x.settings.gamma = -1; }), "gamma -1 is not a positive finite number");
  fails(with([](MgLdaState& x) { x.settings.beta_local = INFINITY; }), "beta_local inf is not a positive finite number");
  fails(with([](MgLdaState& x) { x.held.set(x.corpus, false); }), "a fitted state has no corpus");
  fails(with([](MgLdaState& x) { x.vocabulary.pop_back(); }), "vocabulary has 2 entries, expected 3");
  fails(with([](MgLdaState& x) { x.vocabulary[0] = "z"; }), "vocabulary differs from the corpus vocabulary");
  fails(with([](MgLdaState& x) { x.doc_names.pop_back(); }), "doc_names has 1 entries, expected 2");
  // Two global topics and one local topic need three names in all.
  fails(with([](MgLdaState& x) { x.topic_names.pop_back(); }), "topic_names has 2 entries, expected 3");
  fails(with([](MgLdaState& x) { x.held.set(x.local_topic_word, false); }), "a fitted state has no local_topic_word");
  fails(with([](MgLdaState& x) { x.topic_word = Matrix(3, 2); }), "topic_word is 3 x 2, expected 3 x 3");
  fails(with([](MgLdaState& x) { x.doc_topic = Matrix(1, 3); }), "doc_topic is 1 x 3, expected 2 x 3");
  // This table has a column per global topic only, so the width 3 that doc_topic needs is wrong
  // here.
  fails(with([](MgLdaState& x) { x.global_doc_topic = Matrix(2, 3); }), "global_doc_topic is 2 x 3, expected 2 x 2");
  // An unfitted record needs only valid settings.
  MgLdaState bare;
  bare.settings = s;
  EXPECT_EQ(decode_body<MgLdaState>(encode_body(bare)), bare);
  // Absent scalars (tags 0 in place of the last three values) and names are completed on load.
  ASSERT_FALSE(good.fit_history.empty());
  std::vector<std::uint8_t> body = encode_body(with([](MgLdaState& x) { x.topic_names.clear(); }));
  // Cuts the three optional values off the end: the fraction (tag and 8 bytes), the history (tag,
  // 8-byte count, 16 bytes per entry) and the flag (tag and 1 byte). Two sweeps give two history
  // entries, so 9 + 41 + 2 = 52 bytes go and three zero tags take their place. A field added at
  // the end of the record would need this sum changed.
  body.resize(body.size() - (1 + 8) - (1 + 8 + 16 * good.fit_history.size()) - (1 + 1));
  body.insert(body.end(), {0, 0, 0});
  MgLdaState partial = *mg_lda_fit_of(decode_body<MgLdaState>(body));
  // Cleared names are rebuilt from the settings, numbered from 0 within each grain.
  EXPECT_EQ(partial.topic_names, (std::vector<std::string>{"global_0", "global_1", "local_0"}));
  // The absent values load as 0, an empty history and false rather than causing an error.
  EXPECT_EQ(partial.global_fraction, 0.0);
  EXPECT_TRUE(partial.fit_history.empty());
  EXPECT_FALSE(partial.converged);
}

}  // namespace
}  // namespace merova::multiview_mglda_test
