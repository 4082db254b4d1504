// The KeyATM token kernel and sweeps: bucket weights by hand on a two-topic keyword example,
// the degenerate draw, count invariants after many serial and parallel sweeps, the keyword-free
// kernel against a plain weighted-LDA sampler draw for draw, and the parallel sweep against a
// restatement of its blocks and merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "keyatm/keyatm_fixtures.hpp"
#include "models/keyatm/keyatm_sweep.hpp"

namespace keyatm_sweep_test {

using namespace merova;
using namespace merova::keyatm_test;

namespace {

// The number of topics is the number of keyword lists, so a topic without keywords still needs an
// empty list. The priors fixed here (0.1 for words, 0.2 for keywords, 1 and 2 for the switch) are
// the ones the tests below repeat in their own formulas.
KeyAtmBuild build(const Docs& docs, std::size_t V, const Keywords& kw, KeyAtmWeighting weighting,
                  std::uint64_t seed = 5) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  return build_key_atm_state(docs, V, kw.size(), kw, 0.3, 0.1, 0.2, 1.0, 2.0, weighting, rng);
}

// The two switch priors differ, so a formula that swapped them would give other weights.
TEST(KeyAtmKernel, BucketWeightsByHand) {
  // Topic 0 lists words 0 and 1; topic 1 is regular; V = 3. Counts set by hand.
  KeyAtmBuild b = build({{0, 2}}, 3, {{0, 1}, {}}, KeyAtmWeighting::Unweighted);
  // A reference, because the kernel works on the tables of s and the later checks read its changes
  // there. The tables are replaced before key_atm_counts is called, since assigning a new table
  // can move its storage.
  KeyAtmSampler& s = b.sampler;
  s.word_topic_counts = Matrix(3, 2);
  s.word_topic_counts(0, 0) = 1, s.word_topic_counts(0, 1) = 3, s.word_topic_counts(2, 1) = 3;
  s.topic_totals = {4, 6};
  s.keyword_word_counts = {2, 1};
  s.keyword_totals = {3, 0};
  // This is the document's row of topic counts. The kernel changes it in place as tokens are
  // removed and added.
  std::vector<double> doc = {2, 1};
  const std::vector<double> alpha = {0.5, 0.25};
  KeyAtmKernelScratch scratch;
  KeyAtmTokenKernel k(s, b.word_keyword_slots, key_atm_counts(s), scratch);
  k.start_document(doc, alpha.data());
  std::vector<double> w(4);
  k.bucket_weights(0, w);
  const double beta = 0.1, bk = 0.2, g1 = 1.0, g2 = 2.0, vb = 3 * beta;
  // For topic 0 the switch splits 0.6 to 0.4: (2 + 4) / 10 off and (1 + 3) / 10 on. That gives
  // about 2.5 * 1.1 / 4.3 * 0.6 = 0.384 for bucket 0 and 0.4 * 2.5 * 2.2 / 3.4 = 0.647 for bucket
  // 1. The comparison is exact, so the grouping of the factors matters as well as their values.
  EXPECT_EQ(w[0], ((2 + 0.5) * ((1 + beta) / (4 + vb))) * ((g2 + 4) / (((g1 + g2) + 4) + 3)));
  EXPECT_EQ(w[1], ((3 + g1) / (3 + (4 + (g1 + g2)))) * ((2 + 0.5) * ((2 + bk) / (3 + 2 * bk))));
  // Topic 1 has no keywords and so no switch factor: 1.25 * 3.1 / 6.3, about 0.615. Its odd bucket
  // stays at 0.
  EXPECT_EQ(w[2], (1 + 0.25) * ((3 + beta) / (6 + vb)));
  EXPECT_EQ(w[3], 0.0);
  k.bucket_weights(2, w);  // a word no topic lists: no odd bucket
  EXPECT_EQ(w[1], 0.0);
  EXPECT_EQ(w[3], 0.0);
  EXPECT_EQ(w[2], (1 + 0.25) * ((3 + beta) / (6 + vb)));

  // Removing and adding back moves exactly the token's weight through the right tables.
  k.remove(0, 1);  // (topic 0, switch 1)
  // Weights are 1 here, so removal takes one unit from each place that held the token: the
  // document row goes from 2 to 1, the keyword cell from 2 to 1 and the keyword total from 3 to 2.
  EXPECT_EQ(doc[0], 1.0);
  EXPECT_EQ(s.keyword_word_counts[0], 1.0);
  EXPECT_EQ(s.keyword_totals[0], 2.0);
  // Bucket 2 is topic 1 with the switch off, so the unit lands in the ordinary word table and
  // topic total, not in the keyword tables.
  k.add(0, 2);  // (topic 1, switch 0)
  EXPECT_EQ(doc[1], 2.0);
  EXPECT_EQ(s.word_topic_counts(0, 1), 4.0);
  EXPECT_EQ(s.topic_totals[1], 7.0);
  // Word 2 has no keyword cell in topic 0 to hold the count, so the kernel throws instead of
  // writing elsewhere.
  EXPECT_THROW(k.add(2, 1), InternalError);  // word 2 is no keyword of topic 0
}

TEST(KeyAtmKernel, DegenerateWeightsDrawAmongAdmissibleBuckets) {
  KeyAtmBuild b = build({{0, 2}}, 3, {{0, 1}, {}, {}}, KeyAtmWeighting::Unweighted);
  std::vector<double> doc(3, 1.0);
  // A NaN prior spoils the weight of each bucket the word may take, so the total is NaN and the
  // ordinary walk along the weights can't choose.
  const std::vector<double> alpha(3, std::numeric_limits<double>::quiet_NaN());
  KeyAtmKernelScratch scratch;
  KeyAtmTokenKernel k(b.sampler, b.word_keyword_slots, key_atm_counts(b.sampler), scratch);
  k.start_document(doc, alpha.data());
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(3);
  std::set<std::uint32_t> keyword_word, plain_word;
  // Each round puts both tokens back in bucket 0, the bucket that the next resample call is told
  // to remove them from. With 400 draws each admissible bucket has ample chance to turn up, and
  // the fixed seed makes the outcome repeatable.
  for (int i = 0; i < 400; ++i) {
    const std::uint32_t a = k.resample(0, 0, rng), c = k.resample(2, 0, rng);
    keyword_word.insert(a);
    plain_word.insert(c);
    k.remove(0, a), k.add(0, 0);
    k.remove(2, c), k.add(2, 0);
  }
  // Word 0 may take either switch in topic 0 but only switch 0 in topics 1 and 2. Word 2 is listed
  // nowhere and keeps to the even buckets. Buckets 3 and 5 must not appear even in the fallback.
  EXPECT_EQ(keyword_word, (std::set<std::uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(plain_word, (std::set<std::uint32_t>{0, 2, 4}));
}

// The pair of 1 document with 4 threads, used in two tests below, covers more threads than there
// are documents to share out.
struct SweepConfig {
  std::size_t num_docs;
  std::uint64_t threads;
};

// Sweeps only move tokens between buckets, so the summed token weight found before the first sweep
// must still be there after the last.
TEST(KeyAtmSweep, CountsStayConsistentOverManySweeps) {
  const Keywords kw = {{0, 1, 2}, {2, 3}, {}, {}};
  for (const SweepConfig c : {SweepConfig{60, 1}, SweepConfig{60, 3}, SweepConfig{1, 4}}) {
    const Docs docs = random_docs(c.num_docs, 15, 11);
    KeyAtmBuild b = build(docs, 15, kw, KeyAtmWeighting::InverseFrequency);
    double weight = 0.0;
    for (const auto& d : docs)
      for (std::uint32_t w : d) weight += b.sampler.token_weights[w];
    std::vector<double> alpha = {0.4, 0.2, 0.1, 0.3};
    const auto rows = key_atm_shared_rows(docs.size(), alpha.data());
    KeyAtmSweeper sweeper = make_key_atm_sweeper(b.sampler, docs.size(), c.threads);
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(21);
    for (int sweep = 0; sweep < 40; ++sweep)
      sweep_key_atm(sweeper, b.sampler, docs, b.token_assignments, b.word_keyword_slots, rows, rng);
    // Inverse-frequency weights are fractions, and 40 sweeps of adding and subtracting them gather
    // rounding error, so the tables are compared within 1e-9 and not exactly.
    expect_consistent(b, docs, 1e-9);
    double total = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Subtracting fractional weights can round to just below zero, and a negative total would
      // spoil later bucket weights.
      EXPECT_GE(b.sampler.topic_totals[k], 0.0);
      EXPECT_GE(b.sampler.keyword_totals[k], 0.0);
      total += b.sampler.topic_totals[k] + b.sampler.keyword_totals[k];
    }
    EXPECT_NEAR(total, weight, 1e-9 * weight) << c.num_docs << " docs, " << c.threads << " threads";
  }
}

TEST(KeyAtmSweep, SeedAndThreadCountFixTheResult) {
  const Docs docs = random_docs(50, 12, 4);
  const Keywords kw = {{0, 1}, {}, {}};
  auto run = [&](std::uint64_t threads) {
    KeyAtmBuild b = build(docs, 12, kw, KeyAtmWeighting::InformationTheory);
    const std::vector<double> alpha(3, 0.2);
    const auto rows = key_atm_shared_rows(docs.size(), alpha.data());
    KeyAtmSweeper sweeper = make_key_atm_sweeper(b.sampler, docs.size(), threads);
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(8);
    for (int i = 0; i < 5; ++i) {
      // A copy of the generator from before the sweep, so that its advance can be measured
      // afterwards.
      const auto before = rng;
      sweep_key_atm(sweeper, b.sampler, docs, b.token_assignments, b.word_keyword_slots, rows, rng);
      if (threads >= 2) {  // one output of the fit's generator per parallel sweep
        auto one = before;
        one.next_u64();
        EXPECT_EQ(one.state(), rng.state());
      }
    }
    return b.token_assignments;
  };
  // A run repeats for the same seed and thread count, but the thread count is part of the result:
  // it sets where the blocks are cut and which generator each document draws from.
  EXPECT_EQ(run(3), run(3));
  EXPECT_EQ(run(1), run(1));
  EXPECT_NE(run(1), run(3));
  EXPECT_NE(run(2), run(3));
}

// A plain weighted-LDA Gibbs sweep over K topics.
void weighted_lda_sweep(const Docs& docs, const std::vector<double>& weights, Matrix& nwk, std::vector<double>& nk,
                        Matrix& ndk, std::vector<std::vector<std::uint32_t>>& z, const std::vector<double>& alpha,
                        double beta, MultiplicativePcg128& rng) {
  const std::size_t K = nk.size();
  const double vb = static_cast<double>(nwk.rows) * beta;
  std::vector<double> p(K);
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i];
      const double c = weights[w];
      std::uint32_t t = z[d][i];
      // The token leaves all three tables before the weights are formed, so that it doesn't count
      // towards its own draw.
      ndk(d, t) -= c, nwk(w, t) -= c, nk[t] -= c;
      double total = 0.0;
      // The grouping is the same as in the kernel's even buckets. A rearranged product could
      // differ in the last bit, and the caller compares the counts exactly.
      for (std::size_t k = 0; k < K; ++k) total += (p[k] = (ndk(d, k) + alpha[k]) * ((nwk(w, k) + beta) / (nk[k] + vb)));
      double r = total * uniform01(rng);
      // The walk stops at the topic where the running remainder drops to zero or below. With
      // weights {1, 2, 1} and a uniform of 0.5, r goes 2, 1, -1 and stops at topic 1. The bound on
      // k sends any remainder left by rounding to the last topic.
      std::size_t k = 0;
      while (k + 1 < K && (r -= p[k]) > 0.0) ++k;
      t = static_cast<std::uint32_t>(k);
      ndk(d, t) += c, nwk(w, t) += c, nk[t] += c;
      z[d][i] = t;
    }
}

