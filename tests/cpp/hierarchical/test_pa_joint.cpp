// Joint-distribution checks of the PA sampler (support/joint_check.hpp). The pachinko process on
// a tiny corpus (documents of 2 to 5 tokens, 4 words, S = 2, K = 3): per document super-topic
// proportions from Dirichlet(alpha), per document and super-topic sub-topic proportions from
// Dirichlet(alpha_sub[s]), per sub-topic word distributions from Dirichlet(beta), then per token
// a super-topic, a sub-topic and a word. A chain that alternates one sweep given the words with
// a redraw of the words given the pairs (fresh word distributions from their prior, then each
// token's word from its sub-topic's) keeps the model's joint distribution exactly when the sweep
// leaves the posterior of the pairs invariant, so its pairs, thinned, must be distributed as
// independent forward draws. alpha_sub is held fixed: its re-estimation is a point estimate,
// not a move.
//
// What is exact, and so what is checked:
// - the serial sweep (one thread) is collapsed Gibbs over the S x K pairs, token by token;
// - the block-parallel sweep (two threads or more) is an approximation of it: each block sweeps
//   its documents against its own copy of the sub-topic/word counts as they stood at the
//   sweep's start, blind to the other blocks' moves, and the copies are merged after the sweep.
//   What it does claim is that a block's result depends on its documents, the counts at the
//   sweep's start and its seed alone and that the merge keeps every token counted once: so with
//   the tokens all in one block the threaded sweep (copies, seeding, merge and all) is the
//   serial one and must keep the joint distribution; that is checked. With tokens in several
//   blocks it is not exact and is not checked here (test_pa.cpp checks its counts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/pa.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/joint_check.hpp"

namespace hierarchical_pa_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::Docs;

