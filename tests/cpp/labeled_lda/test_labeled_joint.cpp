// Joint-distribution checks of LabeledLDA's sampler (support/joint_check.hpp). The model is LDA
// in which document d's topic proportions are a Dirichlet over its labels' topics only (over all
// topics for a document without labels), with weights alpha_k, and every topic draws its words
// from a Dirichlet(beta). A chain that alternates the sweep given the words with a redraw of the
// words given the topics keeps this joint distribution exactly when the sweep leaves the
// posterior of the topics invariant. Every check also runs with one weight off and must reject
// it.
//
// What is exact, and so what is checked: the serial sweep (sample_docs_labeled, the sweep a fit
// runs on one thread) is collapsed Gibbs over each document's allowed topics, token by token.
// The threaded sweep is an approximation of it (each block sees the other blocks' counts as
// they stood at the sweep's start), so it is not checked here. The CVB0 driver is deterministic
// after its start: not a sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/progress.hpp"
#include "core/random/seed.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/labeled_lda/labeled_fit.hpp"
#include "models/labeled_lda/labeled_gibbs.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace labeled_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths and label lists over V words; alpha per topic (a fit gives every
// topic the same value; the sweep reads one per topic) and a symmetric beta.
struct Prior {
  std::vector<std::size_t> lengths;
  LabelLists labels;
  std::size_t V;
  std::vector<double> alpha;
  double beta;
  std::size_t K() const { return alpha.size(); }
};

using Draw = TopicDraw;

// Each document's urn over its allowed topics (`allowed`, in order) with their alphas.
PolyaUrns allowed_topic_urns(const Prior& p, std::vector<std::vector<std::uint32_t>>& allowed) {
  std::vector<std::vector<double>> rows;
  for (const auto& list : p.labels) {
    allowed.emplace_back();
    for (std::size_t k = 0; k < p.K(); ++k)
      if (list.empty() || std::find(list.begin(), list.end(), k) != list.end()) allowed.back().push_back(k);
    rows.emplace_back();
    for (std::uint32_t k : allowed.back()) rows.back().push_back(p.alpha[k]);
  }
  return PolyaUrns(std::move(rows));
}

// The topic statistics (topic 0 is allowed to two documents), with the tokens of word 0 in
// topic 1.
JointModel<Draw> labeled_model(const Prior& p) {
  JointModel<Draw> m;
  std::vector<std::vector<std::uint32_t>> allowed;
  PolyaUrns topics = allowed_topic_urns(p, allowed);
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  // Each document's topics from its urn, then the words.
  m.forward = [lengths = p.lengths, allowed, topics, words](Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(lengths, topics, rng, x.z);
    for (std::size_t d = 0; d < x.z.size(); ++d)
      for (std::uint32_t& k : x.z[d]) k = allowed[d][k];
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [words](Draw& x, JointRng& rng) mutable { draw_from_token_urns(x.z, words, rng, x.docs); };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 1}});
  return m;
}

// The serial sweep of a fit on the count state of the draw; `skew` applied to the state's
// priors first.
JointKernel<Draw> labeled_kernel(const Prior& p, void (*skew)(TopicModel&) = nullptr) {
  return [=](Draw& x, JointRng& rng) {
    TopicModel m = new_topic_model(p.K(), p.V, 1.0, p.beta);
    m.alpha = p.alpha;
    std::vector<DocIds> z = x.z;
    ensure(!rebuild_topic_model(m, x.docs, std::move(z)), "a draw is a consistent state");
    if (skew) skew(m);
    LabeledScratch scratch(p.K());
    sample_docs_labeled(m.word_topics, m.topic_totals, m.assignments, x.docs, p.labels, sparse_priors(m), rng,
                        scratch);
    x.z = std::move(m.assignments);
  };
}

