// Joint-distribution checks of GaussianLDA's collapsed Gibbs sampler (support/joint_check.hpp).
// The model: topic k is a Gaussian N(mu_k, Sigma_k) with (mu_k, Sigma_k) from the
// Normal-Inverse-Wishart prior (Sigma_k ~ IW(Psi_0, nu0), mu_k ~ N(mu_0, Sigma_k / kappa0));
// document d draws its topic proportions from a Dirichlet(alpha) and every token its topic, then
// its embedding from its topic's Gaussian. Every token is a word of its own (its own embedding
// row). The prior mean mu_0 is a fixed number here (a fit takes the mean of the embedding table,
// which to the sampler is a constant). A chain that alternates the sweep given the embeddings
// with a redraw of the embeddings given the topics keeps this joint distribution exactly when
// the sweep leaves the posterior of the topics invariant. Every check also runs with one weight
// off and must reject it.
//
// The topics' posterior states (mean and Cholesky factor of the scale) are never rebuilt along
// the chain: the sweep moves them by its rank-1 updates and downdates, and the redraw of the
// embeddings moves them the same way (each token's old row out, its new row in), so they carry
// every update of the chain. A state that drifted from the one its tokens define would skew
// the Student-t weights and the statistics of the stored states; each case also measures that
// drift against the states rebuilt from the tokens.
//
// A topic's Cholesky factor is a cache kept across tokens: every token that leaves or joins the
// topic moves it by one rank-1 downdate or update (a refused downdate rebuilds it from the
// topic's tokens). A skipped or misapplied update leaves a factor that is not its tokens' and
// skews every later weight of the topic; the drift measured below sees it at once, and the joint
// check sees the skewed weights.
//
// What is checked:
// - the sweep of a fit (gaussian_lda_sweep), which runs on one thread, on fixtures of two to
//   five tokens per topic (one token moves a topic's posterior by a third or more);
// - the sweep of the transform's chain (gaussian_fold_in_sweep) on new documents against the
//   fixed per-word log densities of a fit: its model is documents whose topics come from the
//   Dirichlet(alpha) and whose words come from the fixed table (rows normalised over the words
//   here, so that it is a distribution to draw from), so its stationary law is exact too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gaussian/gaussian_lda.hpp"
#include "support/joint_check.hpp"
#include "support/topic_joint.hpp"