namespace {

struct PachinkoPrior {
  std::size_t S = 2, K = 3, V = 4;
  double alpha = 0.6, beta = 0.5;
  std::vector<double> alpha_sub = pa_initial_alpha_sub(2, 3, 0.6);  // (3, 3, 0.6 | 0.6, 0.6, 3)
  std::vector<std::size_t> lengths = {3, 4, 2};
};

using Pairs = std::vector<std::vector<std::uint32_t>>;

struct Draw {
  Docs docs;
  Pairs zs, zk;  // the super-topic and the sub-topic of every token
};

// A Dirichlet(a) draw into `out`.
void dirichlet(std::span<const double> a, JointRng& rng, std::vector<double>& out) {
  out.resize(a.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (out[i] = sample_gamma_pcg(a[i], rng));
  for (double& x : out) x /= sum;
}

std::size_t categorical(const std::vector<double>& p, JointRng& rng) { return pick_by_subtraction(p, uniform01(rng)); }

// Words of every token from fresh word distributions, given the sub-topics.
void redraw_words(const PachinkoPrior& m, Draw& x, JointRng& rng) {
  std::vector<std::vector<double>> phi(m.K);
  const std::vector<double> b(m.V, m.beta);
  for (auto& row : phi) dirichlet(b, rng, row);
  x.docs.resize(x.zk.size());
  for (std::size_t d = 0; d < x.zk.size(); ++d) {
    x.docs[d].resize(x.zk[d].size());
    for (std::size_t i = 0; i < x.zk[d].size(); ++i)
      x.docs[d][i] = static_cast<std::uint32_t>(categorical(phi[x.zk[d][i]], rng));
  }
}

// One forward draw of the pairs, then the words.
void forward_draw(const PachinkoPrior& m, Draw& x, JointRng& rng) {
  x.zs.assign(m.lengths.size(), {});
  x.zk.assign(m.lengths.size(), {});
  std::vector<double> theta;
  std::vector<std::vector<double>> sub(m.S);
  const std::vector<double> a(m.S, m.alpha);
  for (std::size_t d = 0; d < m.lengths.size(); ++d) {
    dirichlet(a, rng, theta);
    for (std::size_t j = 0; j < m.S; ++j) dirichlet({m.alpha_sub.data() + j * m.K, m.K}, rng, sub[j]);
    for (std::size_t i = 0; i < m.lengths[d]; ++i) {
      const std::size_t j = categorical(theta, rng);
      x.zs[d].push_back(static_cast<std::uint32_t>(j));
      x.zk[d].push_back(static_cast<std::uint32_t>(categorical(sub[j], rng)));
    }
  }
  redraw_words(m, x, rng);
}

// A sampler over the draw's words holding its pairs, its counts rebuilt from them, with the
// priors of `p`.
PaSampler sampler_of(const PachinkoPrior& p, Draw& x) {
  PaSampler s;
  s.num_super = p.S, s.num_sub = p.K, s.num_words = p.V;
  s.alpha = p.alpha, s.beta = p.beta, s.alpha_sub = p.alpha_sub;
  s.word_sub.assign(p.V * p.K, 0), s.sub_totals.assign(p.K, 0);
  s.doc_super.assign(x.docs.size() * p.S, 0), s.doc_super_sub.assign(x.docs.size() * p.S * p.K, 0);
  for (std::size_t d = 0; d < x.docs.size(); ++d)
    for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
      const std::uint32_t j = x.zs[d][i], k = x.zk[d][i];
      ++s.doc_super[d * p.S + j], ++s.doc_super_sub[(d * p.S + j) * p.K + k];
      ++s.word_sub[x.docs[d][i] * p.K + k], ++s.sub_totals[k];
    }
  s.token_super = std::move(x.zs), s.token_sub = std::move(x.zk);
  return s;
}

// Statistics of the pairs and words: tokens in sub-topic 0, tokens in super-topic 0, the count
// of the largest pooled pair, the number of distinct pairs summed over the documents, and the
// number of distinct (sub-topic, word) cells (which ties the pairs to the words).
JointModel<Draw> pa_model(const PachinkoPrior& m) {
  JointModel<Draw> out;
  out.forward = [m](Draw& x, JointRng& rng) { forward_draw(m, x, rng); };
  out.regenerate = [m](Draw& x, JointRng& rng) { redraw_words(m, x, rng); };
  auto count = [](auto&& f) {
    return [f](const Draw& x) {
      double n = 0.0;
      for (std::size_t d = 0; d < x.zs.size(); ++d)
        for (std::size_t i = 0; i < x.zs[d].size(); ++i) n += f(x, d, i);
      return n;
    };
  };
  out.statistics = {
      {"tokens in sub-topic 0", Stat::Discrete,
       count([](const Draw& x, std::size_t d, std::size_t i) { return x.zk[d][i] == 0; })},
      {"tokens in super-topic 0", Stat::Discrete,
       count([](const Draw& x, std::size_t d, std::size_t i) { return x.zs[d][i] == 0; })},
      {"largest pooled pair", Stat::Discrete,
       [m](const Draw& x) {
         std::vector<double> pooled(m.S * m.K, 0.0);
         for (std::size_t d = 0; d < x.zs.size(); ++d)
           for (std::size_t i = 0; i < x.zs[d].size(); ++i) ++pooled[x.zs[d][i] * m.K + x.zk[d][i]];
         return *std::max_element(pooled.begin(), pooled.end());
       }},
      {"distinct pairs of the documents", Stat::Discrete,
       [m](const Draw& x) {
         double n = 0.0;
         for (std::size_t d = 0; d < x.zs.size(); ++d) {
           std::vector<char> seen(m.S * m.K, 0);
           for (std::size_t i = 0; i < x.zs[d].size(); ++i) n += seen[x.zs[d][i] * m.K + x.zk[d][i]]++ == 0;
         }
         return n;
       }},
      {"(sub-topic, word) cells", Stat::Discrete,
       [m](const Draw& x) {
         std::vector<char> cells(m.K * m.V, 0);
         double n = 0.0;
         for (std::size_t d = 0; d < x.zk.size(); ++d)
           for (std::size_t i = 0; i < x.zk[d].size(); ++i) n += cells[x.zk[d][i] * m.V + x.docs[d][i]]++ == 0;
         return n;
       }},
  };
  return out;
}

// One sweep on `threads` threads, the sampler running with the priors of `sampler` (the
// model's own to test the sweep, wrong ones to show the check's power).
JointKernel<Draw> sweep_kernel(const PachinkoPrior& sampler, std::uint64_t threads) {
  return [=](Draw& x, JointRng& rng) {
    PaBatch batch = make_dense_batch<std::uint32_t, PaScratch>(pa_table_specs(sampler.V, sampler.K), x.docs.size(),
                                                               threads);
    PaSampler s = sampler_of(sampler, x);
    pa_sweep(s, x.docs, batch, rng);
    x.zs = std::move(s.token_super), x.zk = std::move(s.token_sub);
  };
}

// The faulty samplers: a weight off by a factor of 1.5 in one of the draw's three parts.
PachinkoPrior alpha_sub_x15(PachinkoPrior p) {
  p.alpha_sub[0] *= 1.5;
  return p;
}
PachinkoPrior alpha_x15(PachinkoPrior p) {
  p.alpha *= 1.5;
  return p;
}
PachinkoPrior beta_x15(PachinkoPrior p) {
  p.beta *= 1.5;
  return p;
}

struct Case {
  std::string name;
  PachinkoPrior model, sampler;
  std::uint64_t threads;
  bool faulty;
  std::size_t draws = 6000;
};

// A faulty case keeps its draws in every build (its power is the point); the others take
// joint_draws's share.
void expect_cases(const std::vector<Case>& cases) {
  std::uint64_t seed = 202;
  for (const Case& c : cases) {
    const JointResult r = joint_check(pa_model(c.model), sweep_kernel(c.sampler, c.threads),
                                      {.draws = c.faulty ? c.draws : joint_draws(c.draws), .thin = 5, .seed = seed++});
    if (c.faulty)
      expect_joint_rejects(r, c.name);
    else
      expect_joint_holds(r, c.name);
  }
}

}  // namespace

TEST(PaJoint, SerialSweepKeepsTheJointDistribution) {
  const PachinkoPrior m;
  expect_cases({
      {"serial sweep", m, m, 1, false, 12000},
      {"serial sweep, alpha_sub[0][0] x1.5", m, alpha_sub_x15(m), 1, true},
      {"serial sweep, alpha x1.5", m, alpha_x15(m), 1, true},
      {"serial sweep, beta x1.5", m, beta_x15(m), 1, true, 12000},
  });
}

TEST(PaJoint, ThreadedSweepWithTheTokensInOneBlockKeepsTheJointDistribution) {
  // Two threads over four documents: block 0 holds documents 0 and 1, block 1 the two empty
  // ones, so the merge adds nothing to block 0's moves.
  PachinkoPrior m;
  m.lengths = {4, 3, 0, 0};
  expect_cases({
      {"threaded sweep, one block with tokens", m, m, 2, false},
      {"threaded sweep, one block with tokens, alpha_sub[0][0] x1.5", m, alpha_sub_x15(m), 2, true},
  });
}

}  // namespace hierarchical_pa_joint_test
