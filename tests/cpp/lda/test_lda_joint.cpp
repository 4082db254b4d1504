// Joint-distribution checks of LDA's samplers (support/joint_check.hpp): a chain that alternates
// a sampler's moves given the words with a redraw of the words given the topics keeps LDA's joint
// distribution exactly when the moves leave the posterior of the topics invariant. The priors
// are held fixed: their re-estimation is a point estimate, not a move. Every check also runs
// with one weight off and must reject it.
//
// What is exact, and so what is checked:
// - sparse: the serial sweep (sweep_batch_lda on one thread) is collapsed Gibbs, token by
//   token. The threaded sweep is an approximation of it (each block sees the other blocks'
//   counts as they stood at the batch's start), so it is not checked here.
// - warp: each token's Metropolis-Hastings test is exact for a proposal drawn from the current
//   state. A sweep tests proposals drawn a phase earlier against counts recounted per
//   document, per word and per phase: an approximation by design. The check takes the
//   sweep's own steps (warp_doc_step, warp_word_step) one token at a time with the counts fresh.
// - light: a token's cycle is exact for a proposal table that does not depend on the token's
//   topic. A sweep builds each word's table once, at the word's first token, and takes the
//   later tokens' own shares out of it; it still holds what the word's other tokens held then,
//   which makes the sweep an approximation, one these checks do not see at their size. The
//   check takes the sweep's own token step (light_token_step) with a fresh table for every
//   token, and the sweep as the fit runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/sparse_blocks.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/gibbs/warp.hpp"
#include "models/lda/lda_batch.hpp"
#include "models/lda/light.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace lda_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::corpus_of;

namespace {

// The model: documents of fixed lengths over V words, an asymmetric alpha (K values) and a
// symmetric beta.
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t V;
  std::vector<double> alpha;
  double beta;
  std::size_t K() const { return alpha.size(); }
  double alpha_sum() const {
    double s = 0.0;
    for (double a : alpha) s += a;
    return s;
  }
};

using Draw = TopicDraw;

// Topics per document from its Dirichlet(alpha)-multinomial urn, then the words given the
// topics; the statistics of topic_statistics.
JointModel<Draw> lda_model(const Prior& p) {
  JointModel<Draw> m;
  PolyaUrns topics(p.lengths.size(), p.alpha);
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  m.forward = [lengths = p.lengths, topics, words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 0}});
  return m;
}

// The count state of the sparse sampler for the draw: rows of min(frequency, K) slots, as a fit
// builds them.
TopicModel sparse_state(const Prior& p, const Draw& x) {
  TopicModel m = new_topic_model(p.K(), p.V, p.alpha_sum(), p.beta);
  m.alpha = p.alpha;
  std::vector<DocIds> z = x.z;
  ensure(!rebuild_topic_model(m, x.docs, std::move(z)), "a draw is a consistent state");
  return m;
}

// The sparse sampler's sweep as the fit runs it on one thread (sweep_batch_lda), `skew`
// applied to the count state's priors first.
JointKernel<Draw> sparse_kernel(const Prior& p, void (*skew)(TopicModel&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    TopicModel m = sparse_state(p, x);
    if (skew) skew(m);
    BatchContext ctx;
    ctx.num_threads = 1;
    sweep_batch_lda(ctx, m, x.docs, rng, 1);
    x.z = std::move(m.assignments);
  };
}

std::vector<std::uint32_t> flat(const std::vector<DocIds>& z) {
  std::vector<std::uint32_t> out;
  for (const DocIds& d : z) out.insert(out.end(), d.begin(), d.end());
  return out;
}

void unflat(const std::vector<std::uint32_t>& flat, std::vector<DocIds>& z) {
  std::size_t at = 0;
  for (DocIds& d : z)
    for (std::uint32_t& k : d) k = flat[at++];
}