// With no word listed anywhere, no token can take switch 1, so a bucket is twice its topic and the
// model reduces to the plain one.
TEST(KeyAtmSweep, WithoutKeywordsIsWeightedLda) {
  const Docs docs = random_docs(30, 10, 2);
  KeyAtmBuild b = build(docs, 10, {{}, {}, {}}, KeyAtmWeighting::InverseFrequency);
  // The reference starts from copies of the built tables, not from recounts, so both sides begin
  // with the same bits.
  Matrix nwk = b.sampler.word_topic_counts, ndk = b.sampler.doc_topic_counts;
  std::vector<double> nk = b.sampler.topic_totals;
  std::vector<std::vector<std::uint32_t>> z(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::uint32_t bucket : b.token_assignments.doc(d)) {
      ASSERT_FALSE(KeyAtmAssignments::switch_of(bucket));
      z[d].push_back(KeyAtmAssignments::topic_of(bucket));
    }
  const std::vector<double> alpha = {0.5, 0.1, 0.9};
  const auto rows = key_atm_shared_rows(docs.size(), alpha.data());
  KeyAtmSweeper sweeper = make_key_atm_sweeper(b.sampler, docs.size(), 1);
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(17);
  // Both samplers spend one uniform per token, so two copies of one generator stay in step over
  // all the sweeps.
  auto ref_rng = rng;
  for (int sweep = 0; sweep < 6; ++sweep) {
    sweep_key_atm(sweeper, b.sampler, docs, b.token_assignments, b.word_keyword_slots, rows, rng);
    weighted_lda_sweep(docs, b.sampler.token_weights, nwk, nk, ndk, z, alpha, 0.1, ref_rng);
  }
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < docs[d].size(); ++i) EXPECT_EQ(b.token_assignments.doc(d)[i], 2 * z[d][i]);
  // Exact equality of fractional counts holds only while both sides add and subtract the weights
  // in the same order.
  EXPECT_EQ(b.sampler.word_topic_counts, nwk);
  EXPECT_EQ(b.sampler.doc_topic_counts, ndk);
  EXPECT_EQ(b.sampler.topic_totals, nk);
}

