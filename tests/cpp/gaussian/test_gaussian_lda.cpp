#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corpus/builder.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/body.hpp"
#include "core/random/seed.hpp"
#include "models/gaussian/gaussian_lda.hpp"
#include "models/gaussian/gaussian_state.hpp"
#include "support/progress.hpp"
#include "modelfile/bytes.hpp"

namespace gaussian_lda_test {

using namespace merova;

namespace {

// L L^T of a row-major lower factor.
std::vector<double> product(const std::vector<double>& l, std::size_t n) {
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) a[i * n + j] += l[i * n + k] * l[j * n + k];
  return a;
}

const std::vector<double> kSpd{4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};

}  // namespace

TEST(GaussianCholesky, Rank1UpdateAndDowndateMatchRefactorisation) {
  std::vector<double> l = cholesky_floored(kSpd, 3);
  const std::vector<double> v{0.7, -0.4, 0.9};
  std::vector<double> vv = v;
  cholesky_rank1_update(l, vv, 3);
  std::vector<double> a = kSpd;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i * 3 + j] += v[i] * v[j];
  const std::vector<double> ref = cholesky_floored(a, 3);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(l[i], ref[i], 1e-12);
  vv = v;
  ASSERT_TRUE(cholesky_rank1_downdate(l, vv, 3));
  const std::vector<double> back = product(l, 3);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], kSpd[i], 1e-12);
  // A downdate that would make a pivot non-positive is refused and leaves L untouched.
  const std::vector<double> before = l;
  std::vector<double> big{3.0, 0.0, 0.0};
  EXPECT_FALSE(cholesky_rank1_downdate(l, big, 3));
  EXPECT_EQ(l, before);
  // Floored pivots: a NaN or negative pivot becomes sqrt(1e-12).
  const std::vector<double> bad{-1.0, 0.0, 0.0, NAN};
  const std::vector<double> f = cholesky_floored(bad, 2);
  EXPECT_DOUBLE_EQ(f[0], std::sqrt(1e-12));
  EXPECT_DOUBLE_EQ(f[3], std::sqrt(1e-12));
}

TEST(GaussianTopic, StudentTMatchesFormulaAndRemovalRebuilds) {
  const Rows rows{{0.0, 1.0}, {2.0, -1.0}, {1.0, 0.5}};
  const NiwPrior prior = make_niw_prior(rows, 0.5, 0.0, 2.0);
  EXPECT_EQ(prior.nu0, 2.0);
  GaussianTopic t = fresh_topic(prior);
  GaussianScratch s(2);
  GaussianTokens tokens{{0, 1}, {0, 0}, {0, 0}};
  add_token_to_topic(t, rows[0], prior, s);
  add_token_to_topic(t, rows[1], prior, s);
  // The posterior scale by the conjugate formula.
  const double e = 2, n = 2, k0 = 0.5, kn = k0 + n, nun = prior.nu0 + n;
  const double xbar[2] = {1.0, 0.0};
  double psi[4] = {2.0 * e, 0.0, 0.0, 2.0 * e};
  for (int r = 0; r < 2; ++r)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) psi[a * 2 + b] += (rows[r][a] - xbar[a]) * (rows[r][b] - xbar[b]);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) psi[a * 2 + b] += k0 * n / kn * (xbar[a] - prior.mean[a]) * (xbar[b] - prior.mean[b]);
  const std::vector<double> scale = product(t.scale_cholesky, 2);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(scale[i], psi[i], 1e-12);
  // Student-t with c = nu_n - E + 1 dof and scale Psi (kn + 1) / (kn c).
  const std::vector<double> x{0.3, 0.2};
  const double c = nun - e + 1, f = (kn + 1) / (kn * c);
  const double det = (psi[0] * psi[3] - psi[1] * psi[2]) * f * f;
  const double dx[2] = {x[0] - t.mean[0], x[1] - t.mean[1]};
  const double inv[4] = {psi[3] / (det / (f * f)), -psi[1] / (det / (f * f)), -psi[2] / (det / (f * f)),
                         psi[0] / (det / (f * f))};
  const double q = (dx[0] * (inv[0] * dx[0] + inv[1] * dx[1]) + dx[1] * (inv[2] * dx[0] + inv[3] * dx[1])) / f;
  const double want = std::lgamma((c + e) / 2) - std::lgamma(c / 2) - e / 2 * std::log(c * M_PI) - 0.5 * std::log(det) -
                      (c + e) / 2 * std::log(1 + q / c);
  EXPECT_NEAR(student_t_log_density(t, x, prior, s), want, 1e-9);
  // Emptying the topic returns it to the prior.
  remove_token_from_topic(t, 0, rows[1], prior, tokens, 1, rows, s);
  tokens.topic[1] = 1;
  remove_token_from_topic(t, 0, rows[0], prior, tokens, 0, rows, s);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(t.scale_cholesky[i], prior.scale_cholesky[i], 1e-9);
  for (int i = 0; i < 2; ++i) EXPECT_NEAR(t.mean[i], prior.mean[i], 1e-12);
  EXPECT_EQ(t.count, 0u);
}