// The LightLDA state of the draw, built by init_light_sampler from `corpus` (the documents
// replaced by the draw's) with its assignments and counts replaced by the draw's.
LightLdaSampler light_state(const Prior& p, const Draw& x, std::uint64_t mh_steps, Corpus& corpus) {
  JointRng unused = seed_rng_from_u64<JointRng>(0);
  corpus.docs = x.docs;
  LightLdaSampler s = init_light_sampler(corpus, p.K(), p.alpha_sum(), p.beta, mh_steps, unused);
  s.alpha = p.alpha;
  s.alpha_alias = build_alias_table(s.alpha);
  s.assignments = flat(x.z);
  std::fill(s.word_counts.begin(), s.word_counts.end(), 0);
  std::fill(s.topic_totals.begin(), s.topic_totals.end(), 0);
  for (std::size_t i = 0; i < s.assignments.size(); ++i) {
    ++s.word_counts[s.words[i] * p.K() + s.assignments[i]];
    ++s.topic_totals[s.assignments[i]];
  }
  return s;
}

// The LightLDA sweep as the fit runs it.
JointKernel<Draw> light_sweep_kernel(const Prior& p, std::uint64_t mh_steps) {
  return [=, corpus = std::make_shared<Corpus>(corpus_of({}, p.V))](Draw& x, JointRng& rng) {
    LightLdaSampler s = light_state(p, x, mh_steps, *corpus);
    light_sweep(s, rng);
    unflat(s.assignments, x.z);
  };
}

// LightLDA token by token, each token's word table built afresh for it; `skew` applied to the
// sampler's priors first.
JointKernel<Draw> light_token_kernel(const Prior& p, std::uint64_t mh_steps, void (*skew)(LightLdaSampler&) = nullptr) {
  return [=, corpus = std::make_shared<Corpus>(corpus_of({}, p.V))](Draw& x, JointRng& rng) {
    LightLdaSampler s = light_state(p, x, mh_steps, *corpus);
    if (skew) skew(s);
    AliasScratch scratch;
    std::vector<std::int64_t> nd(p.K());
    for (std::size_t d = 0; d < s.num_docs(); ++d) {
      const std::size_t begin = s.doc_offsets[d], end = s.doc_offsets[d + 1];
      std::fill(nd.begin(), nd.end(), 0);
      for (std::size_t i = begin; i < end; ++i) ++nd[s.assignments[i]];
      for (std::size_t i = begin; i < end; ++i) {
        light_begin_sweep(s);
        light_token_step(s, begin, end, i, nd.data(), scratch, rng);
      }
    }
    unflat(s.assignments, x.z);
  };
}

// WarpLDA token by token with the counts fresh at every step: the token's proposal set to its
// topic, then a word step (which draws a word proposal), a document step (which tests it and
// draws a document proposal) and a word step (which tests that).
JointKernel<Draw> warp_token_kernel(const Prior& p, void (*skew)(WarpSampler&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    JointRng unused = seed_rng_from_u64<JointRng>(0);
    WarpSampler s = init_warp_sampler(x.docs, p.V, p.K(), p.alpha, p.beta, unused);
    s.assignments = flat(x.z);
    s.proposals = s.assignments;
    if (skew) skew(s);
    const std::size_t n = s.assignments.size();
    std::vector<std::size_t> occurrence(n), word(n), doc(n);
    for (std::size_t w = 0; w < p.V; ++w)
      for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) {
        occurrence[s.word_tokens[j]] = j;
        word[s.word_tokens[j]] = w;
      }
    for (std::size_t d = 0; d < s.num_docs(); ++d)
      for (std::size_t i = s.doc_offsets[d]; i < s.doc_offsets[d + 1]; ++i) doc[i] = d;
    std::vector<std::int64_t> hist(p.K());
    const WarpDocPrior prior{s.alpha.data(), s.alpha_sum, s.alpha_alias.prob.data(), s.alpha_alias.alias.data()};
    auto word_step = [&](std::size_t i) {
      warp_recount(s);
      std::fill(hist.begin(), hist.end(), 0);
      const std::size_t w = word[i];
      for (std::size_t j = s.word_offsets[w]; j < s.word_offsets[w + 1]; ++j) ++hist[s.assignments[s.word_tokens[j]]];
      warp_word_step(s, w, occurrence[i], hist.data(), 0.0, rng);
    };
    auto doc_step = [&](std::size_t i) {
      warp_recount(s);
      std::fill(hist.begin(), hist.end(), 0);
      const std::size_t begin = s.doc_offsets[doc[i]], end = s.doc_offsets[doc[i] + 1];
      for (std::size_t t = begin; t < end; ++t) ++hist[s.assignments[t]];
      warp_doc_step(s, begin, end, i, hist.data(), prior, rng);
    };
    for (std::size_t i = 0; i < n; ++i) {
      s.proposals[i] = s.assignments[i];
      word_step(i);
      doc_step(i);
      word_step(i);
    }
    unflat(s.assignments, x.z);
  };
}

