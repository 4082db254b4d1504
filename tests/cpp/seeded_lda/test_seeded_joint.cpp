// Joint-distribution checks of SeededLDA's samplers (support/joint_check.hpp). The model is LDA
// whose topic k draws its words from a Dirichlet(beta + m(k, .)), m the seed pseudo-counts; the
// pseudo-counts are fixed numbers here (a fit prices them from the corpus before it samples, so
// to the sampler they are constants). A chain that alternates a sampler's moves given the words
// with a redraw of the words given the topics keeps this joint distribution exactly when the
// moves leave the posterior of the topics invariant. Every check also runs with one weight off
// and must reject it.
//
// What is exact, and so what is checked:
// - sparse: the serial sweep (sweep_seeded_serial, the sweep a fit runs on one thread) is
//   collapsed Gibbs, token by token, with the shared alpha or a per-document prior. The
//   threaded sweep is an approximation of it (each block sees the other blocks' counts as they
//   stood at the sweep's start), so it is not checked here.
// - warp: the seeded WarpLDA core is WarpLDA with the seed prior attached, exact token by token
//   with the counts fresh (gibbs/warp_token_steps.hpp). Its word proposal takes a word's seeded
//   topics with equal chances, which matches beta + m(k, w) because a fit gives a word the same
//   pseudo-count in every topic that seeds it; the cases do the same.
// The CVB0 core is deterministic after its start: not a sampler.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/seed.hpp"
#include "gibbs/warp_token_steps.hpp"
#include "models/gibbs/warp.hpp"
#include "models/seeded_lda/seed_prior.hpp"
#include "models/seeded_lda/seeded_gibbs.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace seeded_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths over V words; K topics, the first ones seeded; a symmetric alpha
// or one prior row per document; beta plus the seed pseudo-counts.
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t V;
  double alpha;
  std::optional<Matrix> doc_alpha;  // D x K
  double beta;
  SeedTables seeds;  // K rows
  std::size_t K() const { return seeds.seeds.size(); }
  double a(std::size_t d, std::size_t k) const { return doc_alpha ? (*doc_alpha)(d, k) : alpha; }
};

using Draw = TopicDraw;

// Per topic an urn over the words starting at beta + m(k, w): the words given the topics.
PolyaUrns word_urns(const Prior& p) {
  const Matrix m = seed_mass_matrix(p.seeds, p.V);
  std::vector<std::vector<double>> priors(p.K(), std::vector<double>(p.V));
  for (std::size_t k = 0; k < p.K(); ++k)
    for (std::size_t w = 0; w < p.V; ++w) priors[k][w] = p.beta + m(k, w);
  return PolyaUrns(std::move(priors));
}

// Per document an urn over the topics starting at its prior: the topics of a forward draw.
PolyaUrns topic_urns(const Prior& p) {
  std::vector<std::vector<double>> rows(p.lengths.size(), std::vector<double>(p.K()));
  for (std::size_t d = 0; d < p.lengths.size(); ++d)
    for (std::size_t k = 0; k < p.K(); ++k) rows[d][k] = p.a(d, k);
  return PolyaUrns(std::move(rows));
}

// The topic statistics, with the tokens of word 0 in topic 0 (seeded there) and of word 1 in
// topic 1 (seeded in topics 0 and 1).
JointModel<Draw> seeded_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [lengths = p.lengths, topics = topic_urns(p), words = word_urns(p)](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words = word_urns(p)](Draw& x, JointRng& rng) mutable {
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 0}, {1, 1}});
  return m;
}

// The serial sweep of a fit; `skew` applied to the sweep's seed tables first.
JointKernel<Draw> sparse_kernel(const Prior& p, void (*skew)(SeedTables&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    SeedTables seeds = p.seeds;
    if (skew) skew(seeds);
    sweep_seeded_serial(x.docs, p.V, std::move(seeds), p.alpha, p.beta, p.doc_alpha, x.z, rng);
  };
}