TEST(GaussianKmeans, SeparatesClustersAndRepairsEmptyOnes) {
  Rows rows;
  for (int i = 0; i < 6; ++i) rows.push_back({static_cast<double>(i % 2 ? 10 : 0) + 0.01 * i});
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  const auto c = kmeans_vocabulary_init(rows, 2, 1, rng);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(c[i], c[i % 2]);
  EXPECT_NE(c[0], c[1]);
  // Identical rows: every centre is the same point, so clusters 1 and 2 start empty and are
  // filled by the repair (the farthest member of a cluster with at least two).
  const Rows same(4, std::vector<double>{1.0});
  ChaCha8 rng2 = seed_rng_from_u64<ChaCha8>(1);
  const auto d = kmeans_vocabulary_init(same, 3, 1, rng2);
  std::vector<int> sizes(3, 0);
  for (auto z : d) ++sizes[z];
  for (int s : sizes) EXPECT_GE(s, 1);
}

// The fit's history counts the point of the start as 1, so sweep s is point s + 1; each sweep
// is polled before it runs and reported after it with the value of its point.
TEST(GaussianFit, HistoryCountsTheStartAndEverySweepReportsItsPoint) {
  GaussianFitRequest req;
  req.rows = {{0.0, 0.1}, {0.2, 0.0}, {5.0, 5.1}, {5.2, 4.9}};
  req.docs = {{0, 1, 0, 2}, {2, 3, 3}, {1, 3}};
  req.num_topics = 2;
  req.iters = 4;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  test_support::LlRecorder reports;
  const GaussianLdaFit f = fit_gaussian_lda(req, rng, reports);
  ASSERT_EQ(f.fit_history.size(), 5u);
  ASSERT_EQ(reports.reports.size(), 4u);
  EXPECT_EQ(reports.polls, 4u);
  for (std::size_t i = 0; i < f.fit_history.size(); ++i) {
    EXPECT_EQ(f.fit_history[i].first, i + 1);
    EXPECT_TRUE(std::isfinite(f.fit_history[i].second));
  }
  for (std::size_t s = 1; s <= 4; ++s) {
    EXPECT_EQ(reports.reports[s - 1].iteration, s);
    EXPECT_EQ(reports.reports[s - 1].total, 4u);
    EXPECT_EQ(reports.reports[s - 1].ll, f.fit_history[s].second) << s;
  }
  // A stop at the third poll ends the fit before its third sweep.
  ChaCha8 again = seed_rng_from_u64<ChaCha8>(7);
  test_support::PollCounter stop(3);
  EXPECT_THROW(fit_gaussian_lda(req, again, stop), test_support::StopRequest);
  EXPECT_EQ(stop.polls, 3u);
  req.iters = 0;
  ChaCha8 none = seed_rng_from_u64<ChaCha8>(7);
  test_support::LlRecorder quiet;
  EXPECT_EQ(fit_gaussian_lda(req, none, quiet).fit_history.size(), 1u);
  EXPECT_TRUE(quiet.reports.empty());
}

