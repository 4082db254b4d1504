// The HLDA tree sampler: one draw per token and level at the start, candidates in pre-order
// with their nested-CRP priors, the fast prune against a plain scan over every id and path,
// tree invariants after every document, a one-document corpus, independence from the thread
// count, the level priors, the node marginals, progress and stop, the estimates, size checks,
// and the model-file record's checks. Planted recovery is tested from Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/modelfile/archive.hpp"
#include "core/numeric/special.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "hierarchical/sweep_fixtures.hpp"
#include "models/hierarchical/hlda.hpp"
#include "models/hierarchical/hlda_state.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/errors.hpp"

namespace hierarchical_hlda_test {

using namespace merova;
using merova::test_support::value_error_of;
using merova::testing::block_corpus;
using merova::testing::corpus_of;
using merova::testing::Docs;
using merova::testing::expect_refusals;
using merova::testing::refusal_of;
using merova::testing::Reports;

namespace {

Corpus small_corpus(std::size_t num_docs = 30, std::uint64_t seed = 5) { return block_corpus(num_docs, seed, {9, 4, 3, 8}); }

HldaSettings settings(std::uint64_t depth = 3, double gamma = 1.0, bool gem = false) {
  HldaSettings s;
  s.depth = depth;
  s.gamma = gamma;
  s.beta = 0.05;
  s.alpha.assign(depth, 0.4);
  s.level_prior = gem ? "gem" : "dirichlet";
  s.gem_mean = 0.35;
  s.gem_scale = 20.0;
  s.seed = 11;
  return s;
}

// Node k's V word counts.
std::vector<std::uint32_t> counts_of(const HldaTree& t, std::size_t k) {
  std::vector<std::uint32_t> out(t.num_words);
  for (std::size_t w = 0; w < t.num_words; ++w) out[w] = node_word_count(t, k, static_cast<std::uint32_t>(w));
  return out;
}

// Every count, customer list and link of the tree recomputed from the paths and levels.
void expect_consistent(const HldaTree& t, const Corpus& c) {
  const std::size_t N = t.nodes.size(), L = t.depth, V = t.num_words;
  std::vector<std::uint32_t> words(N * V, 0), tokens(N, 0), docs(N, 0);
  for (std::size_t d = 0; d < c.num_docs(); ++d) {
    const auto& path = t.doc_paths[d];
    ASSERT_EQ(path.size(), L);
    ASSERT_EQ(path[0], 0u);
    for (std::size_t l = 0; l < L; ++l) {
      ASSERT_LT(path[l], N);
      ASSERT_EQ(t.nodes[path[l]].level, l);
      if (l > 0) {
        ASSERT_EQ(t.nodes[path[l]].parent, path[l - 1]);
      }
      ++docs[path[l]];
      ASSERT_EQ(t.nodes[path[l]].docs.at(t.doc_slots[d][l]), d);
    }
    for (std::size_t i = 0; i < c.docs[d].size(); ++i) {
      const std::size_t k = path[t.doc_levels[d][i]];
      ++words[k * V + c.docs[d][i]], ++tokens[k];
    }
  }
  // Each word's row lists every slot holding it once, with a count above 0, and only slots
  // handed out and not released (free ones hold no counts).
  for (std::size_t l = 0; l < L; ++l) {
    const HldaLevelCounts& lc = t.level_counts[l];
    ASSERT_EQ(lc.rows.size(), l == 0 ? 0 : V);
    ASSERT_EQ(lc.root.size(), l == 0 ? V : 0);
    const auto at_level = std::count_if(t.nodes.begin(), t.nodes.end(), [&](const HldaNode& n) { return n.level == l; });
    ASSERT_EQ(lc.used - lc.free.size(), static_cast<std::size_t>(at_level));
    for (std::size_t w = 0; w < lc.rows.size(); ++w) {
      std::vector<std::uint32_t> slots;
      for (const SlotCount& e : lc.rows[w]) {
        ASSERT_GT(e.count, 0u);
        ASSERT_LT(e.slot, lc.used);
        ASSERT_EQ(std::count(lc.free.begin(), lc.free.end(), e.slot), 0);
        slots.push_back(e.slot);
      }
      std::sort(slots.begin(), slots.end());
      ASSERT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
    }
  }
  for (std::size_t k = 0; k < N; ++k) {
    const HldaNode& node = t.nodes[k];
    EXPECT_EQ(node.num_docs, docs[k]) << k;
    EXPECT_EQ(node.docs.size(), docs[k]) << k;
    EXPECT_EQ(node.num_tokens, tokens[k]) << k;
    EXPECT_EQ(counts_of(t, k), std::vector<std::uint32_t>(words.begin() + k * V, words.begin() + (k + 1) * V)) << k;
    if (k > 0) {
      EXPECT_GE(node.num_docs, 1u) << k;
    }
    std::uint32_t below = 0;
    for (std::size_t ch : node.children) {
      EXPECT_EQ(t.nodes[ch].parent, k);
      below += t.nodes[ch].num_docs;
    }
    if (node.level + 1 < L) EXPECT_EQ(below, node.num_docs) << k;
    else EXPECT_TRUE(node.children.empty());
  }
}

// The removal as a plain restatement: counts out, customers out, then scan every id from 0 for
// a prunable node, move the last node into its place and rewrite every path. Returns how many
// removals moved a node.
std::size_t plain_remove(HldaTree& t, std::size_t d, const std::vector<std::uint32_t>& doc) {
  auto& path = t.doc_paths[d];
  for (std::size_t i = 0; i < doc.size(); ++i) {
    remove_node_word(t, path[t.doc_levels[d][i]], doc[i]);
  }
  for (std::size_t k : path) --t.nodes[k].num_docs;
  std::size_t moves = 0;
  for (;;) {
    std::size_t k = 0;
    while (k < t.nodes.size() &&
           !(t.nodes[k].level != 0 && t.nodes[k].num_docs == 0 && t.nodes[k].children.empty()))
      ++k;
    if (k == t.nodes.size()) return moves;
    auto& siblings = t.nodes[t.nodes[k].parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), k), siblings.end());
    const std::size_t j = t.nodes.size() - 1;
    if (k != j) {
      ++moves;
      t.nodes[k] = t.nodes[j];
      for (auto& ch : t.nodes[t.nodes[k].parent].children)
        if (ch == j) ch = k;
      for (auto ch : t.nodes[k].children) t.nodes[ch].parent = k;
      for (auto& p : t.doc_paths)
        for (auto& id : p)
          if (id == j) id = k;
    }
    t.nodes.pop_back();
  }
}