// The parallel sweep restated: blocks on copies with their own generators, then the merge of
// each table by its rule.
TEST(KeyAtmSweep, ParallelSweepIsItsBlocksMergedInOrder) {
  const Keywords kw = {{0, 1, 2}, {2, 4}, {}, {}};
  for (const SweepConfig c : {SweepConfig{23, 3}, SweepConfig{23, 5}, SweepConfig{1, 4}}) {
    const Docs docs = random_docs(c.num_docs, 9, 6);
    KeyAtmBuild b = build(docs, 9, kw, KeyAtmWeighting::InformationTheory);
    std::vector<double> alpha = {0.2, 0.7, 0.1, 0.3};
    const auto rows = key_atm_shared_rows(docs.size(), alpha.data());
    KeyAtmSweeper sweeper = make_key_atm_sweeper(b.sampler, docs.size(), c.threads);
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(31);
    for (int sweep = 0; sweep < 4; ++sweep) {
      // The copy's document rows and assignments are updated in place below, since each document
      // belongs to one block. Only the tables shared between blocks need merging. A fresh copy per
      // sweep keeps a mismatch from carrying over.
      KeyAtmBuild ref = b;
      auto ref_rng = rng;
      // The single output taken from the fit's generator; every block seed is derived from it and
      // the block's index.
      const std::uint64_t sweep_seed = ref_rng.next_u64();
      const KeyAtmSampler snap = b.sampler;
      const auto ranges = split_even_ranges(docs.size(), c.threads);
      const std::size_t G = ranges.size();
      std::vector<KeyAtmSampler> blocks;
      std::vector<std::set<std::uint32_t>> words(G);
      for (std::size_t g = 0; g < G; ++g) {
        // A block sees the snapshot plus its own moves and nothing of the other blocks' moves.
        KeyAtmSampler copy = snap;
        KeyAtmKernelScratch scratch;
        KeyAtmTokenKernel k(copy, ref.word_keyword_slots, key_atm_counts(copy), scratch);
        auto block_rng = seed_rng_from_u64<MultiplicativePcg128>(block_seed(sweep_seed, g));
        for (std::size_t d = ranges[g].begin; d < ranges[g].end; ++d) {
          if (docs[d].empty()) continue;
          k.start_document(ref.sampler.doc_topic_counts.row(d), alpha.data());
          std::uint32_t* z = ref.token_assignments.buckets.data() + ref.token_assignments.doc_offsets[d];
          for (std::size_t i = 0; i < docs[d].size(); ++i) {
            z[i] = k.resample(docs[d][i], z[i], block_rng);
            // The words a block has met decide whether its copy takes part in merging that word's
            // row.
            words[g].insert(docs[d][i]);
          }
        }
        blocks.push_back(std::move(copy));
      }
      KeyAtmSampler& m = ref.sampler;
      for (std::uint32_t w = 0; w < 9; ++w)
        for (std::size_t k = 0; k < 4; ++k) {
          // A word cell starts at the snapshot and takes the blocks' changes in block order: from
          // 5, with blocks at 6 and 3, it goes to 6 and then 4. Order matters for the last bits of
          // fractional counts. A word no block met keeps its snapshot value untouched.
          double cell = snap.word_topic_counts(w, k);
          bool listed = false;
          for (std::size_t g = 0; g < G; ++g)
            if (words[g].count(w)) listed = true, cell = (blocks[g].word_topic_counts(w, k) - snap.word_topic_counts(w, k)) + cell;
          m.word_topic_counts(w, k) = listed && cell < 0.0 ? 0.0 : cell;
        }
      // The totals and keyword cells are merged by summing the blocks and taking off the snapshot
      // counted G - 1 times too often. From 10, with blocks at 12, 9 and 11, that is 32 - 20 = 12,
      // the same as adding the changes +2, -1 and +1. NaN or negative results become 0.
      auto merge_whole = [&](auto member) {
        const std::vector<double>& sv = snap.*member;
        std::vector<double>& out = m.*member;
        for (std::size_t i = 0; i < sv.size(); ++i) {
          double sum = 0.0;
          for (std::size_t g = 0; g < G; ++g) sum = g == 0 ? (blocks[g].*member)[i] : sum + (blocks[g].*member)[i];
          const double v = sum - sv[i] * static_cast<double>(G - 1);
          out[i] = std::isnan(v) || v < 0.0 ? 0.0 : v;
        }
      };
      merge_whole(&KeyAtmSampler::topic_totals);
      merge_whole(&KeyAtmSampler::keyword_word_counts);
      merge_whole(&KeyAtmSampler::keyword_totals);

      sweep_key_atm(sweeper, b.sampler, docs, b.token_assignments, b.word_keyword_slots, rows, rng);
      ASSERT_EQ(b.sampler, ref.sampler) << c.num_docs << " docs, " << c.threads << " threads, sweep " << sweep;
      ASSERT_EQ(b.token_assignments, ref.token_assignments);
      ASSERT_EQ(rng.state(), ref_rng.state());
    }
  }
}

}  // namespace

}  // namespace keyatm_sweep_test
