// Joint-distribution checks of SupervisedLDA's Gibbs sampler (support/joint_check.hpp). The
// model is LDA with a Dirichlet(alpha) per document and a Dirichlet(beta) per topic, and one
// response per non-empty document, y_d ~ N(eta . zbar_d, 1) with zbar_d the document's topic
// frequencies. The coefficients eta are held fixed: the fit's regression between sweeps is a
// point estimate, not a move, so to the token sweep they are constants. A chain that alternates
// the sweep given the words and responses with a redraw of both given the topics keeps this
// joint distribution exactly when the sweep leaves the posterior of the topics invariant. Every
// check also runs with one weight off and must reject it.
//
// What is checked: the token sweep of the Gibbs backend (slda_gibbs_sweep), which runs on one
// thread. The fit smooths its topics by 0.01; the sweep takes the smoothing as a parameter, and
// the cases use larger ones, at which the topics of a chain over a handful of words mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/samplers.hpp"
#include "models/supervised/slda_fit.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace slda_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths over V words; symmetric priors; the coefficients (K of them).
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t V;
  double alpha, beta;
  std::vector<double> eta;
  std::size_t K() const { return eta.size(); }
};

struct Draw {
  std::vector<DocIds> docs, z;
  std::vector<double> y;
};

// The response of every document with tokens given its topics (0 for an empty one, which the
// sweep skips).
void draw_responses(const Prior& p, Draw& x, JointRng& rng) {
  x.y.assign(x.z.size(), 0.0);
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    if (x.z[d].empty()) continue;
    double mean = 0.0;
    for (std::uint32_t k : x.z[d]) mean += p.eta[k];
    x.y[d] = mean / static_cast<double>(x.z[d].size()) + sample_normal(rng);
  }
}

// sum_d y_d zbar_dk: how the responses go with topic k.
double response_weight(const Draw& x, std::uint32_t k) {
  double s = 0.0;
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    if (x.z[d].empty()) continue;
    const double n = static_cast<double>(x.z[d].size());
    s += x.y[d] * static_cast<double>(std::count(x.z[d].begin(), x.z[d].end(), k)) / n;
  }
  return s;
}

// The topic statistics with the tokens of word 0 in topic 1, and the responses' weight on
// topics 0 and 1.
JointModel<Draw> slda_model(const Prior& p) {
  PolyaUrns topics(p.lengths.size(), std::vector<double>(p.K(), p.alpha));
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  JointModel<Draw> m;
  m.forward = [p, topics, words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(p.lengths, topics, rng, x.z);
    draw_from_token_urns(x.z, words, rng, x.docs);
    draw_responses(p, x, rng);
  };
  m.regenerate = [p, words](Draw& x, JointRng& rng) mutable {
    draw_from_token_urns(x.z, words, rng, x.docs);
    draw_responses(p, x, rng);
  };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 1}});
  m.statistics.push_back(
      {"responses on topic 0", Stat::Continuous, [](const Draw& x) { return response_weight(x, 0); }});
  m.statistics.push_back(
      {"responses on topic 1", Stat::Continuous, [](const Draw& x) { return response_weight(x, 1); }});
  return m;
}

// The token sweep on the counts of the draw, with the coefficients `eta_scale` times the
// model's and alpha `alpha_scale` times (1: the model's).
JointKernel<Draw> slda_kernel(const Prior& p, double eta_scale = 1.0, double alpha_scale = 1.0) {
  return [=](Draw& x, JointRng& rng) {
    SldaGibbsCounts c(p.V, x.docs.size(), p.K(), p.beta);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        const std::uint32_t t = x.z[d][i];
        c.n_wk(x.docs[d][i], t) += 1.0, c.n_dk(d, t) += 1.0, c.n_k[t] += 1.0;
      }
    c.refresh_denominators();
    std::vector<double> eta = p.eta;
    for (double& e : eta) e *= eta_scale;
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    slda_gibbs_sweep(x.docs, x.y, eta, p.alpha * alpha_scale, c, x.z, chacha);
  };
}

// Coefficients of both signs over three topics, one document empty (skipped by the sweep, no
// response); longer documents with strong coefficients and sparse priors.
const Prior kMixed{{6, 5, 0, 4, 3}, 5, 0.5, 0.4, {2.0, -1.5, 0.5}};
const Prior kStrong{{8, 7, 6, 5}, 6, 0.3, 0.3, {4.0, -3.0, 1.0}};

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(SupervisedLdaJoint, GibbsSweepWithTheRegressionHeldKeepsTheJoint) {
  expect_joint_cases<Prior, Draw>(
      slda_model,
      {
          {"slda, mixed coefficients, an empty document", &kMixed, slda_kernel(kMixed), 10, false},
          {"slda, strong coefficients, sparse priors", &kStrong, slda_kernel(kStrong), 40, false},
          {"slda, eta x1.5 in the sweep", &kStrong, slda_kernel(kStrong, 1.5), 40, true},
          {"slda, alpha x2 in the sweep", &kMixed, slda_kernel(kMixed, 1.0, 2.0), 10, true},
      },
      61);
}

}  // namespace slda_joint_test
