// Joint-distribution checks of the PT sampler (support/joint_check.hpp). The model on a tiny
// corpus: every document's pseudo-document from the Dirichlet(lambda)-multinomial over P
// pseudo-documents (documents in order), every pseudo-document's topic proportions from
// Dirichlet(alpha), every topic's words from Dirichlet(beta), then each token's topic from its
// document's pseudo-document and its word from its topic. A chain that alternates one sweep
// given the words with a redraw of the words given the topics (per topic a Polya urn, the
// topic-word distributions integrated out) keeps the joint distribution exactly when the sweep
// leaves the posterior of the topics and pseudo-documents invariant.
//
// The serial sweep (one thread: phase 1 every token's topic, phase 2 every document's
// pseudo-document, each a collapsed Gibbs draw) is exact and checked. The block-parallel sweep
// is an approximation of it (each block draws against a copy of the counts as they stood at
// the sweep's start, blind to the other blocks' moves) and is not checked here; with the tokens
// and documents all in one block it is the serial sweep, which the check covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/hierarchical/pt.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/joint_check.hpp"

namespace hierarchical_pt_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::corpus_of;
using merova::testing::Docs;

namespace {

struct Prior {
  std::size_t K, P, V;
  double alpha, beta, lambda;
  std::vector<std::size_t> lengths;
};

// Two topics, three pseudo-documents, six documents over four words (one empty: its
// pseudo-document draw weighs the documents' counts alone).
const Prior kModel{2, 3, 4, 0.5, 0.5, 0.4, {3, 2, 4, 0, 2, 3}};

struct Draw {
  Docs docs;
  PtSampler s;
};

// The counts rebuilt from the assignments.
void recount(Draw& x) {
  PtSampler& s = x.s;
  const std::size_t K = s.num_topics;
  std::fill(s.word_topic.begin(), s.word_topic.end(), 0u);
  std::fill(s.topic_totals.begin(), s.topic_totals.end(), 0u);
  std::fill(s.pseudo_topic.begin(), s.pseudo_topic.end(), 0u);
  std::fill(s.pseudo_tokens.begin(), s.pseudo_tokens.end(), 0u);
  std::fill(s.pseudo_docs.begin(), s.pseudo_docs.end(), 0u);
  for (std::size_t d = 0; d < x.docs.size(); ++d) {
    const std::uint64_t p = s.doc_pseudo[d];
    ++s.pseudo_docs[p];
    for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
      const std::uint32_t k = s.token_topics[d][i];
      ++s.word_topic[x.docs[d][i] * K + k], ++s.topic_totals[k], ++s.pseudo_topic[p * K + k], ++s.pseudo_tokens[p];
    }
  }
}

// The words given the topics: per topic a Polya urn over the words, in corpus order, under the
// model's beta.
void redraw_words(const Prior& m, Draw& x, JointRng& rng) {
  std::vector<double> counts(m.K * m.V, m.beta), totals(m.K, m.beta * static_cast<double>(m.V));
  for (std::size_t d = 0; d < x.docs.size(); ++d)
    for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
      const std::uint32_t k = x.s.token_topics[d][i];
      const std::size_t w =
          pick_by_subtraction(std::span<const double>(counts.data() + k * m.V, m.V), uniform01(rng) * totals[k]);
      x.docs[d][i] = static_cast<std::uint32_t>(w);
      counts[k * m.V + w] += 1.0;
      totals[k] += 1.0;
    }
  recount(x);
}

// A forward draw: the pseudo-documents by their urn, each pseudo-document's topic proportions,
// the topics, then the words. The sampler's tables come from its start, whose assignments are
// replaced.
void forward_draw(const Prior& m, Draw& x, JointRng& rng) {
  x.docs.clear();
  for (std::size_t n : m.lengths) x.docs.emplace_back(n, 0u);
  PtSettings st;
  st.num_topics = m.K, st.num_pseudo = m.P, st.alpha = m.alpha, st.beta = m.beta, st.pseudo_doc_prior = m.lambda;
  x.s = pt_init(corpus_of(x.docs, m.V), st, rng);
  std::vector<double> docs_in(m.P, m.lambda);
  for (std::size_t d = 0; d < x.docs.size(); ++d) {
    const std::size_t p = pick_by_subtraction(docs_in, uniform01(rng) * (static_cast<double>(d) + m.P * m.lambda));
    x.s.doc_pseudo[d] = p;
    docs_in[p] += 1.0;
  }
  std::vector<std::vector<double>> theta(m.P, std::vector<double>(m.K));
  for (auto& row : theta) {
    double total = 0.0;
    for (double& t : row) total += t = sample_gamma_pcg(m.alpha, rng);
    for (double& t : row) t /= total;
  }
  for (std::size_t d = 0; d < x.docs.size(); ++d)
    for (std::uint32_t& k : x.s.token_topics[d])
      k = static_cast<std::uint32_t>(pick_by_subtraction(theta[x.s.doc_pseudo[d]], uniform01(rng)));
  redraw_words(m, x, rng);
}

