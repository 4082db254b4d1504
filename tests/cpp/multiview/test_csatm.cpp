// The reply-forest sampler: the parent checks as one table (and against the plain walk from
// every document), popularity and smoothing on the documented chains and against brute force
// on random forests, the weighted sampler against plain LDA when every weight is 1, the
// estimates, polling, and the record checks.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/multiview/csatm_fit.hpp"
#include "models/multiview/csatm_state.hpp"
#include "support/errors.hpp"
#include "support/progress.hpp"

namespace merova::multiview_csatm_test {
namespace {

using test_support::value_error_of;
using Parents = std::vector<std::int64_t>;

const DepthWeights kArithmetic{WeightSequence::Arithmetic, 1.0, 0.5, 1.0};
// Halves at each step (1, 0.5, 0.25), so unlike the arithmetic weights it still reaches the
// grandparent in a chain of three.
const DepthWeights kGeometric{WeightSequence::Geometric, 1.0, 0.5, 1.0};
// Weights 1, 2/3 and 1/2 for 0, 1 and 2 steps, which is where the root's 13/6 in a chain of three
// comes from.
const DepthWeights kHarmonic{WeightSequence::Harmonic, 1.0, 0.5, 1.0};

// Hands back the message text, so the tests compare the whole wording, including which document is
// named.
std::string parents_error(const Parents& p, std::size_t n) {
  return value_error_of([&] { check_reply_parents(p, n); });
}

// Several rows break two rules at once, and the message they expect fixes which check wins. A
// wrong entry count comes before a bad index ({5, 5} for 3 documents), a bad index before a cycle
// ({1, 0, 7}), and between two bad entries the lower position is named ({-1, 1, 9} reports entry
// 1, not entry 2).
TEST(CsatmParents, ChecksInOrder) {
  struct Case {
    Parents parents;
    std::size_t n;
    std::string message;  // empty: accepted
  };
  // The cycle message is this prefix, the lowest start document whose walk never ends, and the
  // suffix below. That document need not lie on the cycle itself.
  const std::string cycle = "parents contains a cycle reachable from document ";
  const std::string forest = "; the reply structure must be a forest (acyclic)";
  const Case cases[] = {
      {{}, 0, ""},
      {{-1, 0, 1}, 3, ""},
      {{-1, 0, 0, 1, -1, 4}, 6, ""},
      {{0}, 1, "parents[0] = 0 points at itself; a document cannot be its own parent"},
      {{1, 0}, 2, cycle + "0" + forest},
      {{1, 2, 1}, 3, cycle + "0" + forest},  // 0 only leads into the cycle 1 <-> 2
      {{-1, 2, 3, 1}, 4, cycle + "1" + forest},
      {{-2}, 1, "parents[0] = -2 is out of range; must be -1 (a thread root) or a document index in [0, 1)"},
      {{-1, 0, 0, 5}, 4, "parents[3] = 5 is out of range; must be -1 (a thread root) or a document index in [0, 4)"},
      {{1, 0, 7}, 3, "parents[2] = 7 is out of range; must be -1 (a thread root) or a document index in [0, 3)"},
      {{-1, 0}, 3, "parents has 2 entries but there are 3 documents"},
      {{5, 5}, 3, "parents has 2 entries but there are 3 documents"},
      {{-1, 1, 9}, 3, "parents[1] = 1 points at itself; a document cannot be its own parent"},
  };
  for (const Case& c : cases) {
    if (c.message.empty())
      EXPECT_NO_THROW(check_reply_parents(c.parents, c.n));
    else
      EXPECT_EQ(parents_error(c.parents, c.n), c.message);
  }
}

// The walk of every start document, up to n links.
std::optional<std::size_t> first_cycle_start(const Parents& p) {
  // A walk that ends takes at most n links: n - 1 to climb past each other document and one from
  // the root to -1. Still being on a document after n links therefore proves a cycle. With {1, 2,
  // 1} the walk from 0 goes 1, 2, 1 and has not ended after three links, so 0 is returned.
  const std::size_t n = p.size();
  // Starts are tried in ascending order, so the result is the smallest document that leads into a
  // cycle.
  for (std::size_t s = 0; s < n; ++s) {
    std::int64_t x = static_cast<std::int64_t>(s);
    std::size_t links = 0;
    while (x != -1 && links < n) x = p[static_cast<std::size_t>(x)], ++links;
    if (x != -1) return s;
  }
  // Each start reached -1 within n links, so the parents form a forest.
  return std::nullopt;
}

// Compares the check with the quadratic walk on small random parent lists, where cycles and
// forests both turn up often.
TEST(CsatmParents, CycleCheckNamesTheDocumentThePlainWalkNames) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(4);
  int cycles = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + uniform_below(rng, 12);
    Parents p(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Draws from -1 to n - 1, so no entry is out of range, and redraws an entry that points at
      // itself because that has its own message. A cycle is then the one fault left. For n = 1 the
      // loop ends once it draws -1.
      do p[i] = static_cast<std::int64_t>(uniform_below(rng, n + 1)) - 1;
      while (p[i] == static_cast<std::int64_t>(i));
    }
    const auto want = first_cycle_start(p);
    if (want) {
      ++cycles;
      EXPECT_EQ(parents_error(p, n), "parents contains a cycle reachable from document " + std::to_string(*want) +
                                         "; the reply structure must be a forest (acyclic)");
    } else {
      EXPECT_NO_THROW(check_reply_parents(p, n));
    }
  }
  // Keeps the comparison meaningful: of the 400 trials, more than 50 must take the cycle branch
  // and more than 50 the forest branch.
  EXPECT_GT(cycles, 50);
  EXPECT_LT(cycles, 350);
}

