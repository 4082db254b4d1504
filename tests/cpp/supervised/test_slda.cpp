// Supervised LDA: the per-document E-step on a hand-checked case, prediction's mean and
// variance, the regression and residual variance of both backends, coefficient standard
// errors, theta draws, planted recovery of the coefficients, results independent of the team,
// interrupt polls, and the checks of loaded records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/special.hpp"
#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/supervised/slda_estep.hpp"
#include "models/supervised/slda_fit.hpp"
#include "models/supervised/slda_kernels.hpp"
#include "models/supervised/slda_state.hpp"
#include "support/progress.hpp"

namespace merova::supervised_slda_test {
namespace {

using test_support::PollCounter;
using test_support::StopRequest;

// Documents drawn from the sLDA process: K = 3 topics over blocks of 10 words (95% of a
// topic's mass on its block), theta ~ Dirichlet(0.3), and y = eta . zbar + N(0, sd^2) with zbar
// the document's true topic frequencies. The first `empty` documents have no tokens.
struct Planted {
  Corpus corpus;
  std::vector<double> y;
};

const double kEta[3] = {-2.0, 0.5, 3.0};

Planted planted_slda(std::size_t docs, std::size_t len, double sd = 0.2, std::size_t empty = 0,
                     std::uint64_t seed = 3) {
  constexpr std::size_t k = 3, block = 10, v = k * block;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  Planted p;
  for (std::size_t w = 0; w < v; ++w) p.corpus.vocabulary.push_back("w" + std::to_string(w));
  for (std::size_t d = 0; d < docs; ++d) {
    double theta[k], sum = 0.0;
    for (double& t : theta) sum += (t = sample_gamma(0.3, rng) + 1e-12);
    std::vector<std::uint32_t> doc;
    double counts[k] = {0, 0, 0};
    const std::size_t n = d < empty ? 0 : len;
    for (std::size_t i = 0; i < n; ++i) {
      double u = uniform01(rng) * sum;
      std::size_t t = 0;
      while (t + 1 < k && (u -= theta[t]) > 0) ++t;
      counts[t] += 1;
      doc.push_back(static_cast<std::uint32_t>(uniform01(rng) < 0.95 ? t * block + uniform_below(rng, block)
                                                                      : uniform_below(rng, v)));
    }
    double mean = 0.0;
    for (std::size_t t = 0; t < k; ++t) mean += n ? kEta[t] * counts[t] / static_cast<double>(n) : 0.0;
    p.y.push_back(mean + sd * sample_normal(rng));
    p.corpus.docs.push_back(std::move(doc));
    p.corpus.doc_names.push_back("doc_" + std::to_string(d));
    p.corpus.doc_labels.emplace_back();
  }
  p.corpus.doc_freqs.assign(v, 1);
  p.corpus.word_counts.assign(v, 1);
  return p;
}

SldaSettings settings(SldaInference inference, std::uint64_t k = 3) {
  SldaSettings s;
  s.num_topics = k;
  s.seed = 5;
  s.inference = inference;
  return s;
}

SldaFitOptions options(std::uint64_t iters, std::uint64_t threads = 1) {
  SldaFitOptions o;
  o.iters = iters;
  o.num_threads = threads;
  o.num_theta_draws = 4;
  return o;
}

SldaState fit(const Planted& p, SldaInference inference, const SldaFitOptions& o) {
  NoProgress none;
  return fit_supervised_lda(p.corpus, p.y, settings(inference), o, none);
}

// The topic of each planted block: the fitted topic with most of the block's mass.
std::vector<std::size_t> block_topics(const SldaState& s) {
  std::vector<std::size_t> out(3);
  for (std::size_t j = 0; j < 3; ++j) {
    double best = -1.0;
    for (std::size_t t = 0; t < 3; ++t) {
      double mass = 0.0;
      for (std::size_t w = j * 10; w < (j + 1) * 10; ++w) mass += s.topic_word->data[t * 30 + w];
      if (mass > best) best = mass, out[j] = t;
    }
  }
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n, mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
  return sab / std::sqrt(saa * sbb);
}

// ---- E-step and prediction ---------------------------------------------------------------------

// Two topics, two words; the document holds word 0 twice and word 1 once (N = 3).
struct TinyCase {
  SparseDoc doc{{0, 1}, {2.0, 1.0}};
  Matrix beta{2, 2}, log_beta{2, 2};
  std::vector<double> eta{1.0, -1.0};
  TinyCase() {
    beta.data = {0.6, 0.2, 0.4, 0.8};
    for (std::size_t i = 0; i < 4; ++i) log_beta.data[i] = std::log(beta.data[i]);
  }
  SldaParams params(double sigma2 = 0.5, double alpha = 0.5) const {
    return {&log_beta, &beta, eta, sigma2, alpha};
  }
};

TEST(SldaEstep, OnePassWithAndWithoutTheResponseByHand) {
  const TinyCase c;
  SldaEstep e;
  // No passes: uniform phi, S = N / K, gamma = alpha + N / K.
  slda_doc_estep(c.doc, c.params(), 0.7, 0, e);
  EXPECT_EQ(e.phi, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(e.expected, (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(e.gamma, (std::vector<double>{2.0, 2.0}));

  // One pass without the response: psi is equal for both topics (gamma = 2, 2), so each
  // word's phi is its column of beta normalised: word 0 (0.75, 0.25), word 1 (1/3, 2/3).
  slda_doc_estep(c.doc, c.params(), std::nullopt, 1, e);
  EXPECT_NEAR(e.phi[0], 0.75, 1e-15);
  EXPECT_NEAR(e.phi[1], 0.25, 1e-15);
  EXPECT_NEAR(e.phi[2], 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(e.phi[3], 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(e.expected[0], 2 * 0.75 + 1.0 / 3.0, 1e-14);
  EXPECT_NEAR(e.expected[1], 2 * 0.25 + 2.0 / 3.0, 1e-14);
  EXPECT_EQ(e.gamma, (std::vector<double>{2.0, 2.0}));  // trails phi by one pass

  // One pass with y = 0.7, sigma2 = 0.5: s_k = log beta + y eta_k / (N sigma2)
  //   - (2 eta_k eta.(S - phi_l) + eta_k^2) / (2 N^2 sigma2), S updated after each word.
  const double y = 0.7, n = 3.0, s2 = 0.5;
  auto update = [&](double lb0, double lb1, double e_other) {
    const double s0 = lb0 + y * 1.0 / (n * s2) - (2.0 * 1.0 * e_other + 1.0) / (2.0 * n * n * s2);
    const double s1 = lb1 + y * -1.0 / (n * s2) - (2.0 * -1.0 * e_other + 1.0) / (2.0 * n * n * s2);
    return 1.0 / (1.0 + std::exp(s1 - s0));
  };
  double S0 = 1.5, S1 = 1.5;
  const double p0 = update(std::log(0.6), std::log(0.2), (S0 - 0.5) - (S1 - 0.5));
  S0 += 2.0 * (p0 - 0.5), S1 += 2.0 * ((1.0 - p0) - 0.5);
  const double p1 = update(std::log(0.4), std::log(0.8), (S0 - 0.5) - (S1 - 0.5));
  slda_doc_estep(c.doc, c.params(), y, 1, e);
  EXPECT_NEAR(e.phi[0], p0, 1e-14);
  EXPECT_NEAR(e.phi[2], p1, 1e-14);
  EXPECT_NEAR(e.expected[0], 2 * p0 + p1, 1e-13);
  EXPECT_NEAR(e.expected[1], 2 * (1 - p0) + (1 - p1), 1e-13);
  // The response pulls towards topic 0 (eta_0 = 1 > 0 for a positive y).
  EXPECT_GT(p0, 0.75);

  // Two passes: the returned gamma is alpha + the expected counts after the first pass.
  slda_doc_estep(c.doc, c.params(), std::nullopt, 2, e);
  EXPECT_NEAR(e.gamma[0], 0.5 + 2 * 0.75 + 1.0 / 3.0, 1e-14);
}

// The E-step, the Gibbs weights and a document's regression term written plainly (running sums,
// std::exp, one topic at a time), against the kernels, which run four topics at a time and
// the last K % 4 one by one: every K around the blocks of four, with and without the response.
struct PlainEstep {
  std::vector<double> gamma, phi, expected;
};

PlainEstep plain_estep(const SparseDoc& doc, const Matrix& log_beta, const std::vector<double>& eta, double sigma2,
                       double alpha, std::optional<double> y, std::uint64_t passes) {
  const std::size_t k = eta.size(), len = doc.ids.size();
  double n = 0.0;
  for (double c : doc.counts) n += c;
  PlainEstep r{std::vector<double>(k, alpha + n / static_cast<double>(k)), std::vector<double>(len * k, 1.0 / k),
               std::vector<double>(k, 0.0)};
  auto counts_now = [&] {
    std::vector<double> s(k, 0.0);
    for (std::size_t l = 0; l < len; ++l)
      for (std::size_t t = 0; t < k; ++t) s[t] += doc.counts[l] * r.phi[l * k + t];
    return s;
  };
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    std::vector<double> s = counts_now(), psi(k), w(k);
    for (std::size_t t = 0; t < k; ++t) psi[t] = digamma(r.gamma[t] = alpha + s[t]);
    for (std::size_t l = 0; l < len; ++l) {
      double* p = r.phi.data() + l * k;
      double e = 0.0;
      for (std::size_t t = 0; t < k; ++t) e += eta[t] * (s[t] - p[t]);
      double m = -INFINITY, total = 0.0;
      for (std::size_t t = 0; t < k; ++t) {
        w[t] = psi[t] + log_beta(doc.ids[l], t);
        if (y) w[t] += *y * eta[t] / (n * sigma2) - (2.0 * eta[t] * e + eta[t] * eta[t]) / (2.0 * n * n * sigma2);
        m = std::max(m, w[t]);
      }
      for (std::size_t t = 0; t < k; ++t) total += (w[t] = std::exp(w[t] - m));
      for (std::size_t t = 0; t < k; ++t) {
        s[t] += doc.counts[l] * (w[t] / total - p[t]);
        p[t] = w[t] / total;
      }
    }
  }
  r.expected = counts_now();
  return r;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
}

TEST(SldaKernels, EveryTopicCountAgainstThePlainLoops) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(11);
  constexpr std::size_t v = 40;
  for (std::size_t k : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 30u}) {
    SCOPED_TRACE(::testing::Message() << "K " << k);
    Matrix log_beta(v, k), beta(v, k);
    for (std::size_t t = 0; t < k; ++t) {
      double total = 0.0;
      for (std::size_t w = 0; w < v; ++w) total += (beta(w, t) = sample_gamma(0.3, rng) + 1e-9);
      for (std::size_t w = 0; w < v; ++w) log_beta(w, t) = std::log(beta(w, t) /= total);
    }
    std::vector<double> eta(k);
    for (double& x : eta) x = 2.0 * sample_normal(rng);
    SparseDoc doc;
    for (std::uint64_t w = 0; w < v; w += 1 + uniform_below(rng, 4)) {
      doc.ids.push_back(w);
      doc.counts.push_back(static_cast<double>(1 + uniform_below(rng, 3)));
    }
    const SldaParams params{&log_beta, &beta, eta, 0.7, 0.3};
    SldaEstep e;
    for (std::optional<double> y : {std::optional<double>(), std::optional<double>(1.3)}) {
      slda_doc_estep(doc, params, y, 6, e);
      const PlainEstep want = plain_estep(doc, log_beta, eta, 0.7, 0.3, y, 6);
      expect_close(e.gamma, want.gamma, 1e-12, "gamma");
      expect_close(e.phi, want.phi, 1e-12, "phi");
      expect_close(e.expected, want.expected, 1e-12, "expected counts");
    }

    // The regression term of that document: (S S^T - sum_l c_l phi_l phi_l^T + diag S) / N^2.
    double n = 0.0;
    for (double c : doc.counts) n += c;
    std::vector<double> term(k * (k + 1) / 2), row(k), want_term;
    slda_gram_term(e.phi.data(), doc.counts.data(), doc.ids.size(), e.expected.data(), n, term.data(), row.data(), k);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double x = e.expected[i] * e.expected[j] + (i == j ? e.expected[i] : 0.0);
        for (std::size_t l = 0; l < doc.ids.size(); ++l) x -= doc.counts[l] * e.phi[l * k + i] * e.phi[l * k + j];
        want_term.push_back(x / (n * n));
      }
    expect_close(term, want_term, 1e-12, "regression term");

    // Gibbs weights: exp(eta_k resid / n - eta_k^2 / (2 n^2) - max) (n_wk + beta)(n_dk + alpha) / (n_k + V beta)
    // with resid = y - eta . n_d / n.
    std::vector<double> nw(k), nd(k), inv_den(k), slope(k), quad(k), p(slda_scratch_size(k)), want_p(k);
    double n_doc = 0.0;
    for (std::size_t t = 0; t < k; ++t) {
      nw[t] = static_cast<double>(uniform_below(rng, 5));
      n_doc += (nd[t] = static_cast<double>(uniform_below(rng, 6)));
      inv_den[t] = 1.0 / (static_cast<double>(uniform_below(rng, 50)) + 0.01 * v);
    }
    n_doc += 1.0;  // the token being drawn
    for (std::size_t t = 0; t < k; ++t) {
      slope[t] = eta[t] / n_doc;
      quad[t] = eta[t] * eta[t] / (2.0 * n_doc * n_doc);
    }
    double dot = 0.0, m = -INFINITY, want_total = 0.0;
    for (std::size_t t = 0; t < k; ++t) dot += eta[t] * nd[t];
    const double resid = 1.3 - dot / n_doc;
    for (std::size_t t = 0; t < k; ++t) m = std::max(m, slope[t] * resid - quad[t]);
    for (std::size_t t = 0; t < k; ++t)
      want_total += (want_p[t] = std::exp(slope[t] * resid - quad[t] - m) * (nw[t] + 0.01) * (nd[t] + 0.3) * inv_den[t]);
    const double total = slda_token_weights(nw.data(), nd.data(), inv_den.data(), eta.data(), slope.data(), quad.data(),
                                            1.3, n_doc, 0.01, 0.3, p.data(), k);
    p.resize(k);
    expect_close(p, want_p, 1e-12, "Gibbs weights");
    EXPECT_NEAR(total, want_total, 1e-12 * want_total);

    // A token moved into or out of each topic changes that topic's counts and 1 / (n_k + V beta)
    // alone, exactly as the scalar update does (the block stores must leave the other topics).
    for (double by : {1.0, -1.0})
      for (std::uint32_t t = 0; t < k; ++t) {
        std::vector<double> d1 = nd, w1 = nw, k1(k), inv1 = inv_den;
        for (std::size_t j = 0; j < k; ++j) k1[j] = 7.0 + static_cast<double>(j);
        std::vector<double> d2 = d1, w2 = w1, k2 = k1, inv2 = inv1;
        slda_move_token(d1.data(), w1.data(), k1.data(), inv1.data(), t, by, 0.01 * v, k);
        d2[t] += by, w2[t] += by, k2[t] += by;
        inv2[t] = 1.0 / (k2[t] + 0.01 * v);
        EXPECT_EQ(d1, d2) << "n_dk, topic " << t << " by " << by;
        EXPECT_EQ(w1, w2) << "n_wk, topic " << t << " by " << by;
        EXPECT_EQ(k1, k2) << "n_k, topic " << t << " by " << by;
        EXPECT_EQ(inv1, inv2) << "1 / (n_k + V beta), topic " << t << " by " << by;
      }
  }
}

TEST(SldaPredict, MeanAndVarianceOfTheTopicFrequencies) {
  const TinyCase c;
  SldaEstep e;
  const std::vector<std::uint32_t> words{1, 0, 0};
  // Empty documents: the mean 0 and the residual variance.
  const SldaPrediction none = slda_predict_doc(c.params(0.25), {}, 5, e);
  EXPECT_EQ(none.mean, 0.0);
  EXPECT_EQ(none.variance, 0.25);
  // No passes: phi uniform, mean = average eta, v = (sum eta^2 / K - mean^2) / N.
  const SldaPrediction flat = slda_predict_doc(c.params(0.25), words, 0, e);
  EXPECT_EQ(flat.mean, 0.0);
  EXPECT_DOUBLE_EQ(flat.variance, 0.25 + (1.0 - 0.0) / 3.0);
  // With passes: mean = eta . S / N and v = (sum eta_k^2 S_k - sum_l c_l (eta . phi_l)^2) / N^2.
  const SldaPrediction p = slda_predict_doc(c.params(0.25), words, 7, e);
  slda_doc_estep(c.doc, c.params(0.25), std::nullopt, 7, e);
  const double s0 = e.expected[0], s1 = e.expected[1];
  EXPECT_DOUBLE_EQ(p.mean, (s0 - s1) / 3.0);
  const double a = s0 + s1;
  const double b = 2.0 * std::pow(e.phi[0] - e.phi[1], 2) + std::pow(e.phi[2] - e.phi[3], 2);
  EXPECT_NEAR(p.variance, 0.25 + (a - b) / 9.0, 1e-14);
  EXPECT_GT(p.variance, 0.25);
  // The batch form gives the same numbers for every document, and an empty one (0, sigma2).
  const std::vector<std::vector<double>> lb{{std::log(0.6), std::log(0.4)}, {std::log(0.2), std::log(0.8)}};
  const auto all = slda_predict(lb, 2, c.eta, 0.25, 0.5, {words, {}, words}, 7);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].mean, p.mean);
  EXPECT_EQ(all[0].variance, p.variance);
  EXPECT_EQ(all[1].mean, 0.0);
  EXPECT_EQ(all[2].variance, p.variance);
}

// ---- regression ------------------------------------------------------------------------------

// b of the stored regression: coef_gram . eta, since eta = coef_gram^-1 b.
std::vector<double> rhs_of(const SldaState& s) {
  const std::size_t k = s.settings.num_topics;
  std::vector<double> b(k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) b[i] += (*s.coef_gram)[i * k + j] * (*s.eta)[j];
  return b;
}

TEST(SldaRegression, GibbsRegressesOnTheFinalCountsWithRidgeOne) {
  const Planted p = planted_slda(40, 25, 0.2, 3);
  const SldaState s = fit(p, SldaInference::Gibbs, options(6));
  // gamma = n_dk + alpha, so the counts of the last sweep come back from doc_topic and the
  // document lengths: M = sum zbar zbar^T + I and b = sum y zbar over the non-empty documents.
  const std::size_t k = 3;
  std::vector<double> m(k * k, 0.0), b(k, 0.0);
  for (std::size_t d = 0; d < p.corpus.docs.size(); ++d) {
    const double n = static_cast<double>(p.corpus.docs[d].size());
    if (n == 0) continue;
    double zbar[3];
    for (std::size_t t = 0; t < k; ++t) zbar[t] = (s.doc_topic->data[d * k + t] * (n + 3 * 0.1) - 0.1) / n;
    for (std::size_t i = 0; i < k; ++i) {
      b[i] += p.y[d] * zbar[i];
      for (std::size_t j = 0; j < k; ++j) m[i * k + j] += zbar[i] * zbar[j];
    }
  }
  for (std::size_t i = 0; i < k; ++i) m[i * k + i] += 1.0;
  for (std::size_t i = 0; i < k * k; ++i) EXPECT_NEAR((*s.coef_gram)[i], m[i], 1e-9);
  const std::vector<double> fitted_b = rhs_of(s);
  for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(fitted_b[i], b[i], 1e-9);
  EXPECT_EQ(s.sigma2, 1.0);
  EXPECT_FALSE(s.converged);
  ASSERT_EQ(s.fit_history.size(), 6u);
  // The trace: -1/2 sum (y - eta . zbar)^2 - D/2 ln(2 pi), D counting the empty documents.
  double sq = 0.0;
  for (std::size_t d = 3; d < 40; ++d) {
    const double n = static_cast<double>(p.corpus.docs[d].size());
    double pred = 0.0;
    for (std::size_t t = 0; t < k; ++t) pred += (*s.eta)[t] * (s.doc_topic->data[d * k + t] * (n + 0.3) - 0.1) / n;
    sq += (p.y[d] - pred) * (p.y[d] - pred);
  }
  EXPECT_NEAR(s.fit_history.back().second, -0.5 * sq - 20.0 * std::log(2 * M_PI), 1e-8);
}

TEST(SldaRegression, VariationalSigma2IsTheResidualOfTheRegression) {
  const Planted p = planted_slda(60, 30, 0.3);
  const SldaState s = fit(p, SldaInference::Variational, options(5));
  const std::vector<double> b = rhs_of(s);
  double sum_y2 = 0.0, eta_b = 0.0;
  for (double y : p.y) sum_y2 += y * y;
  for (std::size_t t = 0; t < 3; ++t) eta_b += (*s.eta)[t] * b[t];
  EXPECT_NEAR(s.sigma2, (sum_y2 - eta_b) / 60.0, 1e-9);
  // The stored matrix carries the 1e-6 ridge and is the expectation of sum zbar zbar^T: its
  // entries add up to the number of non-empty documents (each zbar sums to 1) plus the ridge.
  double total = 0.0;
  for (double x : *s.coef_gram) total += x;
  EXPECT_NEAR(total, 60.0 + 3e-6, 1e-9);
  ASSERT_EQ(s.fit_history.size(), 5u);
  EXPECT_EQ(s.fit_history[4].first, 5u);
}

TEST(SldaRegression, DegenerateCorporaAndNoIterations) {
  // All documents empty: no E-step, M = 1e-6 I, eta = 0, sigma2 = sum y^2 / D; uniform rows.
  Planted empty = planted_slda(4, 10, 0.2, 4);
  empty.corpus.docs[0] = {};
  empty.y = {1.0, -2.0, 0.5, 0.0};
  SldaState s = fit(empty, SldaInference::Variational, options(3));
  EXPECT_EQ(*s.eta, (std::vector<double>{0, 0, 0}));
  EXPECT_DOUBLE_EQ(s.sigma2, 5.25 / 4.0);
  for (double x : s.doc_topic->data) EXPECT_DOUBLE_EQ(x, 1.0 / 3.0);
  // Responses all 0: sigma2 takes its floor.
  Planted zeros = planted_slda(20, 10);
  std::fill(zeros.y.begin(), zeros.y.end(), 0.0);
  s = fit(zeros, SldaInference::Variational, options(3));
  EXPECT_EQ(s.sigma2, 1e-6);
  for (double e : *s.eta) EXPECT_EQ(e, 0.0);
  // No iterations: eta 0, sigma2 1, coef_gram zeros (so no standard errors), uniform
  // variational rows, an empty trace.
  const Planted p = planted_slda(20, 10);
  for (SldaInference inference : {SldaInference::Variational, SldaInference::Gibbs}) {
    s = fit(p, inference, options(0));
    EXPECT_EQ(*s.eta, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(s.sigma2, 1.0);
    EXPECT_EQ(*s.coef_gram, std::vector<double>(9, 0.0));
    EXPECT_TRUE(s.fit_history.empty());
    const auto se = slda_coefficient_se(s);
    ASSERT_TRUE(se.has_value());
    for (double x : *se) EXPECT_TRUE(std::isnan(x));
    if (inference == SldaInference::Variational) {
      for (double x : s.doc_topic->data) EXPECT_DOUBLE_EQ(x, 1.0 / 3.0);
    }
  }
  // var_iters 0: uniform phi everywhere, so uniform rows.
  SldaFitOptions o = options(2);
  o.var_iters = 0;
  s = fit(p, SldaInference::Variational, o);
  for (double x : s.doc_topic->data) EXPECT_DOUBLE_EQ(x, 1.0 / 3.0);
}

TEST(SldaRegression, CoefficientStandardErrors) {
  SldaState s;
  s.settings.num_topics = 2;
  s.sigma2 = 2.0;
  EXPECT_FALSE(slda_coefficient_se(s).has_value());
  s.coef_gram = std::vector<double>{4.0, 0.0, 0.0, 1.0};
  auto se = slda_coefficient_se(s);
  ASSERT_TRUE(se.has_value());
  EXPECT_DOUBLE_EQ((*se)[0], std::sqrt(0.5));
  EXPECT_DOUBLE_EQ((*se)[1], std::sqrt(2.0));
  s.coef_gram = std::vector<double>{2.0, 1.0, 1.0, 2.0};
  se = slda_coefficient_se(s);
  EXPECT_NEAR((*se)[0], std::sqrt(2.0 * 2.0 / 3.0), 1e-15);
  for (const auto& bad : {std::vector<double>{1.0, 2.0, 2.0, 1.0}, std::vector<double>{0.0, 0.0, 0.0, 0.0}}) {
    s.coef_gram = bad;  // indefinite, singular
    se = slda_coefficient_se(s);
    for (double x : *se) EXPECT_TRUE(std::isnan(x));
  }
  s.coef_gram = std::vector<double>{4.0, 0.0, 0.0, 1.0};
  s.sigma2 = 0.0;  // a variance of 0 is no standard error
  se = slda_coefficient_se(s);
  for (double x : *se) EXPECT_TRUE(std::isnan(x));
}

// ---- draws, recovery, threads, polls -------------------------------------------------------------

TEST(SldaThetaDraws, DirichletDrawsOfTheGammaRows) {
  Matrix gamma(3, 4, 0.1);
  gamma(0, 0) = 50.0;
  gamma(2, 1) = std::numeric_limits<double>::quiet_NaN();  // takes the floor instead of failing
  NoProgress quiet;
  const auto draws = slda_theta_draws(gamma, 200, 9, quiet);
  ASSERT_TRUE(draws.has_value());
  EXPECT_EQ(draws->d0, 200u);
  EXPECT_EQ(draws->d1, 3u);
  EXPECT_EQ(draws->d2, 4u);
  double mean00 = 0.0;
  for (std::size_t r = 0; r < 200; ++r) {
    for (std::size_t d = 0; d < 3; ++d) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < 4; ++t) sum += draws->data[(r * 3 + d) * 4 + t];
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
    }
    mean00 += draws->data[r * 12] / 200.0;
  }
  EXPECT_NEAR(mean00, 50.0 / 50.3, 0.01);
  EXPECT_EQ(*draws, *slda_theta_draws(gamma, 200, 9, quiet));
  EXPECT_NE(*draws, *slda_theta_draws(gamma, 200, 10, quiet));
  EXPECT_FALSE(slda_theta_draws(gamma, 0, 9, quiet).has_value());
}