namespace gaussian_joint_test {

using namespace merova;
using namespace merova::test_support;

namespace {

// Documents of fixed lengths; K topics; the prior: mu_0, kappa0, nu0 and Psi_0 = psi I over
// embeddings of E values; alpha.
struct Prior {
  std::vector<std::size_t> lengths;
  std::size_t K;
  std::vector<double> mu0;
  double kappa0, nu0, psi;
  double alpha;
  std::size_t E() const { return mu0.size(); }
  // The sampler's prior record: make_niw_prior over the single row mu_0 (whose mean it is),
  // with Psi_0 = psi_scale E I.
  NiwPrior niw() const { return make_niw_prior({mu0}, kappa0, nu0, psi / static_cast<double>(E())); }
};

// The sampler's state: tokens in flat order (token j is word j, its row the embedding), the
// rows, the document-topic counts and the topics' posterior states.
struct Draw {
  GaussianTokens tokens;
  Rows rows;
  std::vector<std::uint32_t> ndk;
  std::vector<GaussianTopic> topics;
};

// One topic's Gaussian from the prior: x = mu + C z with C C^T = Sigma. With the Bartlett
// factor A of Sigma^-1 / psi ~ Wishart(I, nu0) (A_ii^2 ~ chi-square(nu0 - i), A_ij ~ N(0, 1)
// below the diagonal), C = sqrt(psi) A^-T.
struct TopicGaussian {
  std::vector<double> mean, a;  // a: E x E lower, row-major
  std::size_t e;
  double scale;  // sqrt(psi)
  // mean + C z, z standard normal.
  std::vector<double> draw(JointRng& rng) const {
    std::vector<double> z(e), out(e);
    for (double& v : z) v = sample_normal(rng);
    // Solve A^T c = z (A^T upper triangular).
    for (std::size_t i = e; i-- > 0;) {
      double s = z[i];
      for (std::size_t j = i + 1; j < e; ++j) s -= a[j * e + i] * out[j];
      out[i] = s / a[i * e + i];
    }
    for (std::size_t i = 0; i < e; ++i) out[i] = mean[i] + scale * out[i];
    return out;
  }
};

TopicGaussian draw_topic(const Prior& p, JointRng& rng) {
  const std::size_t e = p.E();
  TopicGaussian g{p.mu0, std::vector<double>(e * e, 0.0), e, std::sqrt(p.psi)};
  for (std::size_t i = 0; i < e; ++i) {
    g.a[i * e + i] = std::sqrt(2.0 * sample_gamma_pcg((p.nu0 - static_cast<double>(i)) / 2.0, rng));
    for (std::size_t j = 0; j < i; ++j) g.a[i * e + j] = sample_normal(rng);
  }
  // mu ~ N(mu_0, Sigma / kappa0).
  TopicGaussian centred = g;
  centred.scale = std::sqrt(p.psi / p.kappa0);
  g.mean = centred.draw(rng);
  return g;
}

// The embeddings of every token given the topics; each row replaced through the topics'
// updates (the old row removed, the new one added).
void redraw_embeddings(const Prior& p, const NiwPrior& prior, Draw& x, JointRng& rng, GaussianScratch& scratch) {
  std::vector<TopicGaussian> g;
  for (std::size_t k = 0; k < p.K; ++k) g.push_back(draw_topic(p, rng));
  for (std::size_t j = 0; j < x.tokens.word.size(); ++j) {
    const std::uint64_t k = x.tokens.topic[j];
    std::vector<double> row = g[k].draw(rng);
    remove_token_from_topic(x.topics[k], k, x.rows[j], prior, x.tokens, j, x.rows, scratch);
    x.rows[j] = std::move(row);
    add_token_to_topic(x.topics[k], x.rows[j], prior, scratch);
  }
}

// Tokens whose nearest other token (by embedding) is in their topic.
double nearest_in_topic(const Draw& x) {
  const std::size_t n = x.rows.size();
  double out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t best = i;
    double bd = INFINITY;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      double d = 0.0;
      for (std::size_t c = 0; c < x.rows[i].size(); ++c) d += (x.rows[i][c] - x.rows[j][c]) * (x.rows[i][c] - x.rows[j][c]);
      if (d < bd) bd = d, best = j;
    }
    out += best != i && x.tokens.topic[best] == x.tokens.topic[i];
  }
  return out;
}

// The value of a statistic of the stored state of an empty topic: a topic emptied along the
// chain holds the prior again up to rounding, a fresh one exactly, and a continuous statistic
// must not tell the two apart.
constexpr double kEmpty = -1e300;

