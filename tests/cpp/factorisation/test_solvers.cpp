#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/factorisation/lsa.hpp"
#include "models/factorisation/nmf.hpp"
#include "models/factorisation/svd.hpp"
#include "support/progress.hpp"

namespace factorisation_solvers_test {

using namespace merova;

namespace {

using Docs = std::vector<std::vector<std::uint32_t>>;
NoProgress quiet;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Three planted topics over disjoint word blocks of 10 words.
Docs planted_docs(std::size_t d, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Docs docs(d);
  for (std::size_t i = 0; i < d; ++i) {
    const std::uint32_t block = static_cast<std::uint32_t>(i % 3);
    for (int t = 0; t < 30; ++t) docs[i].push_back(block * 10 + static_cast<std::uint32_t>(uniform01(rng) * 10));
  }
  return docs;
}

}  // namespace

TEST(RandomizedSvd, SizesAndSingularValues) {
  const CsrMatrix x = count_matrix(planted_docs(30, 1), 30);
  const SvdFactors none = randomized_svd(x, 0, 7, quiet);
  EXPECT_EQ(none.u.rows, 30u);
  EXPECT_EQ(none.u.cols, 0u);
  EXPECT_TRUE(none.singular.empty());
  EXPECT_EQ(none.vt.rows, 0u);
  EXPECT_EQ(none.vt.cols, 30u);

  const CsrMatrix small = count_matrix({{0, 1}, {1, 2, 2}, {3}}, 5);
  EXPECT_EQ(randomized_svd(small, 9, 7, quiet).singular.size(), 3u);  // min(k, D, V)

  // Full rank of a small matrix: the Gram matrix's eigenvalues are exact, so sigma^2 sums to
  // the squared Frobenius norm; singular values non-increasing.
  const SvdFactors f = randomized_svd(small, 3, 7, quiet);
  double s2 = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    s2 += f.singular[i] * f.singular[i];
    if (i) {
      EXPECT_LE(f.singular[i], f.singular[i - 1]);
    }
  }
  EXPECT_NEAR(s2, 1 + 1 + 1 + 4 + 1, 1e-10);
  // U Sigma V^T reproduces the matrix.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 5; ++j) {
      double v = 0.0;
      for (std::size_t c = 0; c < 3; ++c) v += f.u(i, c) * f.singular[c] * f.vt(c, j);
      const double want = (i == 0 && j < 2) ? 1 : (i == 1 && j == 1) ? 1 : (i == 1 && j == 2) ? 2 : (i == 2 && j == 3) ? 1 : 0;
      EXPECT_NEAR(v, want, 1e-10);
    }
}

TEST(RandomizedSvd, DependentRowsGiveZeroTrailingComponents) {
  const CsrMatrix x = count_matrix({{0, 1, 1}, {0, 1, 1}, {2, 3}}, 4);
  const SvdFactors f = randomized_svd(x, 3, 1, quiet);
  ASSERT_EQ(f.singular.size(), 3u);
  EXPECT_LE(f.singular[2], 1e-7);
  if (f.singular[2] <= 1e-12) {
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(f.vt(2, j), 0.0);
  }
}

TEST(RandomizedSvd, ReproducibleAcrossTeamsAndSeedsMatter) {
  const CsrMatrix x = tfidf_matrix(planted_docs(200, 3), 30);
  const SvdFactors a = randomized_svd(x, 4, 11, quiet, 1), b = randomized_svd(x, 4, 11, quiet, 8);
  EXPECT_TRUE(same_bits(a.u.data, b.u.data));
  EXPECT_TRUE(same_bits(a.vt.data, b.vt.data));
  EXPECT_TRUE(same_bits(a.singular, b.singular));
  const SvdFactors c = randomized_svd(x, 4, 12, quiet, 1);
  EXPECT_FALSE(same_bits(a.u.data, c.u.data));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a.singular[i], c.singular[i], 1e-8 * a.singular[0]);
}

TEST(Nndsvd, NonNegativeAndFilledWithTheMean) {
  // Word 4 is used by no document: its V^T entries are 0, so its H entries become the mean.
  const CsrMatrix x = count_matrix({{0, 1, 1}, {2, 3}, {0, 3, 3}}, 5);
  const NndsvdFactors f = nndsvd_init(x, 2, quiet);
  const double mu = 8.0 / 15.0;
  for (double t : f.w.data) EXPECT_GT(t, 0.0);
  for (double t : f.h.data) EXPECT_GT(t, 0.0);
  EXPECT_EQ(f.h(0, 4), mu);
  EXPECT_EQ(f.h(1, 4), mu);
  // K = 1 uses the first triplet in absolute value only.
  const NndsvdFactors one = nndsvd_init(x, 1, quiet);
  const SvdFactors svd = randomized_svd(x, 1, kNndsvdSvdSeed, quiet);
  EXPECT_EQ(one.w(0, 0), std::fabs(svd.u(0, 0)) * std::sqrt(svd.singular[0]));
  EXPECT_THROW(nndsvd_init(x, 4, quiet), InternalError);
  EXPECT_THROW(nndsvd_init(x, 0, quiet), InternalError);
  // No stored entries: the mean is 0 and zeros stay.
  const NndsvdFactors z = nndsvd_init(count_matrix({{}, {}}, 2), 1, quiet);
  for (double t : z.w.data) EXPECT_EQ(t, 0.0);
}

