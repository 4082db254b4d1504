// Joint-distribution checks of SupervisedLDA's Gibbs sampler (support/joint_check.hpp). The
// model is LDA with a Dirichlet(alpha) per document and a Dirichlet(beta) per topic, and one
// response per non-empty document, y_d ~ N(eta . zbar_d, 1) with zbar_d the document's topic
// frequencies. The coefficients eta are held fixed: the fit's regression between sweeps is a
// point estimate, not a move, so to the token sweep they are constants. A chain that alternates
// the sweep given the words and responses with a redraw of both given the topics keeps this
// joint distribution exactly when the sweep leaves the posterior of the topics invariant. Every
// check also runs with one weight off and must reject it.
//
// What is checked:
// - the token sweep of the Gibbs backend (slda_gibbs_sweep), which runs on one thread. The fit
//   smooths its topics by 0.01; the sweep takes the smoothing as a parameter, and the cases use
//   V beta = 1, at which the topics of a chain over a handful of words mix. The fixtures hold two
//   to four tokens per topic, so that one token moves each factor of a weight by a third or
//   more, with three topics (the weights' loop over single topics), four, five, nine and
//   thirteen (blocks of four topics and ones past them: every path of the weight and count
//   kernels);
// - the theta draws a fit keeps: given the final state of the sweeps, Dirichlet(n_dk + alpha)
//   draws of each document's proportions, independent of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/samplers.hpp"
#include "models/supervised/slda_fit.hpp"
#include "support/distribution_check.hpp"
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

// The topic statistics with the tokens of word 0 in topic 1 and of word 1 in the last topic,
// the pairs of one topic, and the responses' weight on topics 0, 1 and the last.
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
  const auto last = static_cast<std::uint32_t>(p.K() - 1);
  m.statistics = topic_statistics<Draw>(p.K(), p.V, {{0, 1}, {1, last}});
  m.statistics.push_back(
      {"pairs of one topic", Stat::Discrete, [k = p.K()](const Draw& x) { return pairs_of_one_topic(x.z, k); }});
  for (std::uint32_t k : {0u, 1u, last})
    m.statistics.push_back({"responses on topic " + std::to_string(k), Stat::Continuous,
                            [k](const Draw& x) { return response_weight(x, k); }});
  return m;
}

// A fault of a sweep's input: the coefficients or alpha scaled, or each document's response
// read from the document after it (the last one's from the first).
struct Fault {
  double eta_scale = 1.0, alpha_scale = 1.0;
  bool shifted_responses = false;
};

// The token sweep on the counts of the draw, with the model's coefficients and alpha (or
// `fault`).
JointKernel<Draw> slda_kernel(const Prior& p, Fault fault = {}) {
  return [=](Draw& x, JointRng& rng) {
    SldaGibbsCounts c(p.V, x.docs.size(), p.K(), p.beta);
    for (std::size_t d = 0; d < x.docs.size(); ++d)
      for (std::size_t i = 0; i < x.docs[d].size(); ++i) {
        const std::uint32_t t = x.z[d][i];
        c.n_wk(x.docs[d][i], t) += 1.0, c.n_dk(d, t) += 1.0, c.n_k[t] += 1.0;
      }
    c.refresh_denominators();
    std::vector<double> eta = p.eta;
    for (double& e : eta) e *= fault.eta_scale;
    std::vector<double> y = x.y;
    if (fault.shifted_responses) std::rotate(y.begin(), y.begin() + 1, y.end());
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    slda_gibbs_sweep(x.docs, y, eta, p.alpha * fault.alpha_scale, c, x.z, chacha);
  };
}