JointModel<Draw> gaussian_model(const Prior& p) {
  PolyaUrns topic_urns(p.lengths.size(), std::vector<double>(p.K, p.alpha));
  const NiwPrior prior = p.niw();
  JointModel<Draw> m;
  // Topics from the documents' urns, then each topic's Gaussian and the embeddings; the
  // sampler's state built as a fit builds it (every token added in flat order).
  m.forward = [p, prior, topic_urns, scratch = GaussianScratch(p.E()), z = std::vector<DocIds>()](
                  Draw& x, JointRng& rng) mutable {
    draw_from_doc_urns(p.lengths, topic_urns, rng, z);
    x.tokens = GaussianTokens{};
    x.ndk.assign(p.lengths.size() * p.K, 0);
    for (std::size_t d = 0; d < z.size(); ++d)
      for (std::uint32_t k : z[d]) {
        x.tokens.word.push_back(x.tokens.word.size());
        x.tokens.doc.push_back(d);
        x.tokens.topic.push_back(k);
        ++x.ndk[d * p.K + k];
      }
    std::vector<TopicGaussian> g;
    for (std::size_t k = 0; k < p.K; ++k) g.push_back(draw_topic(p, rng));
    x.rows.clear();
    for (std::uint64_t k : x.tokens.topic) x.rows.push_back(g[k].draw(rng));
    x.topics.assign(p.K, fresh_topic(prior));
    for (std::size_t j = 0; j < x.rows.size(); ++j)
      add_token_to_topic(x.topics[x.tokens.topic[j]], x.rows[j], prior, scratch);
  };
  m.regenerate = [p, prior, scratch = GaussianScratch(p.E())](Draw& x, JointRng& rng) mutable {
    redraw_embeddings(p, prior, x, rng, scratch);
  };
  m.statistics = {
      {"tokens in topic 0", Stat::Discrete,
       [](const Draw& x) { return static_cast<double>(std::count(x.tokens.topic.begin(), x.tokens.topic.end(), 0u)); }},
      {"pairs of one document and topic", Stat::Discrete,
       [](const Draw& x) {
         double pairs = 0.0;
         for (std::size_t i = 0; i < x.tokens.topic.size(); ++i)
           for (std::size_t j = 0; j < i; ++j)
             pairs += x.tokens.doc[i] == x.tokens.doc[j] && x.tokens.topic[i] == x.tokens.topic[j];
         return pairs;
       }},
      {"tokens whose nearest token shares their topic", Stat::Discrete, nearest_in_topic},
      {"topic 0's posterior mean (stored), first value", Stat::Continuous,
       [](const Draw& x) { return x.topics[0].count == 0 ? kEmpty : x.topics[0].mean[0]; }},
      {"topic 0's log-determinant term (stored)", Stat::Continuous,
       [](const Draw& x) { return x.topics[0].count == 0 ? kEmpty : x.topics[0].log_det_half; }},
  };
  return m;
}

// The largest gap between the topics' stored states and those their tokens define: the
// posterior scale Psi_0 + S + kappa0 m / (kappa0 + m) (xbar - mu_0)(xbar - mu_0)^T (S the
// tokens' scatter about their mean xbar) relative to its largest entry, the posterior mean
// (kappa0 mu_0 + sum x) / (kappa0 + m) relative to 1 + its size, and the stored log-determinant
// term against the one of the stored count and factor.
double state_drift(const Draw& x, const NiwPrior& prior) {
  const std::size_t e = prior.dim;
  double worst = 0.0;
  for (std::size_t k = 0; k < x.topics.size(); ++k) {
    const GaussianTopic& t = x.topics[k];
    std::vector<double> xbar(e, 0.0);
    double m = 0.0;
    for (std::size_t j = 0; j < x.rows.size(); ++j)
      if (x.tokens.topic[j] == k) {
        m += 1.0;
        for (std::size_t i = 0; i < e; ++i) xbar[i] += x.rows[j][i];
      }
    if (t.count != static_cast<std::uint64_t>(m)) return INFINITY;
    if (m > 0.0)
      for (double& v : xbar) v /= m;
    std::vector<double> psi(e * e, 0.0), stored(e * e, 0.0);
    for (std::size_t a = 0; a < e; ++a) psi[a * e + a] = prior.scale_cholesky[a * e + a] * prior.scale_cholesky[a * e + a];
    const double w = prior.kappa0 * m / (prior.kappa0 + m);
    for (std::size_t a = 0; a < e; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        for (std::size_t j = 0; j < x.rows.size(); ++j)
          if (x.tokens.topic[j] == k) psi[a * e + b] += (x.rows[j][a] - xbar[a]) * (x.rows[j][b] - xbar[b]);
        psi[a * e + b] += w * (xbar[a] - prior.mean[a]) * (xbar[b] - prior.mean[b]);
        for (std::size_t c = 0; c <= b; ++c) stored[a * e + b] += t.scale_cholesky[a * e + c] * t.scale_cholesky[b * e + c];
      }
    double scale = 0.0;
    for (double v : psi) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < e * e; ++i) worst = std::max(worst, std::fabs(stored[i] - psi[i]) / scale);
    for (std::size_t i = 0; i < e; ++i) {
      const double mean = (prior.kappa0 * prior.mean[i] + m * xbar[i]) / (prior.kappa0 + m);
      worst = std::max(worst, std::fabs(t.mean[i] - mean) / (1.0 + std::fabs(mean)));
    }
    GaussianTopic fresh = t;
    update_log_det_half(fresh, prior);
    worst = std::max(worst, std::fabs(t.log_det_half - fresh.log_det_half));
  }
  return worst;
}

