// Joint-distribution checks of DMR's token samplers (support/joint_check.hpp). The model is LDA
// with one Dirichlet prior row per document, alpha_dk = exp(lambda_k . x_d) + epsilon, from the
// document's covariates x_d. A fit's lambda is a point estimate (its maximum a posteriori given
// the current counts, refitted between sweeps), not a draw: it is held fixed here, and with it
// the prior rows, and the checks are of the token moves given them. A chain that alternates a
// sampler's moves given the words with a redraw of the words given the topics keeps the joint
// distribution exactly when the moves leave the posterior of the topics invariant. Every check
// also runs with one weight off and must reject it.
//
// What is exact, and so what is checked:
// - sparse: the serial sweep (sample_docs_sparse_dmr, the sweep a fit runs on one thread) is
//   collapsed Gibbs, token by token, each document with its own prior row. The threaded sweep is
//   an approximation of it (each block sees the other blocks' counts as they stood at the
//   sweep's start), so it is not checked here.
// - warp: WarpLDA with the prior rows as its per-document prior, exact token by token with the
//   counts fresh (gibbs/warp_token_steps.hpp); a sweep is an approximation of it by design.
// The CVB0 driver is deterministic after its start: not a sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/random/seed.hpp"
#include "gibbs/warp_sweep_law.hpp"
#include "gibbs/warp_token_steps.hpp"
#include "models/dmr/covariate_prior.hpp"
#include "models/dmr/sweep_dmr.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/gibbs/warp.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace dmr_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths over V words, their design rows (intercept first), the weights
// lambda (K x P) and a symmetric beta; the prior rows follow from them.
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t V;
  Matrix design;  // D x P
  Matrix lambda;  // K x P
  double beta;
  Matrix rows;    // D x K: alpha_dk
  std::size_t K() const { return lambda.rows; }
};

// The prior rows as a fit computes them (epsilon 1e-10, its default; no offset).
Prior dmr_prior(std::vector<std::size_t> lengths, std::size_t v, Matrix design, Matrix lambda, double beta) {
  Prior p{std::move(lengths), v, std::move(design), std::move(lambda), beta, {}};
  p.rows = dmr_doc_alpha(p.lambda, p.design, DmrPrior{{}, 1.0, 1e-10, nullptr});
  return p;
}

using Draw = TopicDraw;

// The topic statistics, with the tokens of word 0 in topic 0 and topic 0's tokens in the first
// and in the last document (whose priors differ most).
JointModel<Draw> dmr_model(const Prior& p) {
  JointModel<Draw> m;
  std::vector<std::vector<double>> rows;
  for (std::size_t d = 0; d < p.lengths.size(); ++d) rows.emplace_back(p.rows.row(d).begin(), p.rows.row(d).end());
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  // Each document's topics from the urn of its prior row, then the words.
  m.forward = [lengths = p.lengths, topics = PolyaUrns(std::move(rows)), words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 0}});
  m.statistics.push_back({"tokens of the first document in topic 0", Stat::Discrete,
                          [](const Draw& x) { return tokens_in_topic({x.z.front()}, 0); }});
  m.statistics.push_back({"tokens of the last document in topic 0", Stat::Discrete,
                          [](const Draw& x) { return tokens_in_topic({x.z.back()}, 0); }});
  return m;
}

// The prior rows with topic 0's column doubled: the faulty variants.
Matrix topic0_x2(Matrix rows) {
  for (std::size_t d = 0; d < rows.rows; ++d) rows(d, 0) *= 2.0;
  return rows;
}

// The serial sweep of a fit on the count state of the draw (built as a fit builds it, alpha_sum
// K, which the sweep does not read), with the prior rows `rows`.
JointKernel<Draw> sparse_kernel(const Prior& p, Matrix rows) {
  return [=](Draw& x, JointRng& rng) {
    TopicModel m = new_topic_model(p.K(), p.V, static_cast<double>(p.K()), p.beta);
    std::vector<DocIds> z = x.z;
    ensure(!rebuild_topic_model(m, x.docs, std::move(z)), "a draw is a consistent state");
    SparseScratch scratch;
    sample_docs_sparse_dmr(m.word_topics, m.topic_totals, m.assignments, x.docs, rows, 0, sparse_priors(m), rng,
                           scratch);
    x.z = std::move(m.assignments);
  };
}

// WarpLDA token by token with the prior rows as the sampler's per-document prior (and the
// placeholder shared prior of 1.0 a fit builds it with).
JointKernel<Draw> warp_kernel(const Prior& p, Matrix rows) {
  return [=](Draw& x, JointRng& rng) {
    JointRng unused = seed_rng_from_u64<JointRng>(0);
    const std::vector<double> placeholder(p.K(), 1.0);
    WarpSampler s = init_warp_sampler(x.docs, p.V, p.K(), placeholder, p.beta, unused);
    s.doc_alpha = rows;
    warp_token_steps(s, x.z, rng);
  };
}