TEST(NmfSolver, BudgetToleranceAndHistory) {
  const Docs docs = planted_docs(60, 2);
  NmfOptions o;
  o.num_topics = 3;
  o.iters = 0;
  NmfFit f0 = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
  EXPECT_EQ(f0.error_history.size(), 1u);
  EXPECT_EQ(f0.iterations_run, 0u);
  EXPECT_FALSE(f0.converged);
  EXPECT_EQ(f0.final_error, f0.error_history[0]);

  o.iters = 15;
  o.convergence_tol = 0.0;
  NmfFit f = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
  EXPECT_EQ(f.iterations_run, 15u);
  EXPECT_FALSE(f.converged);
  ASSERT_EQ(f.error_history.size(), 16u);
  for (std::size_t i = 1; i < f.error_history.size(); ++i) EXPECT_LE(f.error_history[i], f.error_history[i - 1] + 1e-12);
  // The Frobenius history is half the squared error of the returned factors.
  EXPECT_NEAR(f.final_error, nmf_loss(NmfLoss::Frobenius, tfidf_matrix(docs, 30), f.w, f.h), 1e-12);

  // A tolerance met by the first sweep stops there.
  o.convergence_tol = 1e300;
  NmfFit g = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
  EXPECT_EQ(g.iterations_run, 1u);
  EXPECT_TRUE(g.converged);
  EXPECT_EQ(g.error_history.size(), 2u);
}

// One poll per update sweep plus the randomized SVD's of the NNDSVD start (one before each of
// its products, and around the final rows: 19); polling changes no bit of the result, and a
// stop request ends the fit.
TEST(NmfSolver, PollsOncePerSweepAndStops) {
  constexpr unsigned kSvdPolls = 19;
  const Docs docs = planted_docs(60, 2);
  for (NmfLoss loss : {NmfLoss::Frobenius, NmfLoss::KullbackLeibler})
    for (NmfInit init : {NmfInit::Nndsvd, NmfInit::Random}) {
      NmfOptions o;
      o.num_topics = 3;
      o.loss = loss;
      o.init = init;
      o.iters = 7;
      o.convergence_tol = 0.0;
      test_support::PollCounter counter;
      const NmfFit polled = nmf_multiplicative(count_matrix(docs, 30), 30, o, counter);
      EXPECT_EQ(counter.polls, init == NmfInit::Nndsvd ? 7u + kSvdPolls : 7u);
      EXPECT_TRUE(same_bits(polled.h.data, nmf_multiplicative(count_matrix(docs, 30), 30, o, quiet).h.data));
      test_support::PollCounter stop(2);
      EXPECT_THROW(nmf_multiplicative(count_matrix(docs, 30), 30, o, stop), test_support::StopRequest);
    }
  test_support::PollCounter lsa;
  fit_lsa(docs, 30, 3, true, 13, lsa);
  EXPECT_EQ(lsa.polls, kSvdPolls);
}

TEST(NmfSolver, KlLossAndPlantedTopics) {
  const Docs docs = planted_docs(90, 4);
  for (NmfInit init : {NmfInit::Nndsvd, NmfInit::Random}) {
    NmfOptions o;
    o.num_topics = 3;
    o.loss = NmfLoss::KullbackLeibler;
    o.init = init;
    o.iters = 100;
    NmfFit f = nmf_multiplicative(count_matrix(docs, 30), 30, o, quiet);
    for (std::size_t i = 1; i < f.error_history.size(); ++i) EXPECT_LE(f.error_history[i], f.error_history[i - 1] * (1 + 1e-9));
    // The KL history is the full generalised divergence.
    const CsrMatrix x = count_matrix(docs, 30);
    double kl = 0.0;
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < 30; ++j) {
        double wh = 0.0;
        for (std::size_t k = 0; k < 3; ++k) wh += f.w(i, k) * f.h(k, j);
        double xv = 0.0;
        for (auto e = x.row_ptr[i]; e < x.row_ptr[i + 1]; ++e)
          if (x.col_idx[e] == j) xv = x.values[e];
        kl += (xv > 0 ? xv * std::log(xv / wh) : 0.0) - xv + wh;
      }
    EXPECT_NEAR(f.final_error, kl, 1e-8 * std::fabs(kl) + 1e-8);
    // Every topic puts nearly all its mass on one block, each block taken once.
    std::vector<int> owner(3, -1);
    for (std::size_t k = 0; k < 3; ++k) {
      double best = 0;
      int block = -1;
      for (int b = 0; b < 3; ++b) {
        double m = 0;
        for (int j = 0; j < 10; ++j) m += f.topic_rows(k, b * 10 + j);
        if (m > best) best = m, block = b;
      }
      EXPECT_GT(best, 0.95);
      owner[block] = static_cast<int>(k);
    }
    for (int b = 0; b < 3; ++b) EXPECT_GE(owner[b], 0);
    for (std::size_t d = 0; d < f.doc_rows.rows; ++d) {
      double s = 0;
      for (std::size_t k = 0; k < 3; ++k) s += f.doc_rows(d, k);
      EXPECT_NEAR(s, 1.0, 1e-12);
    }
  }
}