void expect_same_tree(const HldaTree& a, const HldaTree& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t k = 0; k < a.nodes.size(); ++k) {
    EXPECT_EQ(a.nodes[k].parent, b.nodes[k].parent) << k;
    EXPECT_EQ(a.nodes[k].children, b.nodes[k].children) << k;
    EXPECT_EQ(a.nodes[k].level, b.nodes[k].level) << k;
    EXPECT_EQ(a.nodes[k].num_docs, b.nodes[k].num_docs) << k;
    EXPECT_EQ(a.nodes[k].num_tokens, b.nodes[k].num_tokens) << k;
    EXPECT_EQ(counts_of(a, k), counts_of(b, k)) << k;
  }
  EXPECT_EQ(a.doc_paths, b.doc_paths);
}


// The exact posterior of the number of leaves of a depth-2 tree over a tiny corpus, by
// enumeration: every partition of the documents over leaves (the Chinese restaurant process
// with concentration gamma), every level of every token (the per-document Dirichlet(alpha,
// alpha) over the two levels) and the Dirichlet-multinomial of the root's and each leaf's
// words. Returns P(leaves) for 0 .. documents leaves.
std::vector<double> exact_leaf_posterior(const Docs& docs, std::size_t V, double gamma, double alpha, double beta) {
  const std::size_t D = docs.size();
  std::vector<std::pair<std::size_t, std::uint32_t>> tokens;
  for (std::size_t d = 0; d < D; ++d)
    for (std::uint32_t w : docs[d]) tokens.push_back({d, w});
  auto dirmult = [&](const std::vector<std::uint32_t>& counts) {
    double n = 0.0, lp = 0.0;
    for (std::uint32_t c : counts) n += c, lp += std::lgamma(c + beta) - std::lgamma(beta);
    return lp + std::lgamma(V * beta) - std::lgamma(V * beta + n);
  };
  std::vector<double> out(D + 1, 0.0);
  std::vector<std::size_t> leaf(D, 0);  // restricted growth string: document -> leaf
  for (;;) {
    const std::size_t K = *std::max_element(leaf.begin(), leaf.end()) + 1;
    std::vector<std::size_t> sizes(K, 0);
    for (std::size_t l : leaf) ++sizes[l];
    double crp = K * std::log(gamma) + std::lgamma(gamma) - std::lgamma(gamma + D);
    for (std::size_t n : sizes) crp += std::lgamma(static_cast<double>(n));
    for (std::uint64_t z = 0; z < (std::uint64_t{1} << tokens.size()); ++z) {
      std::vector<std::vector<std::uint32_t>> counts(K + 1, std::vector<std::uint32_t>(V, 0));
      std::vector<std::size_t> deep(D, 0);
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool leaf_level = (z >> i) & 1;
        ++counts[leaf_level ? 1 + leaf[tokens[i].first] : 0][tokens[i].second];
        deep[tokens[i].first] += leaf_level;
      }
      double lp = crp;
      for (std::size_t d = 0; d < D; ++d) {
        const double n = static_cast<double>(docs[d].size()), n1 = static_cast<double>(deep[d]);
        lp += std::lgamma(2 * alpha) - std::lgamma(2 * alpha + n) + std::lgamma(alpha + n1) +
              std::lgamma(alpha + n - n1) - 2 * std::lgamma(alpha);
      }
      for (const auto& c : counts) lp += dirmult(c);
      out[K] += std::exp(lp);
    }
    std::size_t i = D;
    while (i-- > 1) {
      const std::size_t top = *std::max_element(leaf.begin(), leaf.begin() + static_cast<std::ptrdiff_t>(i));
      if (leaf[i] <= top) {
        ++leaf[i];
        std::fill(leaf.begin() + static_cast<std::ptrdiff_t>(i) + 1, leaf.end(), 0);
        break;
      }
    }
    if (i == 0) break;
  }
  double z = 0.0;
  for (double x : out) z += x;
  for (double& x : out) x /= z;
  return out;
}
// num_docs documents of `length` words drawn uniformly from 3000.
Corpus uniform_corpus(std::size_t num_docs, int length, std::uint64_t seed) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Docs docs(num_docs);
  for (auto& doc : docs)
    for (int i = 0; i < length; ++i) doc.push_back(static_cast<std::uint32_t>(uniform_below(rng, 3000)));
  return corpus_of(docs, 3000);
}