// Two labels, one label, no label (all topics), two labels; then the same with one topic per
// label that no document names (reachable only from the unlabeled one). The documents are short
// and beta small, so that one token moves a factor of its weight by a third or more (topic
// totals of two to five, beta_sum 0.4 or less).
const Prior kSymmetric{{3, 3, 2, 3}, {{0, 1}, {2}, {}, {1, 2}}, 4, {0.5, 0.5, 0.5}, 0.1};
const Prior kAsymmetric{{4, 2, 3, 3}, {{0, 2}, {1}, {}, {1, 2}}, 4, {0.3, 0.6, 0.4, 0.4}, 0.1};
// Longer documents (topic totals near six), as a fit's are longer still.
const Prior kLonger{{6, 5, 4, 3}, {{0, 1}, {2}, {}, {1, 2}}, 5, {0.5, 0.5, 0.5}, 0.4};

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(LabeledLdaJoint, SerialSweepKeepsTheJoint) {
  // Faulty: topic 0's alpha doubled in the sweep, the model's in the draws; topic 0's total one
  // token high in the sweep (a total not brought down with the counts).
  const auto alpha0_x2 = [](TopicModel& m) { m.alpha[0] *= 2.0; };
  const auto total_one_high = [](TopicModel& m) { ++m.topic_totals[0]; };
  const std::vector<Case> cases{
      {"labeled, symmetric alpha", &kSymmetric, labeled_kernel(kSymmetric), 12, false},
      {"labeled, per-topic alpha, an unused topic", &kAsymmetric, labeled_kernel(kAsymmetric), 20, false},
      {"labeled, longer documents", &kLonger, labeled_kernel(kLonger), 20, false},
      {"labeled, alpha_0 x2 in the sweep", &kSymmetric, labeled_kernel(kSymmetric, alpha0_x2), 8, true},
      {"labeled, topic 0's total one high in the sweep", &kSymmetric, labeled_kernel(kSymmetric, total_one_high), 12,
       true},
  };
  expect_joint_cases<Prior, Draw>(labeled_model, cases, 41, 12000);
}

TEST(LabeledLdaJoint, ThetaDrawsAreThePosteriorMeansOfTheirSweeps) {
  // A kept theta draw is the mean of theta_d given the topics its sweep leaves: (n_dk + alpha_k)
  // / (n_d + A_d) on the document's topics (A_d their alphas' sum), 0 on the others; given that
  // state its law is a point mass there. Every draw a fit keeps (one per sweep, the last six of
  // twelve) is checked against the assignments of the same fit stopped at that sweep, serial
  // and in parallel blocks.
  const std::vector<DocIds> docs{{0, 1, 2, 0}, {3, 1}, {2, 2, 0, 3, 1}, {1, 0, 3}};
  const LabelLists labels{{0, 1}, {2}, {}, {1, 2}};
  LabeledSettings st;
  st.alpha = 0.3;
  st.beta = 0.1;
  for (const std::uint64_t threads : {1, 2}) {
    auto fit = [&](std::uint64_t iters) {
      TopicModel m = new_topic_model(3, 4, 3 * st.alpha, st.beta);
      auto rng = seed_rng_from_u64<MultiplicativePcg128>(5);
      init_topic_model_labeled(m, docs, labels, rng);
      LabeledFitOptions o;
      o.iters = iters;
      o.num_samples = 0;
      o.num_theta_draws = 6;
      o.progress_interval = 0;
      o.check_every = 0;
      o.num_threads = threads;
      NoProgress none;
      return fit_labeled_sparse(docs, std::move(m), rng, labels, st, o, none);
    };
    const SparseFitResult full = fit(12);
    ASSERT_EQ(full.theta_draws.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      const SparseFitResult at = fit(7 + i);
      const ThetaDraw& draw = full.theta_draws[i];
      for (std::size_t d = 0; d < docs.size(); ++d) {
        const auto on = [&](std::size_t k) {
          return labels[d].empty() || std::find(labels[d].begin(), labels[d].end(), k) != labels[d].end();
        };
        double a_sum = 0.0;
        for (std::size_t k = 0; k < 3; ++k) a_sum += on(k) ? at.model.alpha[k] : 0.0;
        for (std::size_t k = 0; k < 3; ++k) {
          const double n = static_cast<double>(std::count(at.model.assignments[d].begin(), at.model.assignments[d].end(), k));
          const double mean = on(k) ? (n + at.model.alpha[k]) / (static_cast<double>(docs[d].size()) + a_sum) : 0.0;
          EXPECT_EQ(draw.values[d * 3 + k], static_cast<float>(mean))
              << "draw of sweep " << 7 + i << ", document " << d << ", topic " << k << ", threads " << threads;
        }
      }
    }
  }
}

}  // namespace labeled_joint_test