TEST(SldaFit, BothBackendsRecoverThePlantedCoefficients) {
  const Planted p = planted_slda(300, 40, 0.25);
  SldaFitOptions o = options(40);
  for (SldaInference inference : {SldaInference::Variational, SldaInference::Gibbs}) {
    const SldaState s = fit(p, inference, inference == SldaInference::Gibbs ? options(150) : o);
    const auto topics = block_topics(s);
    std::vector<double> fitted(3), planted(kEta, kEta + 3);
    for (std::size_t j = 0; j < 3; ++j) fitted[j] = (*s.eta)[topics[j]];
    EXPECT_GT(correlation(fitted, planted), 0.95) << slda_inference_name(inference);
    if (inference == SldaInference::Variational) {
      EXPECT_NEAR(s.sigma2, 0.0625, 0.2 * 0.0625);
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(fitted[j], kEta[j], 0.4);
    } else {
      EXPECT_EQ(s.sigma2, 1.0);
    }
    ASSERT_TRUE(s.theta_draws.has_value());
    EXPECT_EQ(s.theta_draws->d0, 4u);
  }
}

TEST(SldaFit, ResultsDoNotDependOnTheTeam) {
  const Planted p = planted_slda(1100, 8, 0.3, 5);  // more documents than one chunk
  for (SldaInference inference : {SldaInference::Variational, SldaInference::Gibbs}) {
    const SldaState one = fit(p, inference, options(2, 1));
    for (std::uint64_t threads : {2u, 8u, 0u}) {
      SldaFitOptions o = options(2, threads);
      o.min_team_work = 0.0;  // every region on the team, however small
      EXPECT_EQ(one, fit(p, inference, o)) << threads;
    }
  }
}