void expect_same_fit(const HldaFit& many, const HldaFit& one, std::uint64_t threads) {
  EXPECT_EQ(many.doc_paths, one.doc_paths) << threads;
  EXPECT_EQ(many.node_parents, one.node_parents) << threads;
  EXPECT_EQ(many.topic_word.data, one.topic_word.data) << threads;
}

}  // namespace

TEST(HldaTree, StartTakesOneDrawPerTokenAndPerLevelBelowTheRoot) {
  const Corpus c = small_corpus();
  for (std::uint64_t depth : {2u, 3u, 5u}) {
    const HldaSettings st = settings(depth);
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed), ref = rng;
    const HldaTree t = init_hlda_tree(c, st, rng);
    std::size_t draws = 0;
    for (const auto& doc : c.docs) draws += doc.size() + (depth - 1);
    for (std::size_t i = 0; i < draws; ++i) uniform01(ref);
    EXPECT_EQ(rng.next_u64(), ref.next_u64()) << depth;
    EXPECT_EQ(t.lgamma_word.size(), t.lgamma_total.size());
    std::size_t tokens = 0, longest = 0;
    for (const auto& doc : c.docs) tokens += doc.size(), longest = std::max(longest, doc.size());
    EXPECT_EQ(t.lgamma_word.size(), tokens + longest + 1);
    EXPECT_EQ(t.lgamma_total[2], ln_gamma_stirling10(2.0 + 15 * 0.05));
    expect_consistent(t, c);
  }
}

TEST(HldaTree, CandidatesComeInPreOrderWithNestedCrpPriors) {
  // root (5 documents): children 1 (3: leaf 3) and 2 (2: leaves 4 and 5).
  HldaTree t;
  t.depth = 3;
  t.gamma = 1.0;
  const std::vector<std::pair<std::size_t, std::uint32_t>> shape{{kNoParent, 5}, {0, 3}, {0, 2}, {1, 3}, {2, 1}, {2, 1}};
  for (std::size_t k = 0; k < shape.size(); ++k) {
    HldaNode n;
    n.parent = shape[k].first;
    n.num_docs = shape[k].second;
    n.level = k == 0 ? 0 : t.nodes[n.parent].level + 1;
    if (k > 0) t.nodes[n.parent].children.push_back(k);
    t.nodes.push_back(n);
  }
  PathCandidates out;
  enumerate_paths(t, out);
  const std::vector<std::pair<std::vector<std::size_t>, double>> want{
      {{0}, std::log(1.0 / 6)},
      {{0, 1}, 0.0 + std::log(3.0 / 6) + std::log(1.0 / 4)},
      {{0, 1, 3}, 0.0 + std::log(3.0 / 6) + std::log(3.0 / 4)},
      {{0, 2}, 0.0 + std::log(2.0 / 6) + std::log(1.0 / 3)},
      {{0, 2, 4}, 0.0 + std::log(2.0 / 6) + std::log(1.0 / 3)},
      {{0, 2, 5}, 0.0 + std::log(2.0 / 6) + std::log(1.0 / 3)},
  };
  ASSERT_EQ(out.list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const PathCandidate& c = out.list[i];
    std::vector<std::size_t> nodes;
    candidate_nodes(t, c, nodes);
    EXPECT_EQ(nodes, want[i].first) << i;
    EXPECT_EQ(c.log_prior, want[i].second) << i;
  }
  EXPECT_TRUE(out.scores.empty());
  // With values, each score is the log prior plus the values of the path's levels in order.
  const std::vector<double> node{0.5, -1.25, -2.0, -0.75, -3.5, -4.0}, fresh{-10.0, -20.0, -30.0};
  const PathValues values{node, fresh};
  enumerate_paths(t, out, &values);
  ASSERT_EQ(out.scores.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    double score = want[i].second;
    for (std::size_t l = 0; l < 3; ++l) score += l < want[i].first.size() ? node[want[i].first[l]] : fresh[l];
    EXPECT_EQ(out.scores[i], score) << i;
  }
}

