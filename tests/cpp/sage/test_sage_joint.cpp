// Joint-distribution checks of SAGE's token draw (support/joint_check.hpp). The model: each
// document's topic proportions are a Dirichlet(alpha), collapsed; topic k draws the words of a
// document of group g from beta[k, g] = softmax(m + kappa_topic[k] + kappa_group[g] +
// kappa_interaction[k, g]). A fit's deviations kappa are point estimates (maximum a posteriori
// given the counts, refitted between sweeps), not draws: they are held fixed here at values of
// the test's own, and with them beta, and the check is of the token draw given them. A chain
// that alternates the sweep given the words with a redraw of the words given the topics keeps
// the joint distribution exactly when the sweep leaves the posterior of the topics invariant.
// The check also runs with one weight off and must reject it.
//
// The sweep (sweep_sage_gibbs) is serial: there is no threaded form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/sage/sage_fit.hpp"
#include "models/sage/sage_sampler.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace sage_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths and groups; the sampler holds alpha and beta composed from the
// fixed deviations (no counts, no assignments).
struct Prior {
  std::vector<std::size_t> lengths;
  std::vector<std::uint32_t> groups;
  SageSampler sampler;
  std::size_t K() const { return sampler.num_topics; }
  std::size_t G() const { return sampler.num_groups; }
  std::size_t V() const { return sampler.num_words; }
};

// Deviations spread over [-1.5, 1.5] by a fixed rule (no generator), background uniform.
Prior sage_prior(std::vector<std::size_t> lengths, std::vector<std::uint32_t> groups, std::size_t k, std::size_t g,
                 std::size_t v, double alpha) {
  Prior p{std::move(lengths), std::move(groups), new_sage_sampler(k, g, v, alpha, 1.0, SagePrior::Gaussian)};
  ContentKappa& c = p.sampler.kappa;
  auto spread = [](std::size_t i) { return 1.5 * std::sin(2.3 * static_cast<double>(i) + 0.7); };
  std::size_t i = 0;
  for (double& x : c.kappa_topic.data) x = spread(i++);
  for (double& x : c.kappa_cov.data) x = 0.5 * spread(i++);
  for (double& x : c.kappa_interaction.data) x = 0.3 * spread(i++);
  compose_sage_beta(p.sampler);
  return p;
}

using Draw = TopicDraw;

// The words given the topics: independent draws from the beta row of each token's cell.
void redraw_words(const Prior& p, Draw& x, JointRng& rng) {
  x.docs.resize(x.z.size());
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    x.docs[d].resize(x.z[d].size());
    for (std::size_t i = 0; i < x.z[d].size(); ++i) {
      const auto row = p.sampler.topic_word.row(x.z[d][i] * p.G() + p.groups[d]);
      double total = 0.0;
      for (double b : row) total += b;
      x.docs[d][i] = static_cast<std::uint32_t>(pick_by_subtraction(row, uniform01(rng) * total));
    }
  }
}

// The topic statistics, with the tokens of word 0 in topic 0.
JointModel<Draw> sage_model(const Prior& p) {
  JointModel<Draw> m;
  // Each document's topics from an urn over alpha, then the words.
  m.forward = [&p, topics = PolyaUrns(p.lengths.size(), p.sampler.alpha)](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(p.lengths, topics, rng, x.z);
    redraw_words(p, x, rng);
  };
  m.regenerate = [&p](Draw& x, JointRng& rng) { redraw_words(p, x, rng); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V(), {{0, 0}});
  return m;
}

// The sweep of a fit on the sampler of the model with the draw's topics and their counts;
// `skew` applied to the sampler first; with `previous_group`, the sweep handed each document
// the group of the one before it (the first the last one's).
JointKernel<Draw> sage_kernel(const Prior& p, void (*skew)(SageSampler&) = nullptr, bool previous_group = false) {
  return [&p, skew, previous_group](Draw& x, JointRng& rng) {
    SageSampler s = p.sampler;
    if (skew) skew(s);
    s.assignments = x.z;
    for (std::size_t d = 0; d < x.z.size(); ++d)
      for (std::size_t i = 0; i < x.z[d].size(); ++i) {
        const std::size_t r = x.z[d][i] * p.G() + p.groups[d];
        ++s.cell_word_counts[r * p.V() + x.docs[d][i]];
        ++s.cell_totals[r];
      }
    std::vector<std::uint32_t> groups = p.groups;
    if (previous_group) std::rotate(groups.rbegin(), groups.rbegin() + 1, groups.rend());
    sweep_sage_gibbs(s, x.docs, groups, rng);
    x.z = std::move(s.assignments);
  };
}