TEST(NmfSolver, IdenticalForAnyTeamAndSeedOnlyForRandomStart) {
  const Docs docs = planted_docs(120, 5);
  for (NmfLoss loss : {NmfLoss::Frobenius, NmfLoss::KullbackLeibler}) {
    NmfOptions o;
    o.num_topics = 4;
    o.loss = loss;
    o.iters = 20;
    o.threads = 1;
    const NmfFit a = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
    o.threads = 8;
    o.seed = 99;  // NNDSVD ignores the seed
    const NmfFit b = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
    EXPECT_TRUE(same_bits(a.w.data, b.w.data));
    EXPECT_TRUE(same_bits(a.h.data, b.h.data));
    EXPECT_TRUE(same_bits(a.error_history, b.error_history));
    o.init = NmfInit::Random;
    const NmfFit c = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
    o.threads = 2;
    const NmfFit d = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
    EXPECT_TRUE(same_bits(c.w.data, d.w.data));
    o.seed = 100;
    const NmfFit e = nmf_multiplicative(tfidf_matrix(docs, 30), 30, o, quiet);
    EXPECT_FALSE(same_bits(c.w.data, e.w.data));
  }
}

TEST(NmfSolver, VanishedRowsBecomeUniform) {
  // Document 1 is empty: after a sweep its W row is 0 and its weights are 1/K.
  const Docs docs = {{0, 0, 1}, {}, {2, 3, 3}, {1, 2}};
  NmfOptions o;
  o.num_topics = 2;
  o.iters = 5;
  o.init = NmfInit::Random;
  const NmfFit f = nmf_multiplicative(count_matrix(docs, 4), 4, o, quiet);
  EXPECT_EQ(f.doc_rows(1, 0), 0.5);
  EXPECT_EQ(f.doc_rows(1, 1), 0.5);
}

TEST(Lsa, SignRuleErrorAndTeams) {
  Docs docs;
  for (std::uint32_t i = 0; i < 40; ++i) docs.push_back({i % 7, (i * 3) % 11, (i * 5) % 13 + 2, i % 2});
  docs.push_back({});
  const LsaFit a = fit_lsa(docs, 15, 5, true, 13, quiet, 1);
  const LsaFit b = fit_lsa(docs, 15, 5, true, 13, quiet, 8);
  EXPECT_TRUE(same_bits(a.topic_word.data, b.topic_word.data));
  EXPECT_TRUE(same_bits(a.doc_topic.data, b.doc_topic.data));
  EXPECT_EQ(a.reconstruction_error, b.reconstruction_error);
  ASSERT_EQ(a.num_topics, 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    std::size_t pivot = 0;
    for (std::size_t j = 1; j < 15; ++j)
      if (std::fabs(a.topic_word(k, j)) > std::fabs(a.topic_word(k, pivot))) pivot = j;
    EXPECT_GE(a.topic_word(k, pivot), 0.0);
  }
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(a.doc_topic(40, k), 0.0);  // the empty document
  // TF-IDF rows have unit norm: ||X||^2 = 40 non-empty documents.
  double s2 = 0.0;
  for (double s : a.singular_values) s2 += s * s;
  EXPECT_NEAR(a.reconstruction_error, std::sqrt(40.0 - s2), 1e-9);
  // All components captured: the error is exactly 0, never NaN.
  const LsaFit full = fit_lsa({{0, 1}, {1, 2}, {2, 0, 0}}, 3, 3, false, 1, quiet);
  EXPECT_EQ(full.reconstruction_error, full.reconstruction_error);
  EXPECT_LT(full.reconstruction_error, 1e-6);
}

TEST(Lsa, SignRulePivotTiesZerosAndNaN) {
  const double nan = std::nan("");
  // Rows: a tie decided by the lower index (flipped), the mirrored tie (kept), an all-zero
  // row (kept), a NaN first entry passed over (pivot -0.7, flipped).
  Matrix vt(4, 3);
  const double rows[4][3] = {{-0.5, 0.5, 0.1}, {0.5, -0.5, 0.1}, {0, 0, 0}, {nan, 0.2, -0.7}};
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) vt(i, j) = rows[i][j];
  Matrix u(2, 4, 1.0);
  lsa_sign_rule(u, vt);
  EXPECT_EQ(vt(0, 0), 0.5);
  EXPECT_EQ(vt(0, 1), -0.5);
  EXPECT_EQ(vt(0, 2), -0.1);
  EXPECT_EQ(vt(1, 0), 0.5);
  EXPECT_FALSE(std::signbit(vt(2, 0)));
  EXPECT_EQ(vt(3, 2), 0.7);
  EXPECT_EQ(vt(3, 1), -0.2);
  const double flipped[4] = {-1, 1, 1, -1};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(u(i, c), flipped[c]);
}

}  // namespace factorisation_solvers_test