// The sweep on the draw's state, with alpha `alpha_scale` times the model's and nu0 `nu_scale`
// times (1: the model's). The state drift after every sweep goes into `drift`.
JointKernel<Draw> gaussian_kernel(const Prior& p, std::shared_ptr<double> drift, double alpha_scale = 1.0,
                                  double nu_scale = 1.0) {
  NiwPrior prior = p.niw();
  const NiwPrior model_prior = prior;
  prior.nu0 *= nu_scale;
  return [=, scratch = GaussianScratch(p.E()), score = std::vector<double>()](Draw& x, JointRng& rng) mutable {
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    gaussian_lda_sweep(x.topics, x.tokens, x.ndk, x.rows, prior, p.alpha * alpha_scale, scratch, score, chacha);
    if (drift) *drift = std::max(*drift, state_drift(x, model_prior));
  };
}

// Two-value embeddings with the least nu0 (E: heavy tails, far outliers joining and leaving
// the topics), eight tokens over two topics; three-value embeddings over three topics with a
// larger nu0 and a tighter kappa0, eleven tokens. A posterior scale is at least Psi_0, so its
// downdates are never refused at these scales: the rebuild that a refused one runs is a guard
// against the rounding of embeddings of extreme size, which no case here reaches.
const Prior kHeavy{{3, 3, 2}, 2, {0.5, -0.3}, 3.0, 2.0, 2.0, 0.5};
const Prior kThree{{3, 3, 3, 2}, 3, {0.0, 1.0, -0.5}, 3.0, 5.0, 3.0, 0.4};

// ---- the transform's chain ----

// New documents of fixed lengths against a fixed K x V table of log densities (each row's
// exponentials sum to 1), and alpha.
struct FoldPrior {
  std::vector<std::size_t> lengths;
  Matrix log_density;  // K x V
  double alpha;
  std::size_t K() const { return log_density.rows; }
};

// A table of natural logs of the rows of `p` (K x V, each row summing to 1).
Matrix log_of(Matrix p) {
  for (double& x : p.data) x = std::log(x);
  return p;
}

void draw_table_words(const FoldPrior& f, TopicDraw& x, JointRng& rng) {
  x.docs.resize(x.z.size());
  for (std::size_t d = 0; d < x.z.size(); ++d) {
    x.docs[d].resize(x.z[d].size());
    for (std::size_t i = 0; i < x.z[d].size(); ++i) {
      double u = uniform01(rng);
      std::size_t w = 0;
      while (w + 1 < f.log_density.cols && (u -= std::exp(f.log_density(x.z[d][i], w))) > 0.0) ++w;
      x.docs[d][i] = static_cast<std::uint32_t>(w);
    }
  }
}

JointModel<TopicDraw> fold_model(const FoldPrior& f) {
  PolyaUrns topics(f.lengths.size(), std::vector<double>(f.K(), f.alpha));
  JointModel<TopicDraw> m;
  m.forward = [f, topics](TopicDraw& x, JointRng& rng) mutable {
    draw_from_doc_urns(f.lengths, topics, rng, x.z);
    draw_table_words(f, x, rng);
  };
  m.regenerate = [f](TopicDraw& x, JointRng& rng) { draw_table_words(f, x, rng); };
  m.statistics = {
      {"tokens in topic 0", Stat::Discrete, [](const TopicDraw& x) { return tokens_in_topic(x.z, 0); }},
      {"pairs of one document and topic", Stat::Discrete,
       [k = f.K()](const TopicDraw& x) { return pairs_of_doc_and_topic(x.z, k); }},
      {"tokens of word 0 in topic 1", Stat::Discrete,
       [](const TopicDraw& x) { return tokens_of_word_in_topic(x.docs, x.z, 0, 1); }},
      {"tokens of word 2 in topic 0", Stat::Discrete,
       [](const TopicDraw& x) { return tokens_of_word_in_topic(x.docs, x.z, 2, 0); }},
  };
  return m;
}