// A document's popularity is the sum of the weights of the documents at or below it, by their
// distance in steps.
TEST(CsatmForest, PopularityOfTheDocumentedThreads) {
  struct Case {
    Parents parents;
    DepthWeights weights;
    std::vector<double> popularity;
  };
  // With arithmetic weights, the root of {-1, 0, 0, 1} gets 1 for itself, 0.5 for each of two
  // direct replies and 0 for the reply to document 1, hence 2.0. Document 1 gets 1 + 0.5 = 1.5.
  const Case cases[] = {
      {{-1, 0, 1}, kArithmetic, {1.5, 1.5, 1.0}},
      {{-1, 0, 1}, kGeometric, {1.75, 1.5, 1.0}},
      {{-1, 0, 1}, kHarmonic, {13.0 / 6, 5.0 / 3, 1.0}},
      {{-1, 0, 0, 0}, kArithmetic, {2.5, 1.0, 1.0, 1.0}},
      {{-1, 0, 0, 1}, kArithmetic, {2.0, 1.5, 1.0, 1.0}},
      {{}, kArithmetic, {1.0, 1.0}},
  };
  for (const Case& c : cases) {
    // An empty parents list means no replies and carries no document count, so that row supplies 2
    // documents itself. Each then has popularity 1.
    const std::size_t n = c.parents.empty() ? 2 : c.parents.size();
    const std::vector<double> p = reply_popularity(c.parents, n, c.weights);
    ASSERT_EQ(p.size(), c.popularity.size());
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], c.popularity[i], 1e-15) << i;
  }
}

// A smoothed row is the weighted mean of the document's raw row and those of its ancestors,
// divided by the sum of the weights used.
TEST(CsatmForest, SmoothingOfTheDocumentedChain) {
  Matrix raw(3, 2);
  // Row by row: document 0 has (0.9, 0.1), document 1 (0.2, 0.8), document 2 (0.5, 0.5).
  raw.data = {0.9, 0.1, 0.2, 0.8, 0.5, 0.5};
  const Parents chain{-1, 0, 1};
  const Matrix t = smooth_toward_ancestors(raw, chain, kArithmetic);
  for (std::size_t k = 0; k < 2; ++k) {
    // The root has no ancestor, so its mean is its own row times 1 over 1, which is exact.
    // Document 1 gets (0.2 + 0.45) / 1.5, about 0.433, for topic 0.
    EXPECT_EQ(t(0, k), raw(0, k));
    EXPECT_EQ(t(1, k), (raw(1, k) + 0.5 * raw(0, k)) / 1.5);
    EXPECT_EQ(t(2, k), (raw(2, k) + 0.5 * raw(1, k)) / 1.5);  // the grandparent weighs 0
  }
  // The grandparent counts here: topic 0 of document 2 becomes (0.5 + 0.1 + 0.225) / 1.75, about
  // 0.471.
  const Matrix g = smooth_toward_ancestors(raw, chain, kGeometric);
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_EQ(g(2, k), (1.0 * raw(2, k) + 0.5 * raw(1, k) + 0.25 * raw(0, k)) / 1.75);
  // Without positive weight at all (a(0) underflows), every row stays raw.
  const DepthWeights vanishing{WeightSequence::Harmonic, 1e300, 0.0, 2.0};
  EXPECT_EQ(smooth_toward_ancestors(raw, chain, vanishing), raw);
  // Without parents there is nothing to average with, so the matrix comes back equal to the raw
  // one.
  EXPECT_EQ(smooth_toward_ancestors(raw, {}, kArithmetic), raw);
}