// Statistics that do not depend on the labels (which the chain swaps rarely): the tokens of the
// largest topic; the documents of the largest pseudo-document; pairs of documents sharing a
// pseudo-document; pairs of tokens of one pseudo-document on one topic; pairs of tokens of one
// topic and word, and the (topic, word) cells in use (which tie the topics to the words).
JointModel<Draw> pt_model(const Prior& m) {
  JointModel<Draw> out;
  out.forward = [m](Draw& x, JointRng& rng) { forward_draw(m, x, rng); };
  out.regenerate = [m](Draw& x, JointRng& rng) { redraw_words(m, x, rng); };
  out.statistics = {
      {"tokens of the largest topic", Stat::Discrete,
       [](const Draw& x) {
         return static_cast<double>(*std::max_element(x.s.topic_totals.begin(), x.s.topic_totals.end()));
       }},
      {"documents of the largest pseudo-document", Stat::Discrete,
       [](const Draw& x) {
         return static_cast<double>(*std::max_element(x.s.pseudo_docs.begin(), x.s.pseudo_docs.end()));
       }},
      {"pairs of documents in one pseudo-document", Stat::Discrete,
       [](const Draw& x) {
         double pairs = 0.0;
         for (double n : x.s.pseudo_docs) pairs += n * (n - 1.0) / 2.0;
         return pairs;
       }},
      {"pairs of tokens of one pseudo-document and topic", Stat::Discrete,
       [](const Draw& x) {
         double pairs = 0.0;
         for (double n : x.s.pseudo_topic) pairs += n * (n - 1.0) / 2.0;
         return pairs;
       }},
      {"pairs of tokens of one topic and word", Stat::Discrete,
       [](const Draw& x) {
         double pairs = 0.0;
         for (double n : x.s.word_topic) pairs += n * (n - 1.0) / 2.0;
         return pairs;
       }},
      {"(topic, word) cells", Stat::Discrete,
       [](const Draw& x) {
         return static_cast<double>(std::count_if(x.s.word_topic.begin(), x.s.word_topic.end(),
                                                  [](std::uint32_t n) { return n > 0; }));
       }},
  };
  return out;
}

// The serial sweep, its beta (phase 1) or lambda (phase 2) scaled by the given factors.
JointKernel<Draw> serial_sweep(double beta_factor = 1.0, double lambda_factor = 1.0) {
  return [=](Draw& x, JointRng& rng) {
    PtBatch batch = make_dense_batch<std::uint32_t, PtScratch>(
        pt_table_specs(x.s.num_words, x.s.num_topics, x.s.num_pseudo), x.docs.size(), 1);
    const double beta = x.s.beta, lambda = x.s.lambda;
    x.s.beta *= beta_factor, x.s.lambda *= lambda_factor;
    pt_sweep(x.s, x.docs, batch, rng);
    x.s.beta = beta, x.s.lambda = lambda;
  };
}

}  // namespace

TEST(PtJoint, SerialSweepKeepsTheJointDistribution) {
  std::uint64_t seed = 31;
  // The faulty sweeps keep their draws in every build: their power is the point.
  const auto run = [&](std::size_t draws) { return JointRun{.draws = draws, .thin = 8, .seed = seed++}; };
  expect_joint_holds(joint_check(pt_model(kModel), serial_sweep(), run(joint_draws(15000))), "serial sweep");
  expect_joint_rejects(joint_check(pt_model(kModel), serial_sweep(1.5, 1.0), run(15000)), "serial sweep, beta x1.5");
  expect_joint_rejects(joint_check(pt_model(kModel), serial_sweep(1.0, 2.0), run(3000)), "serial sweep, lambda x2");
}

}  // namespace hierarchical_pt_joint_test
