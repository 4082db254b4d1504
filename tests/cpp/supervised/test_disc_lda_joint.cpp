// Joint-distribution checks of DiscLDA's sampler (support/joint_check.hpp). The model is LDA in
// which a document of class c draws its topic proportions from a Dirichlet(alpha) over the
// allowed list of c only (its class block, then the shared block), and every topic draws its
// words from a Dirichlet(beta). The classes are the documents' fixed labels. A chain that
// alternates the sweep given the words with a redraw of the words given the topics keeps this
// joint distribution exactly when the sweep leaves the posterior of the topics invariant. Every
// check also runs with one weight off and must reject it.
//
// What is checked: the sweep of a fit (disc_lda_sweep; the fit runs it on one thread), token by
// token. Classification runs the same restricted chain against fixed topics.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "models/supervised/disc_lda.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace disc_lda_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths and classes over V words; the topic layout; symmetric priors.
struct Prior {
  std::vector<std::size_t> lengths;
  std::vector<std::uint32_t> classes;
  DiscLdaLayout layout;
  std::size_t V;
  double alpha, beta;
  std::size_t K() const { return layout.num_topics(); }
  std::vector<std::vector<std::uint32_t>> allowed() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint64_t c = 0; c < layout.num_classes; ++c) out.push_back(layout.allowed(c));
    return out;
  }
};

using Draw = TopicDraw;

// The topic statistics (topic 0 is class 0's first topic), with the tokens of word 0 in the
// first shared topic and of word 1 in class 1's first topic.
JointModel<Draw> disc_model(const Prior& p) {
  const auto allowed = p.allowed();
  std::vector<std::vector<double>> rows;
  for (std::uint32_t c : p.classes) rows.emplace_back(allowed[c].size(), p.alpha);
  PolyaUrns topics(std::move(rows));
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  JointModel<Draw> m;
  // Each document's topics from its urn over its class's list, then the words.
  m.forward = [lengths = p.lengths, classes = p.classes, allowed, topics, words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    for (std::size_t d = 0; d < x.z.size(); ++d)
      for (std::uint32_t& k : x.z[d]) k = allowed[classes[d]][k];
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  const auto shared = static_cast<std::uint32_t>(p.layout.num_classes * p.layout.k_class);
  m.statistics =
      topic_statistics<Draw>(p.K(), p.V, {{0, shared}, {1, static_cast<std::uint32_t>(p.layout.k_class)}});
  return m;
}

// The fit's sweep on the counts of the draw, with `alpha_scale` and `beta_scale` applied to
// its priors (1: the model's).
JointKernel<Draw> disc_kernel(const Prior& p, double alpha_scale = 1.0, double beta_scale = 1.0) {
  return [=, allowed = p.allowed()](Draw& x, JointRng& rng) {
    const std::size_t k = p.K();
    DiscLdaCounts c;
    c.nkw.assign(p.V * k, 0);
    c.nk.assign(k, 0);
    c.ndk.assign(x.docs.size() * k, 0);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        const std::uint32_t t = x.z[d][i];
        ++c.nkw[x.docs[d][i] * k + t], ++c.nk[t], ++c.ndk[d * k + t];
      }
    c.z = std::move(x.z);
    std::vector<double> scratch;
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    disc_lda_sweep(x.docs, p.classes, allowed, p.alpha * alpha_scale, p.beta * beta_scale, p.V, c, scratch, chacha);
    x.z = std::move(c.z);
  };
}

// Two classes with one topic each and one shared topic; two topics per class and two shared
// ones with sparser priors and longer documents.
const Prior kSmall{{6, 5, 4, 5}, {0, 1, 0, 1}, {2, 1, 1}, 5, 0.5, 0.4};
const Prior kBlocks{{8, 6, 7, 5}, {0, 1, 1, 0}, {2, 2, 2}, 6, 0.3, 0.2};

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(DiscLdaJoint, SweepKeepsTheJoint) {
  expect_joint_cases<Prior, Draw>(
      disc_model,
      {
          {"disc, one topic per block", &kSmall, disc_kernel(kSmall), 20, false},
          {"disc, two topics per block, sparse priors", &kBlocks, disc_kernel(kBlocks), 20, false},
          {"disc, alpha x2 in the sweep", &kSmall, disc_kernel(kSmall, 2.0), 20, true},
          {"disc, beta x2 in the sweep", &kBlocks, disc_kernel(kBlocks, 1.0, 2.0), 20, true},
      },
      51, 6000);
}

}  // namespace disc_lda_joint_test