// A random forest: each document's parent is an earlier document or none, indices shuffled.
Parents random_forest(std::size_t n, ChaCha8& rng, double chain_bias) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Shuffles the order in place (Fisher-Yates), so that a parent's index can be higher than its
  // reply's. Code that relied on parents coming first would show up.
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[uniform_below(rng, i)]);
  Parents p(n, -1);
  // Position 0 of the order keeps its -1, so there is at least one root. Each later position stays
  // a root too with probability 0.15.
  for (std::size_t j = 1; j < n; ++j) {
    if (uniform01(rng) < 0.15) continue;
    // With probability chain_bias the parent is the position just before, which grows deep chains;
    // otherwise it is any earlier position. As `at` is below j in both cases, no cycle can form.
    const std::size_t at = uniform01(rng) < chain_bias ? j - 1 : uniform_below(rng, j);
    p[order[j]] = static_cast<std::int64_t>(order[at]);
  }
  return p;
}

// Restates both results straight from their definitions and asks for bitwise equality, so the
// order of the floating-point additions is part of what is checked.
TEST(CsatmForest, PopularityAndSmoothingAgreeWithTheirDefinitions) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  const DepthWeights sequences[] = {kArithmetic, kGeometric, kHarmonic, {WeightSequence::Arithmetic, 2.0, 0.25, 1.0},
                                    {WeightSequence::Geometric, 3.0, 1.0, 0.0}, {WeightSequence::Harmonic, 0.5, 2.0, 0.0}};
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t n = 1 + uniform_below(rng, 40);
    // Odd trials favour long chains, even trials favour shallow, branching threads.
    const Parents p = random_forest(n, rng, trial % 2 ? 0.8 : 0.2);
    Matrix raw(n, 3);
    for (double& x : raw.data) x = uniform01(rng);
    for (const DepthWeights& a : sequences) {
      // Popularity: every document adds a(steps) to each ancestor it lies below, in order of k.
      std::vector<std::vector<std::uint64_t>> hist(n);
      // Climbs from each document e to its root. hist[x][k] ends up as the number of documents
      // exactly k steps below x, with x itself counted at k = 0.
      for (std::size_t e = 0; e < n; ++e) {
        std::int64_t x = static_cast<std::int64_t>(e);
        for (std::size_t k = 0; x != -1; ++k, x = p[static_cast<std::size_t>(x)]) {
          auto& h = hist[static_cast<std::size_t>(x)];
          // The histogram grows as deeper replies are found, so its length is the depth of the
          // subtree plus one.
          if (h.size() <= k) h.resize(k + 1, 0);
          ++h[k];
        }
      }
      const std::vector<double> got = reply_popularity(p, n, a);
      const Matrix smooth = smooth_toward_ancestors(raw, p, a);
      for (std::size_t d = 0; d < n; ++d) {
        double want = 0;
        // Multiplies an integer count by its weight and adds from the nearest step outward; adding
        // single weights one by one could round differently.
        for (std::size_t k = 0; k < hist[d].size(); ++k) want += static_cast<double>(hist[d][k]) * a(k);
        EXPECT_EQ(got[d], want) << trial << " " << d;
        std::vector<double> acc(3, 0.0);
        double total = 0;
        std::int64_t e = static_cast<std::int64_t>(d);
        for (std::size_t j = 0; e != -1; ++j, e = p[static_cast<std::size_t>(e)]) {
          // Steps without positive weight are left out of both the sums and the total, but the
          // climb goes on.
          if (!(a(j) > 0)) continue;
          for (std::size_t k = 0; k < 3; ++k) acc[k] += a(j) * raw(static_cast<std::size_t>(e), k);
          total += a(j);
        }
        // A total of 0 would divide by zero, so such a document falls back to its raw row.
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(smooth(d, k), total > 0 ? acc[k] / total : raw(d, k));
      }
    }
  }
}

