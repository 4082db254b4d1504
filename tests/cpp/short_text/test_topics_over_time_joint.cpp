// Joint-distribution check of TopicsOverTime's sampler (support/joint_check.hpp). Every topic
// owns a Beta density f_k over time; the fit re-estimates these shapes by moments before every
// sweep, a point estimate rather than a move, so the check holds them fixed and takes the
// sweep's token draws (topics_over_time_redraw) under them. The model: LDA (Dirichlet(alpha)
// document mixtures, Dirichlet(beta) topics) in which each token's time comes from its topic's
// f_k and a document's tokens share one time, so that given its topics a document's time t has
// the density prod_i f_(z_i)(t) normalised, a Beta density itself, and given t its topics are
// weighted by that product. The forward draw takes each document's topic counts from their
// exact law (every split of its tokens enumerated), then the time and the words; the
// regeneration redraws the times and the words given the topics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/short_text/topics_over_time.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace topics_over_time_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

struct Prior {
  std::vector<std::size_t> lengths;  // tokens per document, each at least 1
  std::size_t V;
  std::vector<double> alpha;                   // K
  double beta;
  std::vector<std::pair<double, double>> shape;  // K Beta pairs, each parameter at least 1
  std::size_t K() const { return alpha.size(); }
};

struct Draw {
  std::vector<DocIds> docs, z;
  std::vector<double> times;  // per document, in (0, 1)
};

// The Beta pair of a document's time given its topic counts n: 1 + sum_k n_k (a_k - 1) and
// 1 + sum_k n_k (b_k - 1).
std::pair<double, double> time_shape(const Prior& p, const std::vector<std::size_t>& n) {
  double a = 1.0, b = 1.0;
  for (std::size_t k = 0; k < p.K(); ++k) {
    a += static_cast<double>(n[k]) * (p.shape[k].first - 1.0);
    b += static_cast<double>(n[k]) * (p.shape[k].second - 1.0);
  }
  return {a, b};
}

double log_beta_function(double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); }

double sample_beta(std::pair<double, double> ab, JointRng& rng) {
  const double x = sample_gamma(ab.first, rng), y = sample_gamma(ab.second, rng);
  return std::min(std::max(x / (x + y), 1e-6), 0.999999);  // the fit's clamp of a normalised time
}

void redraw_times(const Prior& p, Draw& x, JointRng& rng) {
  std::vector<std::size_t> n(p.K());
  x.times.resize(x.z.size());
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    std::fill(n.begin(), n.end(), 0);
    for (std::uint32_t k : x.z[d]) ++n[k];
    x.times[d] = sample_beta(time_shape(p, n), rng);
  }
}

// Every split n of N tokens over K topics with its log weight: the multinomial coefficient,
// the Dirichlet-multinomial probability of one sequence with these counts, and the integral
// over t of prod_k f_k(t)^n_k.
struct Split {
  std::vector<std::size_t> n;
  double log_weight;
};

void enumerate_splits(const Prior& p, std::size_t tokens, std::vector<std::size_t>& n, std::size_t k,
                      std::vector<Split>& out) {
  if (k + 1 == p.K()) {
    n[k] = tokens;
    double a_sum = 0.0, w = 0.0, total = 0.0;
    for (std::size_t j = 0; j < p.K(); ++j) {
      a_sum += p.alpha[j];
      total += static_cast<double>(n[j]);
      w += std::lgamma(p.alpha[j] + static_cast<double>(n[j])) - std::lgamma(p.alpha[j]) -
           std::lgamma(static_cast<double>(n[j]) + 1.0);
      w -= static_cast<double>(n[j]) * log_beta_function(p.shape[j].first, p.shape[j].second);
    }
    w += std::lgamma(total + 1.0) + std::lgamma(a_sum) - std::lgamma(a_sum + total);
    const auto [a, b] = time_shape(p, n);
    w += log_beta_function(a, b);
    out.push_back({n, w});
    return;
  }
  for (std::size_t c = 0; c <= tokens; ++c) {
    n[k] = c;
    enumerate_splits(p, tokens - c, n, k + 1, out);
  }
}

// Per document its topic counts from their exact law, the tokens' topics a random arrangement
// of them, its time given them.
void forward_draw(const Prior& p, const std::vector<std::vector<Split>>& splits, Draw& x, JointRng& rng) {
  x.z.resize(p.lengths.size());
  std::vector<double> weights;
  for (std::size_t d = 0; d < p.lengths.size(); ++d) {
    const std::vector<Split>& s = splits[d];
    double top = -INFINITY;
    for (const Split& c : s) top = std::max(top, c.log_weight);
    weights.resize(s.size());
    double total = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) total += weights[i] = std::exp(s[i].log_weight - top);
    const std::vector<std::size_t>& n = s[pick_by_subtraction(weights, uniform01(rng) * total)].n;
    x.z[d].clear();
    for (std::size_t k = 0; k < p.K(); ++k) x.z[d].insert(x.z[d].end(), n[k], static_cast<std::uint32_t>(k));
    for (std::size_t i = x.z[d].size(); i-- > 1;) std::swap(x.z[d][i], x.z[d][uniform_below(rng, i + 1)]);
  }
  redraw_times(p, x, rng);
}