TEST(SldaFit, EarlyStopAndTheTraceCadence) {
  const Planted p = planted_slda(60, 20);
  SldaFitOptions o = options(200);
  o.check_every = 2;
  o.convergence_tol = 1e-2;
  SldaState s = fit(p, SldaInference::Variational, o);
  EXPECT_TRUE(s.converged);
  ASSERT_GE(s.fit_history.size(), 2u);
  EXPECT_LT(s.fit_history.back().first, 200u);
  for (std::size_t i = 0; i < s.fit_history.size(); ++i) EXPECT_EQ(s.fit_history[i].first, 2 * (i + 1));
  const auto& h = s.fit_history;
  EXPECT_LT(std::fabs(h.back().second - h[h.size() - 2].second) / std::fabs(h[h.size() - 2].second), 1e-2);
  // No trace, no early stop; the Gibbs backend never stops early.
  o.check_every = 0;
  o.iters = 6;
  o.convergence_tol = 0.5;
  s = fit(p, SldaInference::Variational, o);
  EXPECT_FALSE(s.converged);
  EXPECT_TRUE(s.fit_history.empty());
  o.check_every = 3;
  o.iters = 10;
  s = fit(p, SldaInference::Gibbs, o);
  EXPECT_FALSE(s.converged);
  ASSERT_EQ(s.fit_history.size(), 3u);
  EXPECT_EQ(s.fit_history[2].first, 9u);
}