// Three topics over four words, one document empty (skipped by the sweep, no response), twelve
// tokens; five topics, sixteen tokens, strong coefficients of both signs (the topic past the
// block of four unlike any in it); four topics (one block, none past it), nine (two blocks and
// one past them: three blocks of exponentials at once) and thirteen (four at once), two to four
// tokens per topic.
const Prior kThree{{4, 3, 0, 3, 2}, 4, 0.5, 0.25, {2.0, -1.5, 0.5}};
const Prior kFive{{4, 4, 3, 3, 2}, 4, 0.4, 0.25, {3.0, -2.0, 1.0, -1.0, 2.5}};
const Prior kFour{{4, 3, 3, 3}, 4, 0.4, 0.25, {2.5, -2.0, 1.0, -0.5}};
const Prior kNine{{4, 4, 4, 4, 3, 3, 3}, 4, 0.4, 0.25, {2.5, -2.0, 1.0, -0.5, 1.5, -1.0, 0.5, -2.5, 3.0}};
const Prior kThirteen{{4, 4, 4, 4, 4, 4, 4, 4, 3, 3},
                      4,
                      0.4,
                      0.25,
                      {2.5, -2.0, 1.0, -0.5, 1.5, -1.0, 0.5, -2.5, 3.0, -1.5, 2.0, 0.0, -3.0}};

using Case = JointCase<Prior, Draw>;

// ---- the theta draws ----

// The regularised incomplete beta function I_x(a, b), by its continued fraction (modified
// Lentz), on the side of (a + 1) / (a + b + 2) where it converges fast.
double incomplete_beta(double x, double a, double b) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - incomplete_beta(1.0 - x, b, a);
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x)) / a;
  constexpr double tiny = 1e-300;
  double f = 1.0, c = 1.0, d = 0.0;
  for (int i = 0; i <= 400; ++i) {
    const int m = i / 2;
    double numerator;
    if (i == 0)
      numerator = 1.0;
    else if (i % 2 == 0)
      numerator = (m * (b - m) * x) / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
    else
      numerator = -((a + m) * (a + b + m) * x) / ((a + 2.0 * m) * (a + 2.0 * m + 1.0));
    d = 1.0 + numerator * d;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    c = 1.0 + numerator / c;
    if (std::fabs(c) < tiny) c = tiny;
    const double step = c * d;
    f *= step;
    if (std::fabs(1.0 - step) < 1e-15) break;
  }
  return front * (f - 1.0);
}

// The one-sample Kolmogorov-Smirnov p-value of `x` against the Beta(a, b) distribution.
double ks_beta(std::vector<double> x, double a, double b) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double distance = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = incomplete_beta(x[i], a, b);
    distance = std::max({distance, static_cast<double>(i + 1) / n - f, f - static_cast<double>(i) / n});
  }
  const double ne = std::sqrt(n);
  return kolmogorov_survival((ne + 0.12 + 0.11 / ne) * distance);
}

// The draws (r x D x K) against Dirichlet(gamma_d) rows: every marginal theta_dk ~
// Beta(gamma_dk, G_d - gamma_dk) and every sum of two neighbouring topics theta_dk + theta_dk+1 ~
// Beta(gamma_dk + gamma_dk+1, G_d - both), one Kolmogorov-Smirnov comparison each; the combined
// p is the Bonferroni bound over them. The autocorrelation is the largest of the marginals' over
// successive draws at lags 1 to kJointLags (the draws are independent).
JointResult dirichlet_check(const Array3F32& draws, const Matrix& gamma) {
  const std::size_t r = draws.d0, dn = draws.d1, k = draws.d2;
  JointResult out;
  std::size_t comparisons = 0;
  for (std::size_t d = 0; d < dn; ++d) {
    double total = 0.0;
    for (std::size_t t = 0; t < k; ++t) total += gamma(d, t);
    for (std::size_t t = 0; t < k; ++t)
      for (std::size_t width = 1; width <= 2 && t + width <= k; ++width) {
        std::vector<double> x(r);
        double a = 0.0;
        for (std::size_t j = 0; j < width; ++j) a += gamma(d, t + j);
        for (std::size_t i = 0; i < r; ++i)
          for (std::size_t j = 0; j < width; ++j) x[i] += draws.data[(i * dn + d) * k + t + j];
        for (std::size_t lag = 1; lag <= kJointLags; ++lag)
          out.autocorrelation = std::max(out.autocorrelation, std::fabs(lag_autocorrelation(x, lag)));
        out.smallest = std::min(out.smallest, ks_beta(std::move(x), a, total - a));
        ++comparisons;
      }
  }
  out.p = std::min(1.0, static_cast<double>(comparisons) * out.smallest);
  return out;
}

}  // namespace