// The set-up of a transform (the densities of every token under every topic, the first
// draws) is stoppable too: a stop asked at once ends the call before any draw, however large
// the input.
TEST(GaussianTransform, AStopEndsTheSetUpBeforeAnyDraw) {
  const std::size_t k = 40, v = 50;
  Matrix density(k, v, -3.0);
  std::vector<std::vector<std::uint32_t>> docs(2000, std::vector<std::uint32_t>(20));
  for (std::size_t d = 0; d < docs.size(); ++d)
    for (std::size_t i = 0; i < 20; ++i) docs[d][i] = static_cast<std::uint32_t>((d + i) % v);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  test_support::PollCounter stop_at_once(1);
  EXPECT_THROW(gaussian_lda_transform(docs, density, 0.1, 5, rng, stop_at_once), test_support::StopRequest);
  ChaCha8 fresh = seed_rng_from_u64<ChaCha8>(3);
  EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}

namespace {

// A fitted record small enough to check by hand: 1 topic, 2 words, 1 document of 2 tokens, 1
// dimension.
GaussianLdaState small_fitted_record() {
  const auto matrix = [](std::size_t rows, std::size_t cols, std::vector<double> data) {
    Matrix m(rows, cols);
    m.data = std::move(data);
    return m;
  };
  GaussianLdaState s;
  s.settings.num_topics = 1;
  s.fitted = true;
  s.topic_names = {"topic_0"};
  s.corpus = corpus_of_ids({"alpha", "beta"}, {{0, 1}});
  GaussianLdaFit& f = s.fit;
  f.embedding_dim = 1;
  f.topic_word = matrix(1, 2, {0.25, 0.75});
  f.word_log_density = matrix(1, 2, {-1.5, -0.5});
  f.doc_topic = matrix(1, 1, {1.0});
  f.topic_means = matrix(1, 1, {0.375});
  f.topic_scale_cholesky = matrix(1, 1, {2.0});
  f.topic_counts = {2};
  f.effective_nu = 1.0;
  return s;
}

// `body` with the member whose encoding is `member` (the one held member so encoded) written
// absent, as a file that lacks it holds it.
std::vector<std::uint8_t> with_absent(std::vector<std::uint8_t> body, std::vector<std::uint8_t> member) {
  member.insert(member.begin(), 1);  // the present tag
  const auto at = std::search(body.begin(), body.end(), member.begin(), member.end());
  EXPECT_NE(at, body.end());
  if (at == body.end()) return body;
  EXPECT_EQ(std::search(at + 1, body.end(), member.begin(), member.end()), body.end()) << "the member is not one";
  *at = 0;
  body.erase(at + 1, at + static_cast<std::ptrdiff_t>(member.size()));
  return body;
}

}  // namespace

TEST(GaussianRecord, ReSavesAsReadAndRefusesAFitWithoutItsCorpusOrAPart) {
  using Rows = merova::test::OneMatrix<MatrixRows>;  // a matrix's bytes as the record keeps it
  GaussianLdaState good = small_fitted_record();
  const std::vector<std::uint8_t> body = encode_body(good);
  EXPECT_EQ(encode_body(decode_body<GaussianLdaState>(body)), body);
  ASSERT_TRUE(gaussian_fit_of(decode_body<GaussianLdaState>(body)));

  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {with_absent(body, encode_body(good.corpus)), "a fitted model holds no training corpus"},
      {with_absent(body, encode_body(Rows{good.fit.topic_word})), "a fitted model lacks part of its fit"},
      {with_absent(body, encode_body(Rows{good.fit.topic_means})), "a fitted model lacks part of its fit"},
  };
  for (const auto& [damaged, message] : cases) {
    try {
      decode_body<GaussianLdaState>(damaged);
      ADD_FAILURE() << message;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << message << ": " << e.what();
    }
  }
  // Without its fit the record reads back whatever it lacks.
  good.fitted = false;
  EXPECT_NO_THROW(decode_body<GaussianLdaState>(with_absent(encode_body(good), encode_body(good.corpus))));
}

}  // namespace gaussian_lda_test