// The seeded WarpLDA core token by token: the sampler of the draw with the seed prior attached
// as the core attaches it; `skew` applied to that prior first.
JointKernel<Draw> warp_kernel(const Prior& p, void (*skew)(SeedPrior&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    JointRng unused = seed_rng_from_u64<JointRng>(0);
    const std::vector<double> alpha(p.K(), p.alpha);
    WarpSampler s = init_warp_sampler(x.docs, p.V, p.K(), alpha, p.beta, unused);
    s.seed_prior = build_seed_prior(p.seeds, p.K(), p.V, p.beta);
    if (skew) skew(*s.seed_prior);
    warp_token_steps(s, x.z, rng);
  };
}

// Two seeded topics and a residual one over five words: word 0 seeded in topic 0, word 1 in
// topics 0 and 1 with one pseudo-count (as a fit prices a word: the same in every topic), word 2
// in topic 1 with a larger one.
SeedTables three_topic_seeds() { return {{{0, 1}, {1, 2}, {}}, {{2.0, 0.5}, {0.5, 1.5}, {}}}; }

// Short documents with a flat prior; one prior row per document; longer documents with sparse
// priors (topics the words tell apart), and longer still.
const Prior kShared{{6, 5, 4, 3}, 5, 0.5, std::nullopt, 0.3, three_topic_seeds()};
const Prior kPerDocument{{6, 5, 4, 3},
                         5,
                         0.5,
                         matrix_of(4, 3, {0.2, 0.5, 1.0, 1.0, 0.3, 0.3, 0.5, 0.5, 0.5, 0.3, 1.2, 0.2}),
                         0.3,
                         three_topic_seeds()};
const Prior kSparse{{8, 6, 5, 3}, 6, 0.2, std::nullopt, 0.1, three_topic_seeds()};
const Prior kLong{{10, 8, 7, 5}, 6, 0.3, std::nullopt, 0.1, three_topic_seeds()};

using Case = JointCase<Prior, Draw>;

void expect_cases(const std::vector<Case>& cases, std::uint64_t seed, std::size_t draws = 3000) {
  expect_joint_cases<Prior, Draw>(seeded_model, cases, seed, draws);
}

}  // namespace

namespace {

// Fixtures of the sparse sweep small enough that one token moves a factor of its weight by a
// third or more: ten tokens over three topics (topic totals of two to five), seed pseudo-counts
// and beta that leave each topic's prior mass B_k near 1.
SeedTables small_seeds() { return {{{0, 1}, {1, 2}, {}}, {{0.6, 0.3}, {0.3, 0.7}, {}}}; }
const Prior kSmallShared{{3, 3, 2, 2}, 4, 0.5, std::nullopt, 0.1, small_seeds()};
const Prior kSmallPerDocument{{3, 3, 2, 2},
                              4,
                              0.5,
                              matrix_of(4, 3, {0.2, 0.5, 1.0, 1.0, 0.3, 0.3, 0.5, 0.5, 0.5, 0.3, 1.2, 0.2}),
                              0.1,
                              small_seeds()};
const Prior kSmallSparse{{4, 3, 2, 2}, 4, 0.2, std::nullopt, 0.05, small_seeds()};

}  // namespace

TEST(SeededLdaJoint, SparseSerialSweepKeepsTheJoint) {
  // Faulty: word 0's pseudo-count in topic 0 doubled in the sweep, the model's in the draws
  // (on the longer documents, where word 0 has tokens enough to show it); topic 0's seed words
  // read one word on in the sweep (an index off by one).
  const auto mass_x2 = [](SeedTables& t) { t.masses[0][0] *= 2.0; };
  const auto words_one_on = [](SeedTables& t) {
    for (std::uint64_t& w : t.seeds[0]) ++w;
  };
  expect_cases(
      {
          {"sparse, shared alpha", &kSmallShared, sparse_kernel(kSmallShared), 8, false},
          {"sparse, per-document prior", &kSmallPerDocument, sparse_kernel(kSmallPerDocument), 8, false},
          {"sparse, sparse prior", &kSmallSparse, sparse_kernel(kSmallSparse), 20, false},
          {"sparse, longer documents", &kLong, sparse_kernel(kLong), 50, false},
          {"sparse, m(0, word 0) x2 in the sweep", &kLong, sparse_kernel(kLong, mass_x2), 50, true},
          {"sparse, topic 0's seed words one word on in the sweep", &kSmallShared,
           sparse_kernel(kSmallShared, words_one_on), 8, true},
      },
      21, 12000);
}