// Short documents over five words with a flat prior (words say little about topics), and
// longer ones over six words with sparse priors (topics the words tell apart).
const Prior kFlat{{6, 5, 4, 3}, 5, {0.5, 1.0}, 0.5};
const Prior kSparse{{8, 6, 5, 3}, 6, {0.2, 0.3, 0.5}, 0.2};

// The cases of one test, seeds from 11.
void expect_cases(const std::vector<JointCase<Prior, Draw>>& cases) { expect_joint_cases<Prior, Draw>(lda_model, cases, 11); }

}  // namespace

TEST(LdaJoint, SparseSerialSweepKeepsTheJoint) {
  // Faulty: topic 0's alpha times 1.5 in the sweep, the model's in the draws.
  const auto alpha0_x15 = [](TopicModel& m) { m.alpha[0] *= 1.5; };
  expect_cases({
      {"sparse, flat prior", &kFlat, sparse_kernel(kFlat), 8, false},
      {"sparse, sparse prior", &kSparse, sparse_kernel(kSparse), 25, false},
      {"sparse, alpha_0 x1.5 in the sweep", &kSparse, sparse_kernel(kSparse, alpha0_x15), 25, true},
  });
}

TEST(LdaJoint, WarpTokenStepsKeepTheJoint) {
  // Faulty: beta_sum doubled in the sampler, which only its acceptance tests read (the word
  // proposal reads beta).
  const auto beta_sum_x2 = [](WarpSampler& s) { s.beta_sum *= 2.0; };
  expect_cases({
      {"warp, flat prior", &kFlat, warp_token_kernel(kFlat), 12, false},
      {"warp, sparse prior", &kSparse, warp_token_kernel(kSparse), 25, false},
      {"warp, beta_sum x2 in the acceptance", &kSparse, warp_token_kernel(kSparse, beta_sum_x2), 25, true},
  });
}

TEST(LdaJoint, LightTokenCyclesAndSweepsKeepTheJoint) {
  // One step per token is a word proposal; two and three alternate it with a document
  // proposal. Faulty: alpha doubled where the acceptance reads it (the document proposal draws
  // from alpha_sum and the alias table of the true alpha), seen by the word proposal's test
  // (in the document proposal's, alpha's share of the target and of the proposal cancel); and
  // beta_sum doubled, which both tests and the word table read.
  const auto alpha_x2 = [](LightLdaSampler& s) {
    for (double& a : s.alpha) a *= 2.0;
  };
  const auto beta_sum_x2 = [](LightLdaSampler& s) { s.beta_sum *= 2.0; };
  expect_cases({
      {"light tokens, 1 step, flat prior", &kFlat, light_token_kernel(kFlat, 1), 15, false},
      {"light tokens, 2 steps, sparse prior", &kSparse, light_token_kernel(kSparse, 2), 25, false},
      {"light tokens, 3 steps, sparse prior", &kSparse, light_token_kernel(kSparse, 3), 25, false},
      {"light sweep, 1 step, flat prior", &kFlat, light_sweep_kernel(kFlat, 1), 15, false},
      {"light sweep, 1 step, sparse prior", &kSparse, light_sweep_kernel(kSparse, 1), 40, false},
      {"light sweep, 2 steps, sparse prior", &kSparse, light_sweep_kernel(kSparse, 2), 25, false},
      {"light tokens, 1 step, alpha x2 in the acceptance", &kFlat, light_token_kernel(kFlat, 1, alpha_x2), 15, true},
      {"light tokens, 2 steps, beta_sum x2", &kSparse, light_token_kernel(kSparse, 2, beta_sum_x2), 25, true},
  });
}

}  // namespace lda_joint_test
