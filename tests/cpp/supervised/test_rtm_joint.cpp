// Joint-distribution checks of RTM's collapsed Gibbs sampler (support/joint_check.hpp). The
// model is LDA with a Dirichlet(alpha) per document and a Dirichlet(beta) per topic, and links:
// a listed pair of documents (i, j) is linked with probability exp(nu + eta . (zbar_i o zbar_j)),
// zbar the documents' topic frequencies, and every listed pair is observed linked (the pairs
// not listed are not observed: the sampler's topic draws weigh the observed links only, as
// here). The link coefficients are held fixed: the fit's update between iterations is a point
// estimate, not a move. nu is the largest eta (or 0) negated, so that every probability is at
// most 1; it cancels from the sampler's weights. A forward draw is a draw of the topics whose
// links all came out observed (rejection), then the words. A chain that alternates the sweep
// given the words with a redraw of the words given the topics keeps this joint distribution
// exactly when the sweep leaves the posterior of the topics invariant. Every check also runs
// with one weight off and must reject it.
//
// What is checked: the sweeps of the fit (rtm_gibbs_sweep), which run on one thread: the linked
// sweep with the coefficients, token by token, and the sweeps before the first link update,
// without link weights (plain LDA: the model without links). The fixtures hold two to four
// tokens per topic and V beta = 1, so that one token moves each factor of a weight by a third
// or more; documents of unequal lengths, linked ones one after another and an unlinked one
// after them (whose link weights must be none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/supervised/rtm.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace rtm_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths over V words, the listed (observed) links, symmetric priors and
// the link coefficients (K of them).
struct Prior {
  std::vector<std::size_t> lengths;
  std::vector<LinkPair> links;
  std::size_t V;
  double alpha, beta;
  std::vector<double> eta;
  std::size_t K() const { return eta.size(); }
  double nu() const { return -std::max(0.0, *std::max_element(eta.begin(), eta.end())); }
};

using Draw = TopicDraw;

// Topic 0's tokens of document i times those of j, over the links: how linked documents share
// a topic.
double linked_topic0_pairs(const Draw& x, const std::vector<LinkPair>& links) {
  double s = 0.0;
  for (const auto& [i, j] : links)
    s += static_cast<double>(std::count(x.z[i].begin(), x.z[i].end(), 0u)) *
         static_cast<double>(std::count(x.z[j].begin(), x.z[j].end(), 0u));
  return s;
}

// The topic statistics with the tokens of word 0 in topic 1, the pairs of one topic, and
// topic 0 over the links.
JointModel<Draw> rtm_model(const Prior& p) {
  PolyaUrns topics(p.lengths.size(), std::vector<double>(p.K(), p.alpha));
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  JointModel<Draw> m;
  m.forward = [p, topics, words, zbar = Matrix(p.lengths.size(), p.K())](Draw& x, JointRng& rng) mutable {
    for (bool observed = false; !observed;) {
      draw_from_doc_urns(p.lengths, topics, rng, x.z);
      for (std::size_t d = 0; d < x.z.size(); ++d)
        for (std::size_t k = 0; k < p.K(); ++k)
          zbar(d, k) = x.z[d].empty() ? 0.0
                                      : static_cast<double>(std::count(x.z[d].begin(), x.z[d].end(), k)) /
                                            static_cast<double>(x.z[d].size());
      observed = true;
      for (std::size_t e = 0; e < p.links.size() && observed; ++e) {
        const auto [i, j] = p.links[e];
        double score = p.nu();
        for (std::size_t k = 0; k < p.K(); ++k) score += p.eta[k] * zbar(i, k) * zbar(j, k);
        observed = uniform01(rng) < std::exp(score);
      }
    }
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 1}});
  m.statistics.push_back(
      {"pairs of one topic", Stat::Discrete, [k = p.K()](const Draw& x) { return pairs_of_one_topic(x.z, k); }});
  m.statistics.push_back({"topic 0 across the links", Stat::Discrete,
                          [links = p.links](const Draw& x) { return linked_topic0_pairs(x, links); }});
  return m;
}

// The linked sweep of the fit on the counts of the draw, with the coefficients `eta_scale`
// times the model's and alpha `alpha_scale` times (1: the model's); without coefficients (no
// link weights) for a model without links.
JointKernel<Draw> rtm_kernel(const Prior& p, double eta_scale = 1.0, double alpha_scale = 1.0) {
  return [=, graph = build_link_graph(p.links, p.lengths.size())](Draw& x, JointRng& rng) {
    const std::size_t k = p.K(), d_count = x.docs.size();
    std::vector<double> length(d_count);
    RtmGibbsCounts c;
    c.ndk.assign(d_count * k, 0);
    c.nwk.assign(p.V * k, 0);
    c.nk.assign(k, 0);
    for (std::size_t d = 0; d < d_count; ++d) {
      length[d] = std::max(static_cast<double>(x.docs[d].size()), 1.0);
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        const std::uint32_t t = x.z[d][i];
        ++c.ndk[d * k + t], ++c.nwk[x.docs[d][i] * k + t], ++c.nk[t];
      }
    }
    c.z = std::move(x.z);
    std::vector<double> eta = p.eta;
    for (double& e : eta) e *= eta_scale;
    RtmGibbsScratch scratch;
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    rtm_gibbs_sweep(x.docs, graph, length, p.links.empty() ? std::span<const double>() : std::span<const double>(eta),
                    p.alpha * alpha_scale, p.beta, p.V, false, c, scratch, chacha);
    x.z = std::move(c.z);
  };
}

// A chain of four documents with a chord and a fifth without links, coefficients of both signs
// over three topics, fifteen tokens; five documents, one of them empty and linked, one after it
// without links, strong coefficients over two topics; the chain's documents without links (the
// sweeps before the first link update).
const Prior kChain{{4, 3, 2, 4, 2}, {{0, 1}, {1, 2}, {2, 3}, {0, 2}}, 4, 0.5, 0.25, {-3.0, -1.5, 0.5}};
const Prior kStrong{{3, 4, 0, 2, 3}, {{0, 1}, {1, 2}, {0, 4}}, 4, 0.4, 0.25, {1.5, -4.0}};
const Prior kUnlinked{{4, 3, 2, 4, 2}, {}, 4, 0.5, 0.25, {0.0, 0.0, 0.0}};

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(RtmJoint, LinkedGibbsSweepKeepsTheJoint) {
  expect_joint_cases<Prior, Draw>(
      rtm_model,
      {
          {"rtm, a chain with a chord, an unlinked document", &kChain, rtm_kernel(kChain), 10, false},
          {"rtm, strong coefficients, an empty linked document", &kStrong, rtm_kernel(kStrong), 15, false},
          {"rtm, the sweeps before the links", &kUnlinked, rtm_kernel(kUnlinked), 10, false},
          {"rtm, eta x2 in the link weights", &kStrong, rtm_kernel(kStrong, 2.0), 15, true},
          {"rtm, alpha x2 in the sweep", &kChain, rtm_kernel(kChain, 1.0, 2.0), 10, true},
      },
      71, 12000);
}

}  // namespace rtm_joint_test