// One covariate from -1 to 2 over four documents; topic 0 rises with it, topic 1 falls. Short
// documents with priors near 1, and longer ones with sparse priors.
const Prior kFlat = dmr_prior({6, 5, 4, 3}, 5, matrix_of(4, 2, {1, -1, 1, 0, 1, 1, 1, 2}),
                              matrix_of(3, 2, {std::log(0.6), 0.5, std::log(0.8), -0.4, std::log(1.0), 0.0}), 0.5);
const Prior kSparse = dmr_prior({8, 6, 5, 3}, 6, matrix_of(4, 2, {1, -1, 1, 0, 1, 1, 1, 2}),
                                matrix_of(3, 2, {std::log(0.2), 0.8, std::log(0.3), -0.5, std::log(0.4), 0.0}), 0.2);

// Topics of two to five tokens over four words, with small priors that the covariate moves:
// one token moves a topic's total, a document's count or a word's count in a weight by a third
// or more.
const Prior kSmall = dmr_prior({3, 3, 2, 2}, 4, matrix_of(4, 2, {1, -1, 1, 0, 1, 1, 1, 2}),
                               matrix_of(4, 2, {std::log(0.1), 0.6, std::log(0.2), -0.4, std::log(0.3), 0.2,
                                                std::log(0.4), 0.0}),
                               0.1);

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(DmrJoint, SparseSerialSweepKeepsTheJoint) {
  // Faulty: topic 0's prior weight doubled in every document's row of the sweep.
  expect_joint_cases<Prior, Draw>(
      dmr_model,
      {
          {"sparse, priors near 1", &kFlat, sparse_kernel(kFlat, kFlat.rows), 12, false},
          {"sparse, sparse priors", &kSparse, sparse_kernel(kSparse, kSparse.rows), 40, false},
          {"sparse, small topics", &kSmall, sparse_kernel(kSmall, kSmall.rows), 10, false},
          {"sparse, alpha_d0 x2 in the sweep", &kSparse, sparse_kernel(kSparse, topic0_x2(kSparse.rows)), 40, true},
      },
      51, 12000);
}

TEST(DmrJoint, WarpTokenStepsKeepTheJoint) {
  // Faulty: topic 0's prior weight doubled in every document's row of the sampler (the
  // acceptance tests and the document proposal read it).
  expect_joint_cases<Prior, Draw>(
      dmr_model,
      {
          {"warp, priors near 1", &kFlat, warp_kernel(kFlat, kFlat.rows), 12, false},
          {"warp, sparse priors", &kSparse, warp_kernel(kSparse, kSparse.rows), 50, false},
          {"warp, small topics", &kSmall, warp_kernel(kSmall, kSmall.rows), 20, false},
          {"warp, alpha_d0 x2 in the sampler", &kFlat, warp_kernel(kFlat, topic0_x2(kFlat.rows)), 12, true},
      },
      61);
}

}  // namespace dmr_joint_test

namespace dmr_joint_test {

TEST(DmrJoint, WarpSweepDrawsTheLawOfItsSteps) {
  // The sweep as the fit runs it (warp_sweep with the prior rows as `doc_alpha`: each
  // document's proposal from its own row and its alias table), from fixed topics and
  // proposals, against the law of its steps enumerated with the counts the sweep gives them
  // (gibbs/warp_sweep_law.hpp); then the next sweep on the same sampler.
  const Prior p = dmr_prior({3, 4}, 3, matrix_of(2, 2, {1, -1, 1, 1.5}),
                            matrix_of(2, 2, {std::log(0.3), 0.8, std::log(0.4), -0.6}), 0.2);
  const std::vector<DocIds> docs = {{0, 1, 0}, {1, 2, 0, 2}};
  const std::vector<std::vector<DocIds>> starts = {{{0, 1, 1}, {1, 0, 0, 1}}, {{1, 1, 0}, {0, 0, 1, 1}}};
  const std::vector<std::vector<DocIds>> proposals = {{{1, 0, 0}, {0, 1, 1, 0}}, {{0, 1, 1}, {1, 1, 0, 0}}};
  std::uint64_t seed = joint_seed(65);
  for (std::size_t start = 0; start < starts.size(); ++start) {
    JointRng rng = seed_rng_from_u64<JointRng>(seed++);
    WarpSampler s = init_warp_sampler(docs, p.V, p.K(), std::vector<double>(p.K(), 1.0), p.beta, rng);
    s.doc_alpha = p.rows;
    s.assignments.clear();
    s.proposals.clear();
    for (std::size_t d = 0; d < docs.size(); ++d) {
      s.assignments.insert(s.assignments.end(), starts[start][d].begin(), starts[start][d].end());
      s.proposals.insert(s.proposals.end(), proposals[start][d].begin(), proposals[start][d].end());
    }
    warp_recount(s);
    expect_warp_sweep_law(s, 20000, seed++, "warp sweep, prior rows, start " + std::to_string(start));
    warp_sweep(s, rng);
    expect_warp_sweep_law(s, 20000, seed++, "warp sweep, prior rows, start " + std::to_string(start) + ", next sweep");
  }
}

}  // namespace dmr_joint_test