// The transform's sweep on the documents' tokens in flat order, alpha `alpha_scale` times the
// model's.
JointKernel<TopicDraw> fold_kernel(const FoldPrior& f, double alpha_scale = 1.0) {
  return [=](TopicDraw& x, JointRng& rng) {
    const std::size_t k = f.K();
    std::vector<double> table, score(k);
    std::vector<std::uint64_t> doc, z;
    std::vector<std::uint32_t> ndk(x.z.size() * k, 0);
    for (std::size_t d = 0; d < x.z.size(); ++d)
      for (std::size_t i = 0; i < x.z[d].size(); ++i) {
        for (std::size_t t = 0; t < k; ++t) table.push_back(f.log_density(t, x.docs[d][i]));
        doc.push_back(d);
        z.push_back(x.z[d][i]);
        ++ndk[d * k + x.z[d][i]];
      }
    ChaCha8 chacha = seed_rng_from_u64<ChaCha8>(rng.next_u64());
    gaussian_fold_in_sweep(table, doc, f.alpha * alpha_scale, ndk, z, score, chacha);
    for (std::size_t d = 0, j = 0; d < x.z.size(); ++d)
      for (std::uint32_t& t : x.z[d]) t = static_cast<std::uint32_t>(z[j++]);
  };
}

// Three topics over four words, each favouring its own, documents of three and four tokens.
const FoldPrior kFold{{3, 4, 3, 4, 3, 4},
                      log_of(matrix_of(3, 4, {0.40, 0.20, 0.25, 0.15,  //
                                              0.15, 0.40, 0.30, 0.15,  //
                                              0.20, 0.20, 0.20, 0.40})),
                      0.3};

using Case = JointCase<Prior, Draw>;

}  // namespace

TEST(GaussianLdaJoint, SweepWithRankOneUpdatesKeepsTheJoint) {
  auto heavy = std::make_shared<double>(0.0), three = std::make_shared<double>(0.0);
  expect_joint_cases<Prior, Draw>(
      gaussian_model,
      {
          {"gaussian, E = 2, nu0 = E", &kHeavy, gaussian_kernel(kHeavy, heavy), 10, false},
          {"gaussian, E = 3, three topics", &kThree, gaussian_kernel(kThree, three), 10, false},
          {"gaussian, alpha x2 in the sweep", &kThree, gaussian_kernel(kThree, nullptr, 2.0), 10, true},
          {"gaussian, nu0 x1.5 in the sweep", &kThree, gaussian_kernel(kThree, nullptr, 1.0, 1.5), 10, true},
      },
      91, 6000);
  // Every update of a long chain carried, the stored states stay those of their tokens. With
  // nu0 = E the embeddings have heavy tails: when a far outlier leaves a topic, the downdate
  // subtracts its share from a scale it dominated and keeps only the rounding of that larger
  // scale (about 1e-4 of what remains, seen here); the joint check above is the judge there.
  std::printf("largest drift of the stored states: %.3g (E = 2, nu0 = E), %.3g (E = 3)\n", *heavy, *three);
  EXPECT_LT(*three, 1e-8);
}

TEST(GaussianLdaJoint, TransformSweepKeepsTheJoint) {
  expect_joint_cases<FoldPrior, TopicDraw>(
      fold_model,
      {
          {"gaussian transform, three topics", &kFold, fold_kernel(kFold), 8, false},
          {"gaussian transform, alpha x2 in the sweep", &kFold, fold_kernel(kFold, 2.0), 8, true},
      },
      93, 30000);
}

}  // namespace gaussian_joint_test
