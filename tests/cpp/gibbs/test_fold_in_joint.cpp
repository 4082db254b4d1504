// Joint-distribution checks of the fold-in sampler of the collapsed-Gibbs transforms
// (support/joint_check.hpp): with the topic-word table held fixed, a new document draws its
// topics from a Dirichlet(alpha)-multinomial and each word from its topic's row of the table.
// The fold-in's sweep (fold_in_sweep, which gibbs_fold_in runs with a ChaCha8 and one alpha, as
// LDA's transform calls it, and gibbs_fold_in_rows with a MultiplicativePcg128 and a prior row
// per document, as DMR's does) is collapsed Gibbs on those topics given the words, so a chain
// that alternates it with a redraw of the words given the topics keeps this joint law exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/fold_in.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace gibbs_fold_in_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths, the fixed K x V topic-word table, and one prior row per document
// (all rows equal for LDA's shared alpha).
struct Prior {
  std::vector<std::size_t> lengths;
  Matrix topic_word;                 // K x V, rows summing to 1
  std::vector<std::vector<double>> alpha;  // D rows of K
  std::size_t K() const { return topic_word.rows; }
  std::size_t V() const { return topic_word.cols; }
};

using Draw = TopicDraw;

// Each word from its topic's row of the table, documents and tokens in order.
void draw_words(const Prior& p, Draw& x, JointRng& rng) {
  x.docs.resize(x.z.size());
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    x.docs[d].resize(x.z[d].size());
    for (std::size_t i = 0; i < x.z[d].size(); ++i)
      x.docs[d][i] = static_cast<std::uint32_t>(pick_by_subtraction(p.topic_word.row(x.z[d][i]), uniform01(rng)));
  }
}

// The topics of each document from the urn of its prior row, then the words; the statistics of
// topic_statistics and the first document's tokens in topic 0.
JointModel<Draw> fold_in_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [p, topics = PolyaUrns(p.alpha)](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(p.lengths, topics, rng, x.z);
    draw_words(p, x, rng);
  };
  m.regenerate = [p](Draw& x, JointRng& rng) { draw_words(p, x, rng); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V(), {{0, 0}, {1, 1}});
  m.statistics.push_back({"tokens of the first document in topic 0", Stat::Discrete,
                          [](const Draw& x) { return tokens_in_topic({x.z.front()}, 0); }});
  return m;
}

// One fold_in_sweep of every document with a generator `Rng` seeded from the chain's at every
// call, the tokens' probabilities copied from the table as the fold-in copies them; `alpha_x`
// scales the sweep's prior (a faulty variant).
template <class Rng>
JointKernel<Draw> fold_in_kernel(const Prior& p, double alpha_x = 1.0) {
  return [=](Draw& x, JointRng& chain) {
    Rng rng = seed_rng_from_u64<Rng>(chain.next_u64());
    std::vector<double> probs, scratch, alpha(p.K());
    std::vector<std::uint32_t> counts(p.K());
    for (std::size_t d = 0; d < x.z.size(); ++d) {
      const std::size_t n = x.z[d].size();
      probs.resize(n * p.K());
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < p.K(); ++k) probs[i * p.K() + k] = p.topic_word(k, x.docs[d][i]);
      std::fill(counts.begin(), counts.end(), 0);
      for (std::uint32_t t : x.z[d]) ++counts[t];
      for (std::size_t k = 0; k < p.K(); ++k) alpha[k] = alpha_x * p.alpha[d][k];
      fold_in_sweep(probs.data(), p.K(), x.z[d], counts.data(), alpha.data(), scratch, rng);
    }
  };
}

// Three topics over five words, overlapping (words 1 and 3 shared), and short documents whose
// topics hold one to three tokens each: LDA's shared sparse alpha, and DMR's rows.
Matrix table() {
  return matrix_of(3, 5, {0.45, 0.3, 0.1, 0.1, 0.05, 0.1, 0.3, 0.4, 0.1, 0.1, 0.05, 0.1, 0.1, 0.4, 0.35});
}
const Prior kShared{{5, 4, 3}, table(), {{0.3, 0.2, 0.4}, {0.3, 0.2, 0.4}, {0.3, 0.2, 0.4}}};
const Prior kRows{{5, 4, 3}, table(), {{0.8, 0.1, 0.2}, {0.2, 0.5, 0.3}, {0.1, 0.2, 1.0}}};

}  // namespace

TEST(FoldInJoint, SweepKeepsTheJoint) {
  // Faulty: the sweep's prior doubled (the model's in the draws).
  expect_joint_cases<Prior, Draw>(
      fold_in_model,
      {
          {"fold-in, shared alpha (ChaCha8)", &kShared, fold_in_kernel<ChaCha8>(kShared), 25, false},
          {"fold-in, a prior row per document (PCG)", &kRows, fold_in_kernel<JointRng>(kRows), 25, false},
          {"fold-in, alpha x2 in the sweep", &kShared, fold_in_kernel<ChaCha8>(kShared, 2.0), 25, true},
      },
      91, 6000);
}

}  // namespace gibbs_fold_in_joint_test
