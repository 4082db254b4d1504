// Joint-distribution check of BTM's sampler (support/joint_check.hpp). The model: one topic
// mixture theta ~ Dirichlet(alpha) for the whole corpus, per topic a Dirichlet(beta) word
// distribution, and every biterm a topic from theta with both its words drawn from that topic
// (a biterm of one word twice included). With the background topic, topic 0's words come from a
// fixed distribution instead; the fit takes it from the corpus's biterms, a point estimate, so
// the check holds it fixed. The serial sweep (btm_sweep on one thread, as the fit runs it) moves
// every biterm's topic given the words; alternated with a redraw of the words given the topics
// it must keep this joint distribution.
//
// The block-parallel sweep is not checked: each block draws against the counts as they stood
// at the sweep's start and never sees the other blocks' moves, an approximation of the serial
// sweep by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/short_text/btm.hpp"
#include "models/short_text/btm_sampler.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace btm_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

struct Prior {
  std::size_t B, K, V;
  double alpha, beta;
  std::vector<double> background;  // topic 0's fixed word distribution, or empty: none
};

struct Draw {
  std::vector<Biterm> biterms;
  std::vector<std::uint64_t> z;  // per biterm
};

// The words given the topics: a background biterm's two words from the fixed distribution,
// every other topic a Polya urn over the words (the word distributions integrated out), both
// ends of a biterm drawn in turn; biterms in order, each stored with its smaller id first.
void redraw_words(const Prior& p, Draw& x, JointRng& rng) {
  std::vector<double> counts(p.K * p.V, p.beta), totals(p.K, p.beta * static_cast<double>(p.V));
  x.biterms.resize(x.z.size());
  for (std::size_t b = 0; b < x.z.size(); ++b) {
    const std::uint64_t k = x.z[b];
    std::uint32_t ends[2];
    for (std::uint32_t& w : ends) {
      if (k == 0 && !p.background.empty()) {
        w = static_cast<std::uint32_t>(pick_by_subtraction(p.background, uniform01(rng)));
        continue;
      }
      const std::span<const double> row(counts.data() + k * p.V, p.V);
      w = static_cast<std::uint32_t>(pick_by_subtraction(row, uniform01(rng) * totals[k]));
      counts[k * p.V + w] += 1.0;
      totals[k] += 1.0;
    }
    x.biterms[b] = Biterm{std::min(ends[0], ends[1]), std::max(ends[0], ends[1])};
  }
}

// The topics from the Dirichlet(alpha)-multinomial urn over K, then the words.
void forward_draw(const Prior& p, Draw& x, JointRng& rng) {
  std::vector<double> counts(p.K, p.alpha);
  x.z.resize(p.B);
  for (std::size_t b = 0; b < p.B; ++b) {
    const double total = static_cast<double>(b) + static_cast<double>(p.K) * p.alpha;
    x.z[b] = pick_by_subtraction(counts, uniform01(rng) * total);
    counts[x.z[b]] += 1.0;
  }
  redraw_words(p, x, rng);
}