// Four documents in two groups, three topics over six words: short documents with a flat
// alpha (document-topic counts of zero to three, so one token moves its factor by a third or
// more), longer ones with a flat alpha, and with a sparse alpha.
const Prior kShort = sage_prior({3, 3, 2, 2}, {0, 1, 0, 1}, 3, 2, 6, 0.5);
const Prior kFlat = sage_prior({6, 5, 4, 3}, {0, 1, 0, 1}, 3, 2, 6, 0.5);
const Prior kSparse = sage_prior({8, 6, 5, 3}, {0, 1, 1, 0}, 3, 2, 6, 0.2);

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(SageJoint, SweepKeepsTheJoint) {
  // Faulty: the weight of word 0 in topic 0's cell of group 0 doubled in the sweep's beta (on
  // the longer documents, where word 0 has tokens enough to show it); the sweep reading each
  // document's cells with the group of the document before it (an index off by one).
  const auto beta_x2 = [](SageSampler& s) { s.topic_word(0, 0) *= 2.0; };
  expect_joint_cases<Prior, Draw>(sage_model,
                                  {
                                      {"sage, short documents", &kShort, sage_kernel(kShort), 8, false},
                                      {"sage, flat alpha", &kFlat, sage_kernel(kFlat), 16, false},
                                      {"sage, sparse alpha", &kSparse, sage_kernel(kSparse), 40, false},
                                      {"sage, beta[0, 0, word 0] x2 in the sweep", &kFlat,
                                       sage_kernel(kFlat, beta_x2), 16, true},
                                      {"sage, the previous document's group in the sweep", &kShort,
                                       sage_kernel(kShort, nullptr, true), 8, true},
                                  },
                                  71, 12000);
}

TEST(SageJoint, ThetaDrawsAreThePosteriorMeansOfTheirSweeps) {
  // A kept theta draw is the mean of theta_d given the topics its sweep leaves, (n_dk + alpha) /
  // (n_d + K alpha): given that state its law is a point mass there. Every draw a fit keeps (one
  // per sweep, the last six of twelve, with deviation updates from sweep 4 on) is checked
  // against the assignments of the same fit stopped at that sweep.
  Corpus corpus;
  corpus.docs = {{0, 1, 2, 0}, {3, 4, 1}, {5, 2, 0, 4, 1}, {1, 0, 3}};
  corpus.vocabulary = {"a", "b", "c", "d", "e", "f"};
  const std::vector<std::uint32_t> groups{0, 1, 0, 1};
  SageSettings st;
  st.num_topics = 3;
  st.alpha = 0.4;
  st.burn_in = 3;
  st.optimize_interval = 2;
  st.lbfgs_iters = 5;
  auto fit = [&](std::uint64_t iters) {
    SageSampler s = new_sage_sampler(3, 2, 6, st.alpha, st.prior_variance, st.prior);
    sage_background_log_freq(s, corpus.docs);
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
    init_sage_assignments(s, corpus.docs, groups, rng);
    SageFitOptions o;
    o.iters = iters;
    o.num_samples = 0;
    o.num_theta_draws = 6;
    o.progress_interval = 0;
    o.check_every = 0;
    NoProgress none;
    SageFitResult r = fit_sage(s, corpus, groups, rng, st, o, none);
    return std::pair{std::move(r.theta_draws), std::move(s.assignments)};
  };
  const auto [draws, unused] = fit(12);
  ASSERT_EQ(draws.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto [ignored, z] = fit(7 + i);
    for (std::size_t d = 0; d < corpus.docs.size(); ++d)
      for (std::uint32_t k = 0; k < 3; ++k) {
        const double n = static_cast<double>(std::count(z[d].begin(), z[d].end(), k));
        const double mean = (n + st.alpha) / (static_cast<double>(corpus.docs[d].size()) + 3 * st.alpha);
        EXPECT_EQ(draws[i].values[d * 3 + k], static_cast<float>(mean))
            << "draw of sweep " << 7 + i << ", document " << d << ", topic " << k;
      }
  }
}

}  // namespace sage_joint_test
