/*
 * Checks the sparse bucketed topic sampler against a plain dense restatement that spends the same
 * uniform draws. Each comparison runs the restatement first, on the untouched model and a copy of
 * the generator, because the kernel then updates the model's rows, totals and assignments and the
 * generator in place. The assignments must agree exactly, token by token, so the restatement also
 * has to follow the kernel's bucket order, walk order and rounding. Further tests cover runs that
 * must change nothing, the state left after many sweeps, and the packing of counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/numeric/dense_products.hpp"
#include "core/random/seed.hpp"
#include "gibbs/topic_model_fixtures.hpp"
#include "models/gibbs/gibbs_sparse.hpp"
#include "models/gibbs/init.hpp"

namespace gibbs_sparse_test {

using namespace merova;
using merova::testing::expect_consistent;
using merova::testing::expect_recovers_planted;
using merova::testing::planted_corpus;
using merova::testing::random_topic_model;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;

// Dense re-statement of one sweep of the three-bucket sampler: buckets computed afresh per
// token from dense counts, the topic-word walk in packed-row order after the removal.
Docs reference_sweep(const TopicModel& start, const Docs& docs, MultiplicativePcg128 rng) {
  // The dense word-topic table is word-major: cell w * k + t holds the tokens of word w in topic
  // t.
  const std::size_t k = start.num_topics, v = start.num_words;
  std::vector<double> nwk(v * k, 0), nk(k, 0);
  Docs z = start.assignments;
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) nwk[docs[d][i] * k + z[d][i]] += 1, nk[z[d][i]] += 1;
  const double beta = start.beta, bs = start.beta_sum;
  const auto& alpha = start.alpha;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    std::vector<double> nd(k, 0);
    for (auto t : z[d]) nd[t] += 1;
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i], t = z[d][i];
      // The token leaves all three counts before anything is weighed, so its old topic has no vote
      // for itself. The new topic is added back at the end of the loop body, and the next token
      // sees it.
      nwk[w * k + t] -= 1, nk[t] -= 1, nd[t] -= 1;
      // The three buckets split one conditional weight: beta * alpha + beta * nd + nwk * (alpha +
      // nd) equals (alpha + nd) * (beta + nwk), each over nk + bs. With alpha 0.5, nd 2, beta 0.1
      // and nwk 3 that is 0.05 + 0.2 + 7.5 = 7.75 = 2.5 * 3.1.
      double s = 0, r = 0, q = 0;
      for (std::size_t c = 0; c < k; ++c) s += beta * alpha[c] / (nk[c] + bs);
      for (std::size_t c = 0; c < k; ++c)
        if (nd[c] > 0) r += beta * nd[c] / (nk[c] + bs);
      std::vector<std::uint32_t> cells;
      for (std::uint32_t c = 0; c < k; ++c)
        if (nwk[w * k + c] > 0) cells.push_back((static_cast<std::uint32_t>(nwk[w * k + c]) << start.topic_bits) | c);
      // Descending packed values put larger counts first and, among equal counts, the larger
      // topic. With 2 topic bits, counts 1, 3, 3 in topics 0, 1, 2 pack to 4, 13, 14 and are
      // walked as topics 2, 1, 0.
      std::sort(cells.rbegin(), cells.rend());
      std::vector<double> wts;
      for (auto e : cells) {
        const std::uint32_t c = e & start.topic_mask;
        wts.push_back(nwk[w * k + c] * (alpha[c] + nd[c]) / (nk[c] + bs));
        q += wts.back();
      }
      // One uniform per token, scaled by the total. The grouping (s + r) + q matters because
      // floating-point sums depend on their order, and the draws are compared exactly.
      double u = uniform01(rng) * ((s + r) + q);
      // The last topic stands when rounding lets the smoothing walk below run out without a hit.
      std::uint32_t pick = static_cast<std::uint32_t>(k - 1);
      if (q > u) {
        std::size_t j = 0;
        // The walk stops short of the last cell, which therefore takes whatever remains and keeps
        // j within the row.
        for (; j + 1 < cells.size(); ++j)
          if ((u -= wts[j]) <= 0) break;
        pick = cells[j] & start.topic_mask;
      } else if (u -= q; r > u) {
        // The terms walked here leave out the factor beta that r carries, so the remainder is
        // divided by it once instead.
        u /= beta;
        for (std::uint32_t c = 0; c < k; ++c)
          if (nd[c] > 0) {
            // The topic is recorded before the test, so if rounding leaves u above 0 the last
            // topic present in the document is taken.
            pick = c;
            if ((u -= nd[c] / (nk[c] + bs)) <= 0) break;
          }
      } else {
        // q has already been taken off u in the condition of the branch above. With q = 2, r = 1,
        // beta = 0.5 and a first u of 3.5, the walk starts from (1.5 - 1) / 0.5 = 1.
        u = (u - r) / beta;
        for (std::uint32_t c = 0; c < k; ++c)
          if ((u -= alpha[c] / (nk[c] + bs)) <= 0) {
            pick = c;
            break;
          }
      }
      z[d][i] = pick;
      nwk[w * k + pick] += 1, nk[pick] += 1, nd[pick] += 1;
    }
  }
  return z;
}

}  // namespace

TEST(SparseKernel, OneSweepMatchesTheDenseRestatement) {
  struct Case {
    std::size_t k;
    double alpha_sum, beta;
  };
  for (const Case cs : {Case{2, 0.2, 0.01}, Case{3, 3.0, 0.5}, Case{5, 0.5, 0.05}, Case{7, 70.0, 2.0}}) {
    const Corpus c = planted_corpus(cs.k, 4, 12, 9, 11 + cs.k);
    MultiplicativePcg128 rng{1};
    TopicModel m = random_topic_model(c, cs.k, cs.alpha_sum, cs.beta, 3, &rng);
    const Docs expect = reference_sweep(m, c.docs, rng);
    SparseScratch scratch;
    sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
    EXPECT_EQ(m.assignments, expect) << "K = " << cs.k;
    expect_consistent(m, c.docs);
  }
}

// Later sweeps start from rows the kernel itself kept: cells that moved back past larger ones,
// cells whose count reached 0 and left the row, and documents drawing from every bucket.
TEST(SparseKernel, LaterSweepsMatchTheDenseRestatement) {
  for (const std::size_t k : {4u, 9u}) {
    const Corpus c = planted_corpus(k, 5, 20, 12, 5 + k);
    MultiplicativePcg128 rng{7};
    TopicModel m = random_topic_model(c, k, 0.4 * static_cast<double>(k), 0.3, 2, &rng);
    // One scratch serves all the sweeps, so anything a sweep wrongly left in it would show up as a
    // mismatch in the next.
    SparseScratch scratch;
    for (int sweep = 0; sweep < 6; ++sweep) {
      const Docs expect = reference_sweep(m, c.docs, rng);
      sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
      ASSERT_EQ(m.assignments, expect) << "K = " << k << ", sweep " << sweep;
      expect_consistent(m, c.docs);
    }
  }
}

// Rows of many cells (the row is weighed and walked four cells at a time), document topic sets
// over several 64-bit words, and K above the bit-set limit (the sorted topic list instead), with
// a large beta so that the document and smoothing buckets are drawn too.
TEST(SparseKernel, DenseRowsAndWideTopicSetsMatchTheDenseRestatement) {
  struct Case {
    std::size_t k, words, docs, len;
    double alpha, beta;
  };
  // A set of 70 topics needs two 64-bit words and one of 130 needs three; the last case lies 6
  // topics above the bit-set limit.
  for (const Case cs : {Case{70, 5, 8, 60, 0.5, 0.1}, Case{130, 6, 6, 50, 0.2, 3.0},
                        Case{SparseScratch::kBitmapTopics + 6, 7, 5, 40, 0.3, 1.0}}) {
    Corpus c;
    for (std::size_t w = 0; w < cs.words; ++w) c.vocabulary.emplace_back(1, static_cast<char>('a' + w));
    // The corpus has its own generator, seeded by K, apart from the one that drives the sampler.
    auto draw = seed_rng_from_u64<MultiplicativePcg128>(cs.k);
    for (std::size_t d = 0; d < cs.docs; ++d) {
      std::vector<std::uint32_t> doc;
      for (std::size_t i = 0; i < cs.len; ++i) doc.push_back(static_cast<std::uint32_t>(uniform_below(draw, cs.words)));
      c.docs.push_back(std::move(doc));
    }
    MultiplicativePcg128 rng{3};
    TopicModel m = random_topic_model(c, cs.k, cs.alpha * static_cast<double>(cs.k), cs.beta, 4, &rng);
    SparseScratch scratch;
    for (int sweep = 0; sweep < 3; ++sweep) {
      const Docs expect = reference_sweep(m, c.docs, rng);
      sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
      ASSERT_EQ(m.assignments, expect) << "K = " << cs.k << ", sweep " << sweep;
      expect_consistent(m, c.docs);
    }
  }
}

// With a single topic every token can only return to topic 0, so the whole model must compare
// equal to its copy. A run over no documents must not even advance the generator, which is why its
// state is taken after the first run.
TEST(SparseKernel, OneTopicAndEmptyRunsChangeNothing) {
  const Corpus c = planted_corpus(2, 3, 5, 4);
  MultiplicativePcg128 rng{1};
  TopicModel m = random_topic_model(c, 1, 1.0, 0.1, 3, &rng);
  const TopicModel before = m;
  SparseScratch scratch;
  sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
  EXPECT_EQ(m, before);
  const auto state = rng.state();
  std::span<DocIds> none;
  sample_docs_sparse(m.word_topics, m.topic_totals, none, std::span<const DocIds>(), sparse_priors(m), rng, scratch);
  EXPECT_EQ(rng.state(), state);
}

TEST(SparseKernel, InvariantsHoldAfterManySweeps) {
  const Corpus c = planted_corpus(6, 5, 40, 25, 3);
  MultiplicativePcg128 rng{1};
  TopicModel m = random_topic_model(c, 6, 0.6, 0.02, 9, &rng);
  SparseScratch scratch;
  for (int s = 0; s < 60; ++s)
    sample_docs_sparse(m.word_topics, m.topic_totals, m.assignments, c.docs, sparse_priors(m), rng, scratch);
  expect_consistent(m, c.docs);
  // The cached coefficients must stay finite after 60 sweeps of updates, and the per-document
  // counts must be back at zero, since the same scratch is handed to the next call.
  for (double x : scratch.coef) EXPECT_TRUE(std::isfinite(x));
  for (std::uint32_t n : scratch.doc_counts) EXPECT_EQ(n, 0u);
}

// A document with topics 0, 2, 2 gives the row 1, 0, 2, and an empty document keeps its row of
// zeros.
TEST(TopicModelCounts, DocTopicCountsAndAssignmentPacking) {
  const Matrix n = doc_topic_counts(std::vector<DocIds>{{0, 2, 2}, {}}, 3);
  EXPECT_EQ(n.data, (std::vector<double>{1, 0, 2, 0, 0, 0}));
  // K = 2^31 topics leaves one count bit: a word with two tokens in one topic overflows.
  const std::vector<DocIds> docs = {{0, 0}};
  // Word 0 occurs twice. Split over topics 0 and 1, each cell holds 1, which fits in the single
  // bit left of 32 - 31; both tokens in topic 1 make a count of 2, which does not.
  EXPECT_NO_THROW(check_assignment_packing(docs, std::vector<DocIds>{{0, 1}}, 1u << 31, 1, 31));
  EXPECT_THROW(check_assignment_packing(docs, std::vector<DocIds>{{1, 1}}, 1u << 31, 1, 31), Error);
}

}  // namespace gibbs_sparse_test