TEST(SupervisedLdaJoint, GibbsSweepWithTheRegressionHeldKeepsTheJoint) {
  expect_joint_cases<Prior, Draw>(
      slda_model,
      {
          {"slda, three topics, an empty document", &kThree, slda_kernel(kThree), 10, false},
          {"slda, five topics, strong coefficients", &kFive, slda_kernel(kFive), 10, false},
          {"slda, four topics", &kFour, slda_kernel(kFour), 10, false},
          {"slda, nine topics", &kNine, slda_kernel(kNine), 10, false},
          {"slda, thirteen topics", &kThirteen, slda_kernel(kThirteen), 10, false},
          {"slda, eta x1.5 in the sweep", &kFive, slda_kernel(kFive, {.eta_scale = 1.5}), 10, true},
          {"slda, alpha x2 in the sweep", &kThree, slda_kernel(kThree, {.alpha_scale = 2.0}), 10, true},
          {"slda, responses read one document off", &kFive, slda_kernel(kFive, {.shifted_responses = true}), 10,
           true},
      },
      61, 12000);
}

// The theta draws of a Gibbs fit are Dirichlet draws of its final state: doc_topic holds
// (n_dk + alpha) / (N_d + K alpha), whose rows give the counts back (whole numbers summing to
// the document's length) and with them the Dirichlet parameters.
TEST(SupervisedLdaJoint, ThetaDrawsAreDirichletDrawsOfTheFinalState) {
  Corpus corpus;
  for (std::size_t w = 0; w < 4; ++w) corpus.vocabulary.push_back("w" + std::to_string(w));
  corpus.docs = {{0, 1, 1, 2}, {3, 3, 0, 1, 2, 2}, {}, {2, 0}};
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    corpus.doc_names.push_back("d" + std::to_string(d));
    corpus.doc_labels.emplace_back();
  }
  corpus.doc_freqs.assign(4, 1);
  corpus.word_counts.assign(4, 1);
  const std::vector<double> y = {1.0, -0.5, 0.0, 2.0};
  SldaSettings s;
  s.num_topics = 3;
  s.alpha = 0.4;
  s.seed = joint_seed(17);
  s.inference = SldaInference::Gibbs;
  SldaFitOptions o;
  o.iters = 3;
  o.num_threads = 1;
  o.num_theta_draws = joint_draws(6000);
  NoProgress quiet;
  const SldaState fitted = fit_supervised_lda(corpus, y, s, o, quiet);
  ASSERT_TRUE(fitted.theta_draws.has_value());
  const Array3F32& draws = *fitted.theta_draws;
  ASSERT_EQ(draws.d0, o.num_theta_draws);
  ASSERT_EQ(draws.d1, corpus.docs.size());
  ASSERT_EQ(draws.d2, s.num_topics);
  Matrix gamma(corpus.docs.size(), s.num_topics);
  for (std::size_t d = 0; d < corpus.docs.size(); ++d) {
    const double n = static_cast<double>(corpus.docs[d].size());
    double counted = 0.0;
    for (std::size_t t = 0; t < s.num_topics; ++t) {
      gamma(d, t) = fitted.doc_topic->data[d * s.num_topics + t] * (n + 3.0 * s.alpha);
      const double count = gamma(d, t) - s.alpha;
      EXPECT_NEAR(count, std::round(count), 1e-9) << "document " << d << ", topic " << t;
      counted += std::round(count);
    }
    EXPECT_EQ(counted, n) << "document " << d;
  }
  const JointResult drawn = dirichlet_check(draws, gamma);
  std::printf("theta draws: %s\n", drawn.text().c_str());
  EXPECT_GT(drawn.smallest, kJointPass) << "theta draws: a comparison below the pass bar: " << drawn.text();
  EXPECT_TRUE(drawn.mixes()) << "theta draws: successive draws are not independent: " << drawn.text();
  // The power of the same comparisons: the draws are not those of twice the parameters.
  Matrix doubled = gamma;
  for (double& g : doubled.data) g *= 2.0;
  const JointResult twice = dirichlet_check(draws, doubled);
  std::printf("theta draws against twice the parameters: %s\n", twice.text().c_str());
  EXPECT_LT(twice.p, kJointReject) << "theta draws against twice the parameters: the check does not see this fault: "
                                   << twice.text();
}

}  // namespace slda_joint_test
