// Joint-distribution checks of CSATM's weighted sampler (support/joint_check.hpp).
//
// Every token of document d enters the counts with weight w_d. When all documents weigh the
// same w (a corpus without replies, whatever lambda_), the sampler's weights are
// (w m_kv + beta)(w m_dk + alpha)/(w m_k + V beta) = w (m_kv + beta/w)(m_dk + alpha/w)/(m_k +
// V beta/w) in the integer counts m: collapsed Gibbs for LDA with priors alpha/w and beta/w.
// That is the joint distribution checked here: a chain that alternates the fit's sweep
// (weighted_lda_sweep) given the words with a redraw of the words given the topics must keep
// it. With weights that differ between documents sharing words or topics the sampler's
// conditionals are not those of any one joint distribution (adding two tokens of weights a and
// b to a topic's count in either order would have to give the factors n + beta and n + a + beta,
// or n + beta and n + b + beta), so no such check exists for them. The priors are fixed, the
// sampler is single-threaded, and every check also runs with one weight off and must reject it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/multiview/csatm_fit.hpp"
#include "multiview/multiview_joint.hpp"
#include "short_text/short_text_fixtures.hpp"
#include "support/topic_joint.hpp"

namespace csatm_joint_test {

using namespace merova;
using namespace merova::test_support;
using merova::testing::corpus_of;

namespace {

// The sampler's settings: documents of fixed lengths over V words, every token weighing
// `weight`, symmetric priors alpha and beta; the model they sample is LDA with alpha / weight
// and beta / weight.
struct Design {
  std::vector<std::size_t> lengths;
  std::size_t V, K;
  double weight, alpha, beta;
};

using Draw = TopicDraw;

// LDA's statistics (topic_joint.hpp) with word 0's tokens in topic 0; the forward draw and the
// redraw of the words take urns of LDA's priors alpha / weight and beta / weight.
JointModel<Draw> csatm_model(const Design& p) {
  JointModel<Draw> m;
  PolyaUrns words(p.K, std::vector<double>(p.V, p.beta / p.weight));
  m.forward = [lengths = p.lengths, topics = PolyaUrns(p.lengths.size(), std::vector<double>(p.K, p.alpha / p.weight)),
               words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K, p.V, {{0, 0}});
  return m;
}

// The fit's sweep on weighted counts built from the draw, with the sampler's alpha and token
// weight times `alpha_factor` and `weight_factor` (1 for the model's).
JointKernel<Draw> sweep_kernel(const Design& p, double alpha_factor = 1.0, double weight_factor = 1.0) {
  const double weight = p.weight * weight_factor;
  const std::vector<double> weights(p.lengths.size(), weight);
  return [=, corpus = std::make_shared<Corpus>(corpus_of({}, p.V))](Draw& x, JointRng& rng) {
    corpus->docs.swap(x.docs);
    const std::vector<DocIds>& docs = corpus->docs;
    WeightedGibbsState s;
    s.doc_topic = Matrix(docs.size(), p.K);
    s.word_topic = Matrix(p.V, p.K);
    s.topic_total.assign(p.K, 0.0);
    for (std::size_t d = 0; d < docs.size(); ++d)
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        const std::uint32_t k = x.z[d][i];
        s.doc_topic(d, k) += weight;
        s.word_topic(docs[d][i], k) += weight;
        s.topic_total[k] += weight;
      }
    s.topics = std::move(x.z);
    ChaCha8 g = kernel_generator(rng);
    weighted_lda_sweep(*corpus, weights, p.alpha * alpha_factor, p.beta, s, g);
    x.z = std::move(s.topics);
    corpus->docs.swap(x.docs);
  };
}

// The default lambda_ 0.1 of a corpus without replies (LDA with alpha 1 and beta 0.5), and
// heavy tokens with sparse priors (LDA with alpha 0.4 and beta 0.2).
const Design kLight{{6, 5, 4, 3}, 5, 2, 0.1, 0.1, 0.05};
const Design kHeavy{{8, 6, 5, 3}, 6, 3, 2.5, 1.0, 0.5};

using Case = JointCase<Design, Draw>;

void expect_cases(const std::vector<Case>& cases) { expect_joint_cases<Design, Draw>(csatm_model, cases, 101); }

}  // namespace

TEST(CsatmJoint, SweepKeepsTheJoint) {
  // Faulty: alpha times 1.5 in the sweep, and every token counted at twice its weight.
  expect_cases({
      {"token weight 0.1", &kLight, sweep_kernel(kLight), 20, false},
      {"token weight 2.5, sparse prior", &kHeavy, sweep_kernel(kHeavy), 25, false},
      {"token weight 2.5, alpha x1.5 in the sweep", &kHeavy, sweep_kernel(kHeavy, 1.5), 25, true},
      {"token weight 0.1 counted x2 in the sweep", &kLight, sweep_kernel(kLight, 1.0, 2.0), 20, true},
      {"token weight 2.5 counted x2 in the sweep", &kHeavy, sweep_kernel(kHeavy, 1.0, 2.0), 25, true},
  });
}

}  // namespace csatm_joint_test
