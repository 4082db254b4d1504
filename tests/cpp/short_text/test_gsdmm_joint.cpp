// Joint-distribution check of GSDMM's sampler (support/joint_check.hpp). The model: K clusters
// with a symmetric Dirichlet(alpha) over them, one cluster per document, and per cluster a
// Dirichlet(beta) word distribution from which every token of its documents is drawn. The
// Movie Group Process sweep (gsdmm_sweep, as the fit runs it) moves every document's cluster
// given the words; alternated with a redraw of the words given the clusters it must keep this
// joint distribution. The sweep is serial by construction (the fit refuses threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random/uniform.hpp"
#include "models/short_text/gsdmm_fit.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace gsdmm_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

struct Prior {
  std::vector<std::size_t> lengths;  // tokens per document
  std::size_t K, V;
  double alpha, beta;
};

struct Draw {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::uint64_t> z;  // per document
};

// The words given the clusters, the word distributions integrated out: per cluster a Polya urn
// over the words, tokens in corpus order.
void redraw_words(const Prior& p, Draw& x, JointRng& rng) {
  std::vector<double> counts(p.K * p.V, p.beta), totals(p.K, p.beta * static_cast<double>(p.V));
  x.docs.assign(p.lengths.size(), {});
  for (std::size_t d = 0; d < p.lengths.size(); ++d) {
    const std::uint64_t k = x.z[d];
    for (std::size_t i = 0; i < p.lengths[d]; ++i) {
      const std::span<const double> row(counts.data() + k * p.V, p.V);
      const std::size_t w = pick_by_subtraction(row, uniform01(rng) * totals[k]);
      x.docs[d].push_back(static_cast<std::uint32_t>(w));
      counts[k * p.V + w] += 1.0;
      totals[k] += 1.0;
    }
  }
}

// The clusters from the Dirichlet(alpha)-multinomial urn over K, then the words.
void forward_draw(const Prior& p, Draw& x, JointRng& rng) {
  std::vector<double> counts(p.K, p.alpha);
  x.z.resize(p.lengths.size());
  for (std::size_t d = 0; d < p.lengths.size(); ++d) {
    const double total = static_cast<double>(d) + static_cast<double>(p.K) * p.alpha;
    x.z[d] = pick_by_subtraction(counts, uniform01(rng) * total);
    counts[x.z[d]] += 1.0;
  }
  redraw_words(p, x, rng);
}

// Documents and tokens in cluster 0; pairs of documents in one cluster (how the documents
// gather: alpha); pairs of tokens of one word in one cluster and word 0's tokens in cluster 0
// (how the clusters and words go together: beta).
JointModel<Draw> gsdmm_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [p](Draw& x, JointRng& rng) { forward_draw(p, x, rng); };
  m.regenerate = [p](Draw& x, JointRng& rng) { redraw_words(p, x, rng); };
  const std::size_t K = p.K, V = p.V;
  m.statistics = {
      {"documents in cluster 0", Stat::Discrete,
       [](const Draw& x) { return static_cast<double>(std::count(x.z.begin(), x.z.end(), 0u)); }},
      {"tokens in cluster 0", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (std::size_t d = 0; d < x.z.size(); ++d) n += x.z[d] == 0 ? static_cast<double>(x.docs[d].size()) : 0.0;
         return n;
       }},
      {"pairs of documents in one cluster", Stat::Discrete,
       [K](const Draw& x) {
         std::vector<double> m(K, 0.0);
         double pairs = 0.0;
         for (std::uint64_t k : x.z) pairs += m[k]++;
         return pairs;
       }},
      {"pairs of one word and cluster", Stat::Discrete,
       [K, V](const Draw& x) {
         std::vector<double> n(K * V, 0.0);
         double pairs = 0.0;
         for (std::size_t d = 0; d < x.z.size(); ++d)
           for (std::uint32_t w : x.docs[d]) pairs += n[x.z[d] * V + w]++;
         return pairs;
       }},
      {"tokens of word 0 in cluster 0", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (std::size_t d = 0; d < x.z.size(); ++d)
           if (x.z[d] == 0) n += static_cast<double>(std::count(x.docs[d].begin(), x.docs[d].end(), 0u));
         return n;
       }},
  };
  return m;
}

// One sweep of the fit's sampler on the draw's clusters, with `alpha` and `beta` as its
// settings.
JointKernel<Draw> sweep_kernel(const Prior& p, double alpha, double beta) {
  return [=](Draw& x, JointRng& rng) {
    GsdmmChain s = make_gsdmm_chain(x.docs, p.K, p.V);
    for (std::size_t d = 0; d < x.z.size(); ++d) {
      s.z[d] = x.z[d];
      s.move_doc(d, s.z[d], true);
    }
    gsdmm_sweep(s, alpha, beta, rng);
    x.z = s.z;
  };
}

// Short documents over four words with flat priors (the words say little about the clusters),
// and over five words with sparse ones (the clusters the words tell apart; repeated words in a
// document weigh their rising products).
const Prior kFlat{{4, 3, 3, 2, 2, 1}, 3, 4, 1.0, 0.8};
const Prior kSparse{{5, 4, 4, 3, 2, 2, 1}, 4, 5, 0.3, 0.2};

}  // namespace

TEST(GsdmmJoint, MovieGroupSweepKeepsTheJoint) {
  // Faulty: alpha doubled in the sweep (the weight of a cluster's document count), the model's
  // in the draws.
  expect_joint_cases<Prior, Draw>(
      gsdmm_model,
      {
          {"flat prior", &kFlat, sweep_kernel(kFlat, kFlat.alpha, kFlat.beta), 8, false},
          {"sparse prior", &kSparse, sweep_kernel(kSparse, kSparse.alpha, kSparse.beta), 30, false},
          {"sparse prior, alpha x2 in the sweep", &kSparse,
           sweep_kernel(kSparse, 2.0 * kSparse.alpha, kSparse.beta), 30, true},
      },
      21);
}

}  // namespace gsdmm_joint_test