TEST(SeededLdaJoint, ThetaDrawsAreThePosteriorMeansOfTheirSweeps) {
  // A kept theta draw is no Dirichlet draw but the mean of theta_d given the topics its sweep
  // leaves, (n_dk + a_dk) / (n_d + A_d): given that state its law is a point mass there. Every
  // draw a fit keeps (one per sweep, the last six of twelve) is checked against the counts of
  // the same fit stopped at that sweep, serial and in parallel blocks, with the shared alpha and
  // with one prior row per document.
  const std::vector<DocIds> docs{{0, 1, 2, 0}, {3, 4, 1}, {}, {2, 2, 0, 4, 1}};
  const Matrix rows = matrix_of(4, 3, {0.2, 0.5, 1.0, 1.0, 0.3, 0.3, 0.5, 0.5, 0.5, 0.3, 1.2, 0.2});
  SeededSettings st;
  st.seed_names = {"a", "b"};
  st.residual = 1;
  for (const std::uint64_t threads : {1, 2})
    for (const bool per_document : {false, true}) {
      auto fit = [&](std::uint64_t iters) {
        SeededFitOptions o;
        o.iters = iters;
        o.num_theta_draws = 6;
        o.check_every = 0;
        o.num_threads = threads;
        if (per_document) o.doc_alpha = rows;
        auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
        NoProgress none;
        return fit_seeded(docs, 5, three_topic_seeds(), st, o, rng, none);
      };
      const SeededFit full = fit(12);
      ASSERT_EQ(full.theta_draws.size(), 6u);
      for (std::size_t i = 0; i < 6; ++i) {
        const SeededFit at = fit(7 + i);
        const ThetaDraw& draw = full.theta_draws[i];
        ASSERT_EQ(draw.rows * draw.cols, docs.size() * 3);
        for (std::size_t d = 0; d < docs.size(); ++d) {
          double a_sum = 0.0;
          for (std::size_t k = 0; k < 3; ++k) a_sum += per_document ? rows(d, k) : st.alpha;
          for (std::size_t k = 0; k < 3; ++k) {
            const double a = per_document ? rows(d, k) : st.alpha;
            const double mean = (at.doc_topic[d * 3 + k] + a) / (static_cast<double>(docs[d].size()) + a_sum);
            EXPECT_EQ(draw.values[d * 3 + k], static_cast<float>(mean))
                << "draw of sweep " << 7 + i << ", document " << d << ", topic " << k << ", threads " << threads;
          }
        }
      }
    }
}

TEST(SeededLdaJoint, WarpTokenStepsKeepTheJoint) {
  // Faulty: topic 0's prior mass over the words (its pseudo-counts plus V beta) x1.5 in the
  // sampler's seed prior, which the acceptance tests read.
  const auto topic_mass_x15 = [](SeedPrior& sp) { sp.topic_beta_sum[0] *= 1.5; };
  // Topics of two to five tokens over four words with small priors: one token moves a weight by
  // a third or more.
  const Prior small{{3, 3, 2, 2}, 4, 0.2, std::nullopt, 0.1, three_topic_seeds()};
  expect_cases(
      {
          {"warp, shared alpha", &kShared, warp_kernel(kShared), 20, false},
          {"warp, sparse prior", &kSparse, warp_kernel(kSparse), 70, false},
          {"warp, small topics", &small, warp_kernel(small), 40, false},
          {"warp, topic 0's prior mass x1.5 in the acceptance", &kShared, warp_kernel(kShared, topic_mass_x15), 20,
           true},
      },
      31);
}

}  // namespace seeded_joint_test