TEST(HldaTree, PathScoresEqualTheCandidateListingWithNodeMarginals) {
  // The draw scores every candidate while walking a pre-order it lists again only when the tree
  // changed shape: the same candidates in the same order, and bit for bit the scores of
  // enumerate_paths given every node's node_log_marginal and each level's new-node value.
  std::size_t checked = 0;
  for (const HldaSettings& st : {settings(3, 0.5), settings(2, 2.0), settings(5, 3.0, true), settings(4, 1.0)}) {
    const Corpus c = small_corpus(30, st.depth);
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
    HldaTree t = init_hlda_tree(c, st, rng);
    HldaScratch scratch;
    for (int sweep = 0; sweep < 3; ++sweep)
      for (std::size_t d = 0; d < c.num_docs(); ++d) {
        remove_document(t, d, c.docs[d]);
        // The document's words per level, by a plain count.
        std::vector<std::vector<std::uint32_t>> words(st.depth), counts(st.depth);
        std::vector<std::uint64_t> totals(st.depth, 0);
        for (std::uint32_t w = 0; w < t.num_words; ++w)
          for (std::size_t l = 0; l < st.depth; ++l) {
            std::uint32_t n = 0;
            for (std::size_t i = 0; i < c.docs[d].size(); ++i) n += c.docs[d][i] == w && t.doc_levels[d][i] == l;
            if (n > 0) words[l].push_back(w), counts[l].push_back(n), totals[l] += n;
          }
        std::vector<double> node(t.nodes.size()), fresh(st.depth);
        for (std::size_t l = 0; l < st.depth; ++l) fresh[l] = new_node_log_marginal(t, {words[l], counts[l], totals[l]});
        for (std::size_t k = 0; k < t.nodes.size(); ++k) {
          const std::size_t l = t.nodes[k].level;
          node[k] = node_log_marginal(t, k, {words[l], counts[l], totals[l]});
        }
        PathCandidates want;
        const PathValues values{node, fresh};
        enumerate_paths(t, want, &values);
        path_scores(t, d, c.docs[d], 1, scratch);
        ASSERT_EQ(t.preorder.size(), want.list.size());
        for (std::size_t i = 0; i < want.list.size(); ++i) {
          EXPECT_EQ(t.preorder[i], want.list[i].last) << i;
          EXPECT_EQ(t.nodes[t.preorder[i]].level + 1, want.list[i].num_existing) << i;
          EXPECT_EQ(scratch.scores[i], want.scores[i]) << i;
        }
        ++checked;
        resample_path(t, d, c.docs[d], rng, 1, scratch);
        resample_levels(t, d, c.docs[d], rng, scratch);
        if (::testing::Test::HasFailure()) return;
      }
  }
  EXPECT_EQ(checked, 4 * 3 * 30u);
}