// Each document's topics and time from their exact law, then the words given the topics; the
// statistics of topic_statistics, and the times of topic 0's tokens summed (how topics
// and times go together: the Beta shapes).
JointModel<Draw> tot_model(const Prior& p) {
  std::vector<std::vector<Split>> splits(p.lengths.size());
  for (std::size_t d = 0; d < p.lengths.size(); ++d) {
    std::vector<std::size_t> n(p.K());
    enumerate_splits(p, p.lengths[d], n, 0, splits[d]);
  }
  JointModel<Draw> m;
  PolyaUrns words(p.K(), std::vector<double>(p.V, p.beta));
  m.forward = [p, splits, words](Draw& x, JointRng& rng) mutable {
    forward_draw(p, splits, x, rng);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.regenerate = [p, words](Draw& x, JointRng& rng) mutable {
    redraw_times(p, x, rng);
    draw_from_token_urns(x.z, words, rng, x.docs);
  };
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 0}});
  m.statistics.push_back(
      {"times of topic 0's tokens", Stat::Continuous, [](const Draw& x) {
         double s = 0.0;
         for (std::size_t d = 0; d < x.z.size(); ++d)
           s += x.times[d] * static_cast<double>(std::count(x.z[d].begin(), x.z[d].end(), 0u));
         return s;
       }});
  return m;
}

// The sweep's token draws on the draw's topics and times, with the Beta pairs `shape` and
// their log normalisers as the fit computes them.
JointKernel<Draw> redraw_kernel(const Prior& p, std::vector<std::pair<double, double>> shape) {
  std::vector<double> log_norm;
  for (const auto& [a, b] : shape) log_norm.push_back(beta_log_normalizer(a, b));
  return [=](Draw& x, JointRng& rng) {
    TopicModel m = new_topic_model(p.K(), p.V, 1.0, p.beta);
    std::vector<DocIds> z = x.z;
    ensure(!rebuild_topic_model(m, x.docs, std::move(z)), "a draw is a consistent state");
    DocTopicCounts n_dk{p.K(), std::vector<std::uint32_t>(x.z.size() * p.K(), 0)};
    std::vector<double> ln_t(x.z.size()), ln_1mt(x.z.size());
    for (std::size_t d = 0; d < x.z.size(); ++d) {
      for (std::uint32_t k : x.z[d]) ++n_dk.row(d)[k];
      ln_t[d] = std::log(x.times[d]);
      ln_1mt[d] = std::log(1.0 - x.times[d]);
    }
    TopicsOverTimeScratch scratch(p.K());
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    topics_over_time_redraw(x.docs, m, n_dk, shape, log_norm, ln_t, ln_1mt, p.alpha, scratch, chacha);
    x.z = std::move(m.assignments);
  };
}

// Three topics over five words, one early, one late and one in the middle, with a flat and a
// sparse prior; documents of up to five tokens.
const Prior kFlat{{4, 3, 3, 2, 2}, 5, {0.6, 0.6, 0.6}, 0.5, {{1.5, 3.0}, {3.0, 1.5}, {2.0, 2.0}}};
const Prior kSparse{{5, 4, 4, 3, 2}, 5, {0.4, 0.6, 0.8}, 0.3, {{1.2, 3.0}, {2.5, 1.1}, {1.8, 1.8}}};

}  // namespace

TEST(TopicsOverTimeJoint, TokenDrawsUnderFixedTimeProfilesKeepTheJoint) {
  // Faulty: topic 0's first Beta parameter times 1.5 in the sweep's time weights (with its log
  // normaliser), the model's shapes in the draws.
  std::vector<std::pair<double, double>> skewed = kSparse.shape;
  skewed[0].first *= 1.5;
  expect_joint_cases<Prior, Draw>(
      tot_model,
      {
          {"flat prior", &kFlat, redraw_kernel(kFlat, kFlat.shape), 15, false},
          {"sparse prior", &kSparse, redraw_kernel(kSparse, kSparse.shape), 30, false},
          {"sparse prior, a_0 x1.5 in the time weights", &kSparse, redraw_kernel(kSparse, skewed), 30, true},
      },
      41);
}

}  // namespace topics_over_time_joint_test