// The time limit is implicit: climbing from each of the 200000 documents to the root would take
// about 2 * 10^10 steps.
TEST(CsatmForest, LongChainsStayCheap) {
  // A reply chain of 200k comments: linear checks, truncated histograms under the default weights.
  const std::size_t n = 200000;
  Parents chain(n);
  // Document 0 gets -1 and each later document replies to the one before it.
  for (std::size_t i = 0; i < n; ++i) chain[i] = static_cast<std::int64_t>(i) - 1;
  EXPECT_NO_THROW(check_reply_parents(chain, n));
  const std::vector<double> p = reply_popularity(chain, n, kArithmetic);
  // Although 199999 comments lie below the root, its direct reply alone adds weight: 1 + 0.5. The
  // last comment has nothing below it and keeps 1.
  EXPECT_EQ(p.front(), 1.5);
  EXPECT_EQ(p.back(), 1.0);
}

// Fills in the vocabulary and the documents only. Lengths run from 0 to 11, so empty documents can
// occur, and callers that need names or word counts must set them.
Corpus small_corpus(std::size_t docs, std::uint32_t v, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Corpus c;
  for (std::uint32_t w = 0; w < v; ++w) c.vocabulary.push_back(std::to_string(w));
  for (std::size_t d = 0; d < docs; ++d) {
    std::vector<std::uint32_t> doc(uniform_below(rng, 12));
    for (auto& w : doc) w = static_cast<std::uint32_t>(uniform_below(rng, v));
    c.docs.push_back(doc);
  }
  return c;
}

// With unit weights the sampler's floating-point counts hold whole numbers exactly, so an integer
// restatement fed the same random numbers must agree token by token.
TEST(CsatmSampler, UnitWeightsArePlainCollapsedGibbsLda) {
  const Corpus c = small_corpus(30, 15, 3);
  const std::size_t K = 4, V = 15, D = c.docs.size();
  const double alpha = 0.3, beta = 0.05;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(6);
  // Copied before any draw: the sampler consumes the twin and the restatement below consumes rng,
  // so both see the same stream.
  ChaCha8 twin = rng;
  test_support::PollCounter polls;
  const WeightedGibbsState st = sample_weighted_lda(c, std::vector<double>(D, 1.0), K, alpha, beta, 5, twin, polls);
  EXPECT_EQ(polls.polls, 5u);

  // Integer counts, the same draws.
  std::vector<std::vector<long>> ndk(D, std::vector<long>(K)), nwk(V, std::vector<long>(K));
  std::vector<long> nk(K);
  std::vector<std::vector<std::uint32_t>> z(D);
  for (std::size_t d = 0; d < D; ++d)
    for (std::uint32_t w : c.docs[d]) {
      // The starting topics of all tokens are drawn in document order before the first sweep.
      // Mixing this with the sweeps would shift the stream.
      const auto t = static_cast<std::uint32_t>(uniform_index_scaled(rng, K));
      z[d].push_back(t);
      ++ndk[d][t], ++nwk[w][t], ++nk[t];
    }
  std::vector<double> q(K);
  for (int sweep = 0; sweep < 5; ++sweep)
    for (std::size_t d = 0; d < D; ++d)
      for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
        const std::uint32_t w = c.docs[d][i], old = z[d][i];
        // The token leaves the counts before its weights are computed, since they are conditional
        // on the other tokens.
        --ndk[d][old], --nwk[w][old], --nk[old];
        double sum = 0;
        for (std::size_t t = 0; t < K; ++t)
          sum += q[t] = (nwk[w][t] + beta) * (ndk[d][t] + alpha) / (nk[t] + static_cast<double>(V) * beta);
        // Walks down the cumulative weights with one uniform number. For weights 1, 2, 3, 2 and a
        // uniform of 0.25, r starts at 2, drops to 1, then to -1, and topic 1 is picked.
        double r = uniform01(rng) * sum;
        // Rounding can leave r slightly above 0 after the last subtraction; the last topic is
        // taken then.
        std::uint32_t pick = K - 1;
        for (std::size_t t = 0; t < K; ++t)
          if ((r -= q[t]) <= 0) {
            pick = static_cast<std::uint32_t>(t);
            break;
          }
        z[d][i] = pick;
        ++ndk[d][pick], ++nwk[w][pick], ++nk[pick];
      }
  EXPECT_EQ(st.topics, z);
  for (std::size_t d = 0; d < D; ++d)
    for (std::size_t t = 0; t < K; ++t) EXPECT_EQ(st.doc_topic(d, t), static_cast<double>(ndk[d][t]));
  for (std::size_t t = 0; t < K; ++t) EXPECT_EQ(st.topic_total[t], static_cast<double>(nk[t]));
}

