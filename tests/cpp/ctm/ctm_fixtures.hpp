// Corpora drawn from the logistic-normal topic model, for the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/fit_result.hpp"
#include "support/progress.hpp"

namespace merova::ctm_test {

struct PlantedCorpus {
  std::vector<std::vector<std::uint32_t>> docs;
  Matrix topic_word;             // K x V
  std::vector<double> sigma;     // (K-1)^2
  Matrix design;                 // D x P (intercept first); empty without covariates
  Matrix gamma;                  // P x (K-1)
  Matrix eta;                    // D x (K-1)
};

// Index of the first entry of the cumulative `cdf` above u * total.
inline std::size_t draw_from_cdf(const std::vector<double>& cdf, double u) {
  const auto it = std::upper_bound(cdf.begin(), cdf.end(), u * cdf.back());
  return std::min<std::size_t>(static_cast<std::size_t>(it - cdf.begin()), cdf.size() - 1);
}

// K topics over V words, topic k concentrated on its own block of V / K words (mass 0.9) with
// the rest spread over the vocabulary; eta_d ~ N(x_d gamma, sigma) with x_d = (1, binary) when
// `gamma` has two rows, else N(0, sigma); `length` tokens per document.
inline PlantedCorpus planted_corpus(std::size_t k, std::size_t v, std::size_t d, std::size_t length,
                                    const std::vector<double>& sigma, const Matrix& gamma, std::uint64_t seed) {
  PlantedCorpus out;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  out.topic_word = Matrix(k, v);
  const std::size_t block = v / k;
  for (std::size_t t = 0; t < k; ++t) {
    double total = 0.0;
    for (std::size_t w = 0; w < v; ++w) {
      const bool own = w / block == t;
      out.topic_word(t, w) = (own ? 0.9 / block : 0.1 / v) * (0.5 + uniform01(rng));
      total += out.topic_word(t, w);
    }
    for (std::size_t w = 0; w < v; ++w) out.topic_word(t, w) /= total;
  }
  const std::size_t k1 = k - 1;
  out.sigma = sigma;
  out.gamma = gamma;
  const std::vector<double> l = cholesky_jittered(sigma, k1);
  out.eta = Matrix(d, k1);
  if (gamma.rows > 0) out.design = Matrix(d, gamma.rows, 0.0);
  std::vector<std::vector<double>> cdfs(k, std::vector<double>(v));
  for (std::size_t t = 0; t < k; ++t) {
    double acc = 0.0;
    for (std::size_t w = 0; w < v; ++w) cdfs[t][w] = (acc += out.topic_word(t, w));
  }
  std::vector<double> z(k1), theta_cdf(k);
  out.docs.resize(d);
  for (std::size_t doc = 0; doc < d; ++doc) {
    std::vector<double> mean(k1, 0.0);
    if (gamma.rows > 0) {
      out.design(doc, 0) = 1.0;
      if (gamma.rows > 1) out.design(doc, 1) = (doc % 2 == 0) ? 1.0 : 0.0;
      for (std::size_t p = 0; p < gamma.rows; ++p)
        for (std::size_t j = 0; j < k1; ++j) mean[j] += out.design(doc, p) * gamma(p, j);
    }
    for (auto& x : z) x = sample_normal(rng);
    for (std::size_t i = 0; i < k1; ++i) {
      double s = mean[i];
      for (std::size_t j = 0; j <= i; ++j) s += l[i * k1 + j] * z[j];
      out.eta(doc, i) = s;
    }
    const std::vector<double> theta = softmax_with_reference(out.eta.row(doc));
    double acc = 0.0;
    for (std::size_t t = 0; t < k; ++t) theta_cdf[t] = (acc += theta[t]);
    out.docs[doc].resize(length);
    for (auto& id : out.docs[doc]) {
      const std::size_t t = draw_from_cdf(theta_cdf, uniform01(rng));
      id = static_cast<std::uint32_t>(draw_from_cdf(cdfs[t], uniform01(rng)));
    }
  }
  return out;
}

using Recorder = test_support::LlRecorder;

// Two engine results agree in every fitted value.
inline void expect_same(const CtmFitResult& a, const CtmFitResult& b) {
  EXPECT_EQ(a.topic_word, b.topic_word);
  EXPECT_EQ(a.mu, b.mu);
  EXPECT_EQ(a.sigma, b.sigma);
  EXPECT_EQ(a.eta_mean, b.eta_mean);
  EXPECT_EQ(a.eta_cov, b.eta_cov);
  EXPECT_EQ(a.bound_history, b.bound_history);
  EXPECT_EQ(std::isnan(a.last_bound) ? 0.0 : a.last_bound, std::isnan(b.last_bound) ? 0.0 : b.last_bound);
  EXPECT_EQ(a.gamma, b.gamma);
  EXPECT_EQ(a.topic_word_by_group, b.topic_word_by_group);
  EXPECT_EQ(a.content_kappa, b.content_kappa);
}

// Identity prior covariance of K-1 components.
inline std::vector<double> identity_sigma(std::size_t k1) {
  std::vector<double> s(k1 * k1, 0.0);
  for (std::size_t i = 0; i < k1; ++i) s[i * k1 + i] = 1.0;
  return s;
}

}  // namespace merova::ctm_test