// Biterms in topic 0; pairs of biterms in one topic (alpha); pairs of one word's biterm ends
// in one topic and word 0's ends in topic 0 (the topics and the words: beta, the background);
// biterms of one word twice in the topic of that word's other ends, how often a repeated word
// goes with its own kind.
JointModel<Draw> btm_model(const Prior& p) {
  JointModel<Draw> m;
  m.forward = [p](Draw& x, JointRng& rng) { forward_draw(p, x, rng); };
  m.regenerate = [p](Draw& x, JointRng& rng) { redraw_words(p, x, rng); };
  const std::size_t K = p.K, V = p.V;
  m.statistics = {
      {"biterms in topic 0", Stat::Discrete,
       [](const Draw& x) { return static_cast<double>(std::count(x.z.begin(), x.z.end(), 0u)); }},
      {"pairs of biterms in one topic", Stat::Discrete,
       [K](const Draw& x) {
         std::vector<double> n(K, 0.0);
         double pairs = 0.0;
         for (std::uint64_t k : x.z) pairs += n[k]++;
         return pairs;
       }},
      {"pairs of one word and topic", Stat::Discrete,
       [K, V](const Draw& x) {
         std::vector<double> n(K * V, 0.0);
         double pairs = 0.0;
         for (std::size_t b = 0; b < x.z.size(); ++b) {
           pairs += n[x.z[b] * V + x.biterms[b].w1]++;
           pairs += n[x.z[b] * V + x.biterms[b].w2]++;
         }
         return pairs;
       }},
      {"ends of word 0 in topic 0", Stat::Discrete,
       [](const Draw& x) {
         double n = 0.0;
         for (std::size_t b = 0; b < x.z.size(); ++b)
           if (x.z[b] == 0) n += (x.biterms[b].w1 == 0) + (x.biterms[b].w2 == 0);
         return n;
       }},
      {"repeated-word biterms with their word's other ends", Stat::Discrete,
       [K, V](const Draw& x) {
         std::vector<double> n(K * V, 0.0);
         for (std::size_t b = 0; b < x.z.size(); ++b) {
           ++n[x.z[b] * V + x.biterms[b].w1];
           ++n[x.z[b] * V + x.biterms[b].w2];
         }
         double shared = 0.0;
         for (std::size_t b = 0; b < x.z.size(); ++b)
           if (x.biterms[b].w1 == x.biterms[b].w2) shared += n[x.z[b] * V + x.biterms[b].w1] > 2.0;
         return shared;
       }},
  };
  return m;
}

BtmParams params_of(const Prior& p, double alpha) {
  BtmParams q;
  q.num_topics = p.K;
  q.num_words = p.V;
  q.alpha = alpha;
  q.beta = p.beta;
  q.v_beta = static_cast<double>(p.V) * p.beta;
  q.theta_denominator = static_cast<double>(p.K) * alpha + static_cast<double>(p.B);
  q.background = !p.background.empty();
  q.background_dist = p.background;
  return q;
}

// One serial sweep of the fit's sampler on the draw's topics, its generator seeded from the
// check's, with `alpha` in its weights.
JointKernel<Draw> sweep_kernel(const Prior& p, double alpha) {
  return [=](Draw& x, JointRng& rng) {
    BtmChain<std::int32_t> c = make_btm_chain<std::int32_t>(params_of(p, alpha), x.biterms);
    for (std::size_t b = 0; b < x.z.size(); ++b) {
      c.z[b] = x.z[b];
      ++c.word_topic[x.biterms[b].w1 * p.K + c.z[b]], ++c.word_topic[x.biterms[b].w2 * p.K + c.z[b]];
      ++c.topic[c.z[b]];
    }
    DenseBatch<std::int32_t, BtmScratch> batch = make_btm_batch(c, 1);
    ChaCha8 master = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    btm_sweep(c, batch, master);
    x.z = c.z;
  };
}

// Few biterms over four words with a flat prior, and more over five words with sparse priors,
// without and with a background topic.
const Prior kFlat{6, 2, 4, 1.0, 0.5, {}};
const Prior kSparse{9, 3, 5, 0.4, 0.2, {}};
const Prior kBackground{9, 3, 5, 0.4, 0.2, {0.4, 0.25, 0.15, 0.12, 0.08}};

}  // namespace

TEST(BtmJoint, SerialSweepKeepsTheJoint) {
  // Faulty: alpha doubled in the sweep's topic weights, the model's in the draws.
  expect_joint_cases<Prior, Draw>(
      btm_model,
      {
          {"flat prior", &kFlat, sweep_kernel(kFlat, kFlat.alpha), 12, false},
          {"sparse prior", &kSparse, sweep_kernel(kSparse, kSparse.alpha), 36, false},
          {"sparse prior, background topic", &kBackground, sweep_kernel(kBackground, kBackground.alpha),
           36, false},
          {"sparse prior, alpha x2 in the sweep", &kSparse, sweep_kernel(kSparse, 2.0 * kSparse.alpha), 36,
           true},
      },
      31);
}

}  // namespace btm_joint_test