TEST(SldaFit, PollsOncePerIterationAndStopsThere) {
  const Planted p = planted_slda(30, 10);
  for (SldaInference inference : {SldaInference::Variational, SldaInference::Gibbs}) {
    // The variational warm start polls before each of its 50 sweeps.
    const std::uint64_t warm = inference == SldaInference::Variational ? 50 : 0;
    PollCounter count;
    fit_supervised_lda(p.corpus, p.y, settings(inference), options(7, 2), count);
    EXPECT_EQ(count.polls, warm + 7);
    PollCounter stop(warm + 3);
    EXPECT_THROW(fit_supervised_lda(p.corpus, p.y, settings(inference), options(7, 2), stop), StopRequest);
    EXPECT_EQ(stop.polls, warm + 3);
  }
}

struct Reports : Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  void report(std::uint64_t i, std::uint64_t n, std::initializer_list<Metric> m) override {
    EXPECT_EQ(m.size(), 0u);
    calls.emplace_back(i, n);
  }
};

TEST(SldaFit, ReportsEveryIterationAndTheStop) {
  const Planted p = planted_slda(40, 20);
  SldaFitOptions o = options(5);
  o.report = true;
  Reports r;
  fit_supervised_lda(p.corpus, p.y, settings(SldaInference::Gibbs), o, r);
  EXPECT_EQ(r.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  o.iters = 500;
  o.convergence_tol = 1e-2;
  Reports early;
  const SldaState s = fit_supervised_lda(p.corpus, p.y, settings(SldaInference::Variational), o, early);
  ASSERT_TRUE(s.converged);
  const std::uint64_t last = s.fit_history.back().first;
  EXPECT_EQ(early.calls.back(), std::make_pair(last, last));
  EXPECT_EQ(early.calls.size(), last);
}

// ---- records -----------------------------------------------------------------------------------

TEST(SldaState, RoundTripAndValidation) {
  const Planted p = planted_slda(20, 10);
  const SldaState s = fit(p, SldaInference::Variational, options(2));
  SldaState saved = s;
  saved.theta_draws.reset();  // not part of the file
  auto body = encode_body(s);
  EXPECT_EQ(decode_body<SldaState>(body), saved);
  // The fixed-width head: num_topics, alpha, seed, fitted, sigma2, then eta's tag.
  EXPECT_EQ(body[24], 1u);
  EXPECT_EQ(body[33], 1u);

  auto refuses = [](SldaState bad, const char* detail) {
    const auto bytes = encode_body(bad);
    try {
      decode_body<SldaState>(bytes);
      ADD_FAILURE() << "accepted: " << detail;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(detail), std::string::npos) << e.what();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(detail), std::string::npos) << e.what();
    }
  };
  auto with = [&](auto change) {
    SldaState x = saved;
    change(x);
    return x;
  };
  refuses(with([](SldaState& x) { x.settings.num_topics = 1; }), "num_topics is 1");
  refuses(with([](SldaState& x) { x.settings.alpha = -1.0; }), "alpha -1");
  refuses(with([](SldaState& x) { x.settings.alpha = std::numeric_limits<double>::infinity(); }), "alpha inf");
  refuses(with([](SldaState& x) { x.unknown_inference = "em"; }), "inference \"em\"");
  refuses(with([](SldaState& x) { x.sigma2 = 0.0; }), "sigma2 0");
  refuses(with([](SldaState& x) { x.sigma2 = std::nan(""); }), "sigma2 NaN");
  refuses(with([](SldaState& x) { x.eta->pop_back(); }), "eta has 2 entries, expected 3");
  refuses(with([](SldaState& x) { x.eta.reset(); }), "no eta");
  refuses(with([](SldaState& x) { x.corpus.reset(); }), "no training corpus");
  refuses(with([](SldaState& x) { x.topic_word->rows = 2; }), "topic_word is 2 x 30, expected 3 x 30");
  refuses(with([](SldaState& x) { x.topic_word->data.pop_back(); }), "corrupt saved 2-D array: data too short");
  refuses(with([](SldaState& x) { x.topic_word->data[4] = -0.5; }), "topic_word holds a negative");
  refuses(with([](SldaState& x) { x.doc_topic->cols = 4; }), "doc_topic is 20 x 4, expected 20 x 3");
  refuses(with([](SldaState& x) { x.doc_topic.reset(); }), "no doc_topic");
  refuses(with([](SldaState& x) { x.log_beta->pop_back(); }), "log_beta has 2 entries");
  refuses(with([](SldaState& x) { (*x.log_beta)[1].push_back(0.0); }), "a log_beta row has 31 entries");
  refuses(with([](SldaState& x) { x.coef_gram->pop_back(); }), "coef_gram has 8 entries, expected 9");
  refuses(with([](SldaState& x) { x.topic_names.pop_back(); }), "topic_names has 2 entries");
  // Absent coefficients' matrix and empty names are fine; an unfitted record needs only its
  // settings.
  EXPECT_NO_THROW(decode_body<SldaState>(encode_body(with([](SldaState& x) {
    x.coef_gram.reset();
    x.topic_names.clear();
  }))));
  EXPECT_NO_THROW(decode_body<SldaState>(encode_body(with([](SldaState& x) {
    x.fitted = false;
    x.sigma2 = 0.0;
    x.eta.reset();
    x.corpus.reset();
  }))));
  // The inference is stored by its name: a file that names "gibbs" restores it.
  const SldaState gibbs = decode_body<SldaState>(encode_body(with([](SldaState& x) { x.unknown_inference = "gibbs"; })));
  EXPECT_FALSE(gibbs.unknown_inference);
  const SldaSettings& st = gibbs.settings;
  EXPECT_EQ(st.inference, SldaInference::Gibbs);
  EXPECT_EQ(st.num_topics, 3u);
  EXPECT_EQ(st.seed, 5u);
}

}  // namespace
}  // namespace merova::supervised_slda_test