TEST(HldaTree, SweepsEqualTheRemovalPathDrawAndLevelDrawsOneAfterAnother) {
  // A sweep takes each document out, draws its path and its levels in one pass with its words
  // counted per (word, level) pair; the three steps one after another give the same trees.
  for (const HldaSettings& st : {settings(3, 0.5), settings(2, 2.0), settings(5, 3.0, true), settings(4, 1.0, true)}) {
    const Corpus c = small_corpus(30, st.depth);
    ChaCha8 a = seed_rng_from_u64<ChaCha8>(st.seed), b = a;
    HldaTree fused = init_hlda_tree(c, st, a), steps = init_hlda_tree(c, st, b);
    HldaScratch scratch;
    NoProgress none;
    for (int sweep = 0; sweep < 4; ++sweep) {
      fit_hlda(c.docs, fused, a, 1, 1, none);
      for (std::size_t d = 0; d < c.num_docs(); ++d) {
        remove_document(steps, d, c.docs[d]);
        resample_path(steps, d, c.docs[d], b, 1, scratch);
        resample_levels(steps, d, c.docs[d], b, scratch);
      }
      expect_same_tree(fused, steps);
      EXPECT_EQ(fused.doc_levels, steps.doc_levels);
      expect_consistent(fused, c);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(a.next_u64(), b.next_u64());
  }
}

TEST(HldaTree, PruneMovesTheLastNodeIntoTheHoleAsAScanOfEveryIdWould) {
  std::size_t moves = 0, prunes = 0;
  for (const HldaSettings& st : {settings(3, 0.5), settings(4, 3.0, true), settings(2, 1.0)}) {
    const Corpus c = small_corpus(30, st.depth);
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
    HldaTree t = init_hlda_tree(c, st, rng);
    HldaScratch scratch;
    for (int sweep = 0; sweep < 4; ++sweep)
      for (std::size_t d = 0; d < c.num_docs(); ++d) {
        HldaTree plain = t;
        moves += plain_remove(plain, d, c.docs[d]);
        prunes += t.nodes.size() - plain.nodes.size();
        remove_document(t, d, c.docs[d]);
        expect_same_tree(t, plain);
        resample_path(t, d, c.docs[d], rng, 1, scratch);
        resample_levels(t, d, c.docs[d], rng, scratch);
        expect_consistent(t, c);
        if (::testing::Test::HasFailure()) return;
      }
  }
  EXPECT_GT(moves, 0u);
  EXPECT_GT(prunes, moves);
}

TEST(HldaTree, SweepsSampleTheExactPosteriorOfATinyCorpus) {
  // The number of leaves after every sweep of one long run against the exact posterior:
  // documents whose words no other document shares mostly open leaves of their own, although
  // the nested-CRP prior favours sharing.
  struct Case {
    Docs docs;
    std::size_t V;
    double gamma, alpha, beta;
  };
  const std::vector<Case> cases{
      {{{0, 0}, {1, 1}, {2, 2}}, 3, 1.0, 0.1, 0.01},
      {{{0, 0, 3}, {1, 1, 3}, {2, 2, 3}}, 4, 1.0, 0.5, 0.1},
  };
  for (const Case& k : cases) {
    const Corpus c = corpus_of(k.docs, k.V);
    HldaSettings st = settings(2, k.gamma);
    st.alpha.assign(2, k.alpha);
    st.beta = k.beta;
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
    HldaTree t = init_hlda_tree(c, st, rng);
    NoProgress none;
    const std::vector<double> want = exact_leaf_posterior(k.docs, k.V, k.gamma, k.alpha, k.beta);
    std::vector<double> got(want.size(), 0.0);
    const int sweeps = 100000;
    for (int i = 0; i < sweeps; ++i) {
      fit_hlda(c.docs, t, rng, 1, 1, none);
      got[t.nodes.size() - 1] += 1.0 / sweeps;
    }
    double distance = 0.0;
    for (std::size_t n = 0; n < want.size(); ++n) distance += std::fabs(got[n] - want[n]) / 2;
    EXPECT_LT(distance, 0.008) << k.alpha;  // about 0.002 from the run's own noise
  }
}

TEST(HldaTree, OneDocumentEndsWithOneChainOfDepthNodes) {
  const Corpus c = corpus_of({{0, 1, 2, 1, 3}}, 4);
  for (std::uint64_t depth : {2u, 4u}) {
    NoProgress none;
    const HldaFit f = fit_hlda_model(c, settings(depth), 6, 1, none);
    ASSERT_EQ(f.topic_word.rows, depth);
    std::vector<std::uint64_t> chain(depth);
    std::iota(chain.begin(), chain.end(), 0);
    EXPECT_EQ(f.doc_paths, std::vector<std::vector<std::uint64_t>>{chain});
    EXPECT_EQ(f.node_levels, chain);
    for (std::size_t k = 0; k < depth; ++k) EXPECT_EQ(f.node_parents[k], static_cast<std::int64_t>(k) - 1);
  }
}

TEST(HldaTree, ResultsDoNotDependOnTheThreadCount) {
  // A fit sends a path draw to its team only from tens of thousands of candidates times levels
  // on (the team's draws are held to the serial ones below, with the team forced on); the fits
  // on 1, 2 and 8 threads agree.
  const Corpus c = uniform_corpus(30, 1500, 3);
  NoProgress none;
  const HldaFit one = fit_hlda_model(c, settings(3, 20.0), 1, 1, none);
  for (std::uint64_t threads : {2u, 8u}) {
    expect_same_fit(fit_hlda_model(c, settings(3, 20.0), 1, threads, none), one, threads);
  }
}

TEST(HldaTree, PathDrawsOnATeamMatchTheSerialDraws) {
  // The fit keeps draws of little work off the team and lets the measured choice decide the
  // others; here every draw over more than one block of candidates goes to it: hundreds of
  // documents on branches of their own fill the lower levels.
  const Corpus c = uniform_corpus(600, 40, 5);
  auto sweeps = [&](std::uint64_t threads) {
    const HldaSettings st = settings(3, 50.0);
    ChaCha8 draws = seed_rng_from_u64<ChaCha8>(st.seed);
    HldaTree t = init_hlda_tree(c, st, draws);
    HldaScratch scratch;
    scratch.min_team_work = 0.0;
    scratch.team_choice = TeamChoice(TeamChoice::Mode::Team);
    for (int sweep = 0; sweep < 1; ++sweep)
      for (std::size_t d = 0; d < c.num_docs(); ++d) {
        remove_document(t, d, c.docs[d]);
        resample_path(t, d, c.docs[d], draws, threads, scratch);
        resample_levels(t, d, c.docs[d], draws, scratch);
      }
    return hlda_estimates(t);
  };
  const HldaFit one = sweeps(1);
  std::size_t deepest = 0;
  for (std::uint64_t level : one.node_levels) deepest += level == 2;
  EXPECT_GT(deepest, 2 * 256u);  // blocks of 256 candidates: every draw spans several
  for (std::uint64_t threads : {2u, 8u}) {
    expect_same_fit(sweeps(threads), one, threads);
  }
}

TEST(HldaTree, LevelPriors) {
  std::vector<double> suffix, g(4);
  // No other tokens: GEM gives m (1 - m)^l above the last level, (1 - m)^(L-1) at it.
  for (double m : {0.2, 0.5, 0.9}) {
    const LevelPrior gem{true, {}, m, 50.0};
    const std::vector<std::uint64_t> none(4, 0);
    level_log_weights(gem, none, suffix, g);
    double total = 0.0;
    for (std::size_t l = 0; l < 4; ++l) {
      const double want = l < 3 ? m * std::pow(1 - m, static_cast<double>(l)) : std::pow(1 - m, 3.0);
      EXPECT_NEAR(std::exp(g[l]), want, 1e-12) << m << " " << l;
      total += std::exp(g[l]);
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
  // Two levels: g_0 = ln(n_0 + m pi) - ln(S_0 + pi), g_1 = ln(S_1 + (1 - m) pi) - ln(S_0 + pi).
  const LevelPrior gem{true, {}, 0.3, 10.0};
  std::vector<double> g2(2);
  level_log_weights(gem, std::vector<std::uint64_t>{4, 2}, suffix, g2);
  EXPECT_NEAR(g2[0], std::log(4 + 3.0) - std::log(6 + 10.0), 1e-14);
  EXPECT_NEAR(g2[1], std::log(2 + 7.0) - std::log(6 + 10.0), 1e-14);
  // Any counts: the stick still sums to one.
  level_log_weights(gem, std::vector<std::uint64_t>{3, 0, 7, 1}, suffix, g);
  EXPECT_NEAR(std::exp(g[0]) + std::exp(g[1]) + std::exp(g[2]) + std::exp(g[3]), 1.0, 1e-12);
  const LevelPrior dirichlet{false, {0.5, 1.5, 2.5, 3.5}, 0.5, 100.0};
  level_log_weights(dirichlet, std::vector<std::uint64_t>{0, 1, 0, 2}, suffix, g);
  EXPECT_EQ(g, (std::vector<double>{std::log(0.5), std::log(2.5), std::log(2.5), std::log(5.5)}));
}

TEST(HldaTree, NodeMarginals) {
  const Corpus c = small_corpus();
  const HldaSettings st = settings();
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(st.seed);
  HldaTree t = init_hlda_tree(c, st, rng);
  const std::vector<std::uint32_t> words{1, 4, 9}, counts{2, 1, 3};
  const LevelWords w{words, counts, 6};
  // A new node: lnG(c + beta) - lnG(beta) per word, then lnG(V beta) - lnG(n + V beta), exactly;
  // an existing node without tokens gives the same.
  double fresh = 0.0;
  for (std::uint32_t c : counts) fresh += ln_gamma_stirling10(c + 0.05) - ln_gamma_stirling10(0.05);
  fresh += ln_gamma_stirling10(0.75) - ln_gamma_stirling10(6 + 0.75);
  EXPECT_EQ(new_node_log_marginal(t, w), fresh);
  const std::size_t empty = add_node(t, 0, 1);
  EXPECT_EQ(node_log_marginal(t, empty, w), fresh);
  EXPECT_EQ(new_node_log_marginal(t, LevelWords{}), 0.0);
  // An occupied node against the Dirichlet-multinomial by std::lgamma.
  const HldaNode& root = t.nodes[0];
  double want = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double n = node_word_count(t, 0, words[i]);
    want += std::lgamma(n + counts[i] + 0.05) - std::lgamma(n + 0.05);
  }
  want += std::lgamma(root.num_tokens + 0.75) - std::lgamma(root.num_tokens + 6 + 0.75);
  EXPECT_NEAR(node_log_marginal(t, 0, w), want, 1e-8);
}

TEST(HldaTree, FitReportsAndPollsEverySweepAndStopsOnAThrow) {
  const Corpus c = small_corpus();
  Reports reports;
  const HldaFit f = fit_hlda_model(c, settings(), 4, 1, reports);
  EXPECT_EQ(reports.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(reports.polls, 4u);
  Reports none;
  const HldaFit start = fit_hlda_model(c, settings(), 0, 1, none);
  EXPECT_TRUE(none.calls.empty());
  EXPECT_EQ(none.polls, 0u);
  // iters 0 reports the tree of the start.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings().seed);
  const HldaFit direct = hlda_estimates(init_hlda_tree(c, settings(), rng));
  EXPECT_EQ(start.doc_paths, direct.doc_paths);
  EXPECT_EQ(start.topic_word.data, direct.topic_word.data);

  struct Stop final : Progress {
    int seen = 0;
    void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {
      if (++seen == 2) throw std::runtime_error("stop");
    }
  } stop;
  EXPECT_THROW(fit_hlda_model(c, settings(), 50, 1, stop), std::runtime_error);
  EXPECT_EQ(stop.seen, 2);

  // The estimates: rows are distributions, the root is node 0, leaves sit at the last level.
  const std::size_t N = f.topic_word.rows, V = c.num_words();
  for (std::size_t k = 0; k < N; ++k) {
    double sum = 0.0;
    for (std::size_t w = 0; w < V; ++w) sum += f.topic_word.data[k * V + w];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    if (k > 0) {
      EXPECT_EQ(f.node_levels[k], f.node_levels[static_cast<std::size_t>(f.node_parents[k])] + 1);
    }
  }
  EXPECT_EQ(f.node_parents[0], -1);
  EXPECT_EQ(f.topic_names.back(), "topic_" + std::to_string(N - 1));
}

TEST(HldaTree, SizesAreCheckedBeforeAllocation) {
  const Corpus c = small_corpus();
  HldaSettings st = settings();
  st.depth = std::uint64_t{1} << 40;
  st.alpha.clear();
  st.level_prior = "gem";
  NoProgress none;
  EXPECT_EQ(value_error_of([&] { fit_hlda_model(c, st, 1, 1, none); }), "depth is too large to allocate");
  st.depth = std::uint64_t{1} << 30;
  EXPECT_EQ(value_error_of([&] { fit_hlda_model(c, st, 1, 1, none); }), "depth is too large to allocate");
  EXPECT_EQ(value_error_of([&] { fit_hlda_model(Corpus{}, settings(), 1, 1, none); }), "corpus contains no documents");
}

TEST(HldaState, RecordRoundTripAndChecks) {
  const Corpus c = small_corpus(12);
  NoProgress none;
  const HldaSettings st = settings(3, 0.7, true);
  const HldaFit f = fit_hlda_model(c, st, 5, 1, none);
  const HldaState s = hlda_state_of(st, HldaFit(f));
  EXPECT_EQ(s.alpha_scalar, 0.4);
  EXPECT_EQ(decode_body<HldaState>(encode_body(s)), s);
  const auto back = hlda_fit_of(HldaState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->topic_word.data, f.topic_word.data);
  EXPECT_EQ(back->doc_paths, f.doc_paths);
  ASSERT_GE(s.num_nodes, 4u);

  expect_refusals<HldaState>(s, {
      {[](HldaState& x) { x.settings.depth = 1; }, "depth is 1 (at least 2)"},
      {[](HldaState& x) { x.settings.gamma = std::nan(""); }, "gamma NaN is not a positive finite number"},
      {[](HldaState& x) { x.settings.alpha.pop_back(); }, "alpha has 2 entries, expected 3"},
      {[](HldaState& x) { x.settings.alpha[1] = -1.0; }, "alpha -1 is not a positive finite number"},
      {[](HldaState& x) { x.alpha_filled = true, x.alpha_scalar = 0.0; }, "alpha_scalar 0 is not a positive finite number"},
      {[](HldaState& x) { x.settings.alpha.clear(), x.alpha_filled = true, x.settings.depth = 1u << 20; }, "alpha is empty and depth is 1048576"},
      {[](HldaState& x) { x.settings.level_prior = "GEM"; }, "level_prior is \"GEM\""},
      {[](HldaState& x) { x.settings.gem_mean = 1.0; }, "gem_mean 1 is not strictly between 0 and 1"},
      {[](HldaState& x) { x.settings.gem_scale = 0.0; }, "gem_scale 0 is not a positive finite number"},
      {[](HldaState& x) { x.held.set(x.corpus, false); }, "a fitted HLDA has no training corpus"},
      {[](HldaState& x) { x.held.set(x.topic_word, false); }, "a fitted HLDA has no topic_word"},
      {[](HldaState& x) { x.node_levels.pop_back(); }, "node_levels has"},
      {[](HldaState& x) { x.node_parents.push_back(0); }, "node_parents has"},
      {[](HldaState& x) { x.topic_names.pop_back(); }, "topic_names has"},
      {[](HldaState& x) { x.topic_word.cols = 14; }, "topic_word is"},
      {[](HldaState& x) { x.num_nodes += 1; }, "topic_word is"},
      {[](HldaState& x) { x.node_parents[0] = 0; }, "node 0 has level 0 and parent 0"},
      {[](HldaState& x) { x.node_parents[1] = static_cast<std::int64_t>(x.num_nodes); }, "node 1 has parent"},
      {[](HldaState& x) { x.node_parents[1] = -5; }, "node 1 has parent -5"},
      {[](HldaState& x) { x.node_levels[1] = 3; }, "node 1 has level 3 (must be below depth 3)"},
      {[](HldaState& x) { x.node_levels[1] = 2; }, "node 1 at level 2 has parent"},
      {[](HldaState& x) { x.doc_paths.pop_back(); }, "doc_paths has 11 entries, expected 12"},
      {[](HldaState& x) { x.doc_paths[3].pop_back(); }, "the path of document 3 has 2 entries, expected 3"},
      {[](HldaState& x) { x.doc_paths[0][0] = 1; }, "the path of document 0 holds node 1 at level 0"},
      {[](HldaState& x) { x.doc_paths[0][2] = x.num_nodes; }, "the path of document 0 holds node"},
      {[](HldaState& x) { x.doc_paths[0][1] = x.doc_paths[0][2]; }, "the path of document 0 holds node"},
  });
  // A path through a node that is not the child of the one above.
  HldaState swapped = s;
  for (std::size_t d = 1; d < swapped.doc_paths.size(); ++d)
    if (swapped.doc_paths[d][1] != swapped.doc_paths[0][1]) {
      swapped.doc_paths[0][2] = swapped.doc_paths[d][2];
      EXPECT_NE(refusal_of(swapped).find("the path of document 0 holds node"), std::string::npos);
      break;
    }

  // What load fills in: depth copies of alpha_scalar, the Dirichlet prior and the GEM defaults,
  // the default names; an unfitted record keeps no tree.
  // Older files keep alpha empty and the last three fields as absent optionals.
  HldaState old = s;
  old.settings.alpha.clear();
  old.topic_names.clear();
  std::vector<std::uint8_t> body = encode_body(old);
  const std::size_t tail = encoded_size(std::optional<std::string>(old.settings.level_prior)) +
                           2 * encoded_size(std::optional<double>(0.0));
  body.resize(body.size() - tail);
  body.insert(body.end(), {0, 0, 0});
  old = decode_body<HldaState>(body);
  EXPECT_TRUE(old.alpha_filled);
  const HldaSettings& restored = old.settings;
  EXPECT_EQ(restored.alpha, std::vector<double>(3, 0.4));
  EXPECT_EQ(restored.level_prior, "dirichlet");
  EXPECT_EQ(restored.gem_mean, 0.5);
  EXPECT_EQ(restored.gem_scale, 100.0);
  EXPECT_EQ(hlda_fit_of(std::move(old))->topic_names[1], "topic_1");
  HldaState unfitted = s;
  unfitted.fitted = false;
  unfitted.node_parents.clear();
  EXPECT_EQ(refusal_of(unfitted), "<accepted>");
  EXPECT_FALSE(hlda_fit_of(std::move(unfitted)));
}

}  // namespace hierarchical_hlda_test