// Runs the whole fit, once without sweeps, so that the estimates must already be valid for the
// starting assignment.
TEST(CsatmFit, EstimatesPollsAndStops) {
  Corpus c = small_corpus(12, 10, 5);
  c.docs[3].clear();  // an empty comment keeps a popularity and the uniform raw row
  CsatmSettings s;
  s.num_topics = 3;
  // Three threads with roots 0, 4 and 8. The emptied document 3 replies to 1 and is answered by 7,
  // so it takes part in the smoothing from both sides.
  const Parents parents{-1, 0, 0, 1, -1, 4, 5, 3, -1, 8, 9, 10};
  for (std::uint64_t iters : {0, 7}) {
    test_support::PollCounter polls;
    const CsatmFit f = fit_csatm(c, parents, s, iters, polls);
    EXPECT_EQ(polls.polls, iters);
    ASSERT_EQ(f.topic_word.rows, 3u);
    ASSERT_EQ(f.topic_word.cols, 10u);
    for (std::size_t t = 0; t < 3; ++t) {
      double sum = 0;
      for (std::size_t w = 0; w < 10; ++w) sum += f.topic_word(t, w);
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    for (std::size_t d = 0; d < 12; ++d) {
      double raw = 0, smooth = 0;
      for (std::size_t t = 0; t < 3; ++t) raw += f.doc_topic_raw(d, t), smooth += f.doc_topic(d, t);
      EXPECT_NEAR(raw, 1.0, 1e-12);
      EXPECT_NEAR(smooth, 1.0, 1e-12);
      EXPECT_EQ(f.doc_lengths[d], c.docs[d].size());
    }
    // With no tokens the raw row is the prior alone: alpha over 3 alpha.
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(f.doc_topic_raw(3, t), 1.0 / 3, 1e-15);
    EXPECT_EQ(f.popularity, reply_popularity(parents, 12, s.weights));
    EXPECT_EQ(f.doc_topic, smooth_toward_ancestors(f.doc_topic_raw, parents, s.weights));
    EXPECT_EQ(f.doc_topic.row(0)[0], f.doc_topic_raw.row(0)[0]);  // a root keeps its raw row
  }
  // The counter asks to stop well before the 7 sweeps are done, and the fit must let that
  // exception through.
  test_support::PollCounter stop(2);
  EXPECT_THROW(fit_csatm(c, parents, s, 7, stop), test_support::StopRequest);
  // Same seed, same fit.
  test_support::PollCounter a, b;
  EXPECT_EQ(fit_csatm(c, parents, s, 4, a).doc_topic, fit_csatm(c, parents, s, 4, b).doc_topic);
}

TEST(CsatmState, SettingsAndRecordChecks) {
  struct Case {
    const char* seq;
    double alpha, c, d, g;
    std::string message;
  };
  // A weight_g of -1 passes for the arithmetic and geometric sequences but not for the harmonic
  // one. The ratio bound is also tested at its edges: 1 is accepted, 0 is not.
  const Case cases[] = {
      {"arithmetic", 0.1, 1.0, 0.5, -1.0, ""},
      {"geometric", 0.1, 1.0, 1.0, -1.0, ""},
      {"harmonic", 0.1, 1.0, 0.0, 0.0, ""},
      {"arithmetic", 0.0, 1.0, 0.5, 1.0, "alpha must be finite and > 0"},
      {"Geometric", 0.1, 1.0, 0.5, 1.0, "weight_seq must be 'arithmetic', 'geometric', or 'harmonic'"},
      {"arithmetic", 0.1, 1.0, 0.5, INFINITY, "weight_g must be finite"},
      {"arithmetic", 0.1, NAN, 0.5, 1.0, "weight_c must be finite"},
      {"arithmetic", 0.1, 0.0, 0.5, 1.0, "weight_c must be finite and > 0 (got 0)"},
      {"geometric", 0.1, 1.0, 0.0, 1.0, "geometric weight_d (ratio) must be in (0, 1] (a non-increasing sequence)"},
      {"geometric", 0.1, 1.0, 1.5, 1.0, "geometric weight_d (ratio) must be in (0, 1] (a non-increasing sequence)"},
      {"arithmetic", 0.1, 1.0, -0.5, 1.0, "weight_d must be finite and >= 0 (got -0.5)"},
      {"harmonic", 0.1, 1.0, 0.5, -1.0, "weight_g must be finite and >= 0 (got -1)"},
  };
  for (const Case& c : cases) {
    auto make = [&] { csatm_settings(2, c.alpha, 0.01, 0.1, c.seq, c.c, c.d, c.g, 13); };
    if (c.message.empty())
      EXPECT_NO_THROW(make());
    else
      EXPECT_EQ(value_error_of(make), c.message);
  }

  // The record also needs names, labels and word statistics, one per document or per word. The
  // constant counts of 1 are not taken from the text, and the round trip below accepts them.
  Corpus corpus = small_corpus(4, 6, 2);
  corpus.doc_names = {"a", "b", "c", "d"};
  corpus.doc_labels.assign(4, "");
  corpus.doc_freqs.assign(6, 1);
  corpus.word_counts.assign(6, 1);
  CsatmSettings s = csatm_settings(2, 0.1, 0.01, 0.1, "geometric", 1.0, 0.5, 1.0, 13);
  test_support::PollCounter polls;
  const CsatmState good{fit_csatm(corpus, {}, s, 3, polls), s, std::nullopt, true, Corpus(corpus)};
  // The sequence is kept by its name, after num_topics, alpha, beta and lambda_.
  const auto body = encode_body(good);
  EXPECT_EQ(std::string(body.begin() + 40, body.begin() + 49), "geometric");
  EXPECT_EQ(decode_body<CsatmState>(encode_body(good)), good);
  // Changes one thing in a copy of the good record, encodes it and expects decoding to fail with
  // exactly this detail. Encoding must let bad values through, or the decoder's checks would not
  // be reached.
  auto fails = [&](auto change, const std::string& detail) {
    CsatmState st = good;
    change(st);
    try {
      decode_body<CsatmState>(encode_body(st));
      ADD_FAILURE() << "accepted: " << detail;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.detail(), detail);
    }
  };
  fails([](CsatmState& x) { x.settings.num_topics = 0; }, "num_topics is 0");
  // The enum cannot express an unsupported name, so this field carries it into the encoded record.
  fails([](CsatmState& x) { x.unknown_weight_seq = "linear"; }, "weight_seq must be 'arithmetic', 'geometric', or 'harmonic'");
  fails([](CsatmState& x) { x.settings.weights.d = 2.0; },
        "geometric weight_d (ratio) must be in (0, 1] (a non-increasing sequence)");
  fails([](CsatmState& x) { x.settings.lambda = 0.0; }, "lambda_ must be finite and > 0");
  // Clearing the held mark makes the field absent from the record, which is a different fault from
  // a field of the wrong size.
  fails([](CsatmState& x) { x.held.set(x.corpus, false); }, "a fitted state has no corpus");
  fails([](CsatmState& x) { x.topic_word = Matrix(2, 5); }, "topic_word is 2 x 5, expected 2 x 6");
  fails([](CsatmState& x) { x.doc_topic = Matrix(3, 2); }, "doc_topic is 3 x 2, expected 4 x 2");
  fails([](CsatmState& x) { x.held.set(x.doc_topic_raw, false); }, "a fitted state has no doc_topic_raw");
  fails([](CsatmState& x) { x.popularity.pop_back(); }, "popularity has 3 entries, expected 4");
  fails([](CsatmState& x) { ++x.doc_lengths[2]; },
        "doc_lengths[2] is " + std::to_string(corpus.docs[2].size() + 1) + " but the corpus document has " +
            std::to_string(corpus.docs[2].size()) + " tokens");
  // A record that says fitted but holds no topic_word loads without a fit.
  CsatmState no_fit = good;
  // The missing topic_word is what makes this record count as having no fit, so the missing corpus
  // is not reported as it was above.
  no_fit.held.set(no_fit.topic_word, false);
  no_fit.held.set(no_fit.corpus, false);
  EXPECT_FALSE(csatm_holds_fit(decode_body<CsatmState>(encode_body(no_fit))));
}

}  // namespace
}  // namespace merova::multiview_csatm_test
