// The sentence ideal-point MAP-EM: the start without iterations, the stop test (also in the
// last permitted iteration), the same bits for every team, anchors flipping axis 0 with the
// displaced centroids kept, recovery of planted positions, the interrupt poll, and the model
// file's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "core/modelfile/archive.hpp"
#include "models/ideal_point/sentence_ideal.hpp"
#include "models/ideal_point/sentence_ideal_state.hpp"
#include "support/progress.hpp"

namespace ideal_point_sentence_ideal_test {

using namespace merova;

namespace {

// Observations around K centroids displaced along one axis by the author's planted position.
struct Planted {
  // One row per observation, with authors running in parallel to the rows; x has one entry per
  // author.
  Matrix e;
  std::vector<std::uint64_t> authors;
  std::vector<double> x;
};

// Draws centroids, directions and positions first, then the observations author by author. The
// centroids spread four times as wide as the directions and the noise is only 0.3, so the clusters
// and the shift within them can be told apart.
Planted planted(std::size_t A, std::size_t per_author, std::size_t K, std::size_t D, std::uint64_t seed) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  Matrix mu(K, D), v(K, D);
  for (double& c : mu.data) c = 4.0 * sample_normal(rng);
  for (double& c : v.data) c = sample_normal(rng);
  Planted p;
  p.e = Matrix(A * per_author, D);
  for (std::size_t a = 0; a < A; ++a) p.x.push_back(sample_normal(rng));
  for (std::size_t a = 0; a < A; ++a)
    for (std::size_t n = 0; n < per_author; ++n) {
      const std::size_t i = a * per_author + n, k = uniform_index_scaled(rng, K);
      // All of an author's observations share x[a], whatever their topic. With mu = 4, x = -1, v =
      // 0.5 and no noise the coordinate is 4 - 0.5 = 3.5.
      for (std::size_t d = 0; d < D; ++d) p.e(i, d) = mu(k, d) + p.x[a] * v(k, d) + 0.3 * sample_normal(rng);
      p.authors.push_back(a);
    }
  return p;
}

// The number of topics is fixed at 3, matching the K that the callers plant. No generator is
// passed, so repeated calls with the same arguments must start alike; several tests rely on this
// when they compare two fits.
SentenceIdealFit fit(const Planted& p, std::size_t A, std::uint64_t iters, double tol = 0.0, int threads = 1,
                     std::vector<std::pair<std::uint64_t, double>> anchors = {}) {
  SentenceIdealOptions o;
  o.num_topics = 3;
  o.iters = iters;
  o.convergence_tol = tol;
  o.num_threads = threads;
  o.anchors = std::move(anchors);
  NoProgress none;
  return fit_sentence_ideal(p.e, p.authors, A, o, none);
}

// Pearson correlation. The length of a governs both loops, so b must have at least as many
// entries; with one position dimension the positions' data hold one value per author.
double correlation(const std::vector<double>& a, std::span<const double> b) {
  double ma = 0, mb = 0, sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
  return sab / std::sqrt(saa * sbb);
}

}  // namespace

TEST(SentenceIdeal, NoIterationsReturnTheStandardisedStart) {
  const Planted p = planted(20, 4, 3, 6, 1);
  const SentenceIdealFit f = fit(p, 20, 0);
  EXPECT_TRUE(f.fit_history.empty());
  EXPECT_EQ(f.iters_run, 0u);
  EXPECT_FALSE(f.converged);
  for (double v : f.doc_topic.data) EXPECT_EQ(v, 0.0);
  // No E-step has run, so the responsibilities are still 0 and the weights are the uniform start.
  // Exact equality works because 1.0 / 3.0 is the same division on both sides.
  for (double w : f.mixture_weights) EXPECT_EQ(w, 1.0 / 3.0);
  double mean = 0, squares = 0;
  for (double v : f.author_positions.data) mean += v, squares += v * v;
  EXPECT_NEAR(mean, 0.0, 1e-12);
  EXPECT_NEAR(squares / 20.0, 1.0, 1e-12);
  ASSERT_EQ(f.position_scale.size(), 1u);
  EXPECT_GT(f.position_scale[0], 0.0);
  EXPECT_TRUE(std::isfinite(f.log_likelihood));
}

TEST(SentenceIdeal, StopTestRunsInTheLastPermittedIteration) {
  const Planted p = planted(20, 4, 3, 6, 2);
  const SentenceIdealFit free = fit(p, 20, 200, 1e-3);
  ASSERT_TRUE(free.converged);
  // Ensures that the run with one iteration fewer, further down, still has at least one iteration.
  ASSERT_GT(free.iters_run, 1u);
  EXPECT_EQ(free.fit_history.size(), free.iters_run);
  // The limit now equals the iteration in which the free run settled. If the loop left on its
  // limit before testing, this fit would report converged as false although its bound had settled.
  const SentenceIdealFit capped = fit(p, 20, free.iters_run, 1e-3);
  EXPECT_TRUE(capped.converged);
  EXPECT_EQ(capped.iters_run, free.iters_run);
  const SentenceIdealFit short_of_it = fit(p, 20, free.iters_run - 1, 1e-3);
  EXPECT_FALSE(short_of_it.converged);
  const SentenceIdealFit zero = fit(p, 20, 7, 0.0);
  EXPECT_FALSE(zero.converged);
  EXPECT_EQ(zero.iters_run, 7u);
  // The objective does not fall (apart from the inner ridge).
  for (std::size_t t = 1; t < zero.fit_history.size(); ++t)
    EXPECT_GE(zero.fit_history[t], zero.fit_history[t - 1] - 1e-6 * std::abs(zero.fit_history[t - 1]));
}

TEST(SentenceIdeal, SameBitsOnEveryTeam) {
  // 3000 observations in 8 dimensions; with too little work the fit might not use a team, and the
  // comparison would prove nothing about threads.
  const Planted p = planted(1500, 2, 3, 8, 3);  // enough work for a team
  const SentenceIdealFit one = fit(p, 1500, 5, 0.0, 1), four = fit(p, 1500, 5, 0.0, 4);
  EXPECT_EQ(one.topic_centroids.data, four.topic_centroids.data);
  EXPECT_EQ(one.loadings.data, four.loadings.data);
  EXPECT_EQ(one.author_positions.data, four.author_positions.data);
  EXPECT_EQ(one.doc_topic.data, four.doc_topic.data);
  EXPECT_EQ(one.fit_history, four.fit_history);
  EXPECT_EQ(one.log_likelihood, four.log_likelihood);
}

TEST(SentenceIdeal, AnchorsFlipAxisZeroAndKeepTheCentroids) {
  const Planted p = planted(20, 4, 3, 6, 4);
  const SentenceIdealFit plain = fit(p, 20, 5);
  const double x0 = plain.author_positions(0, 0);
  // The weight takes the sign opposite to author 0's position, which makes the sum negative: x0 =
  // 0.8 gives -0.8 and a flip. Author 99 does not exist among the 20 and must be ignored.
  const SentenceIdealFit flipped = fit(p, 20, 5, 0.0, 1, {{0, x0 > 0 ? -1.0 : 1.0}, {99, 5.0}});
  // A flip changes signs without any rounding, so the values must be exact negatives. Positions
  // and loadings turn together and their products stay, which is why centroids, responsibilities
  // and likelihood are expected unchanged.
  for (std::size_t a = 0; a < 20; ++a) EXPECT_EQ(flipped.author_positions(a, 0), -plain.author_positions(a, 0));
  for (std::size_t i = 0; i < plain.loadings.data.size(); ++i)
    EXPECT_EQ(flipped.loadings.data[i], -plain.loadings.data[i]);
  EXPECT_EQ(flipped.topic_centroids.data, plain.topic_centroids.data);
  EXPECT_EQ(flipped.doc_topic.data, plain.doc_topic.data);
  EXPECT_EQ(flipped.log_likelihood, plain.log_likelihood);
  const SentenceIdealFit kept = fit(p, 20, 5, 0.0, 1, {{0, x0 > 0 ? 1.0 : -1.0}});
  EXPECT_EQ(kept.author_positions.data, plain.author_positions.data);
}

TEST(SentenceIdeal, RecoversPlantedPositions) {
  const Planted p = planted(60, 10, 3, 8, 5);
  const SentenceIdealFit f = fit(p, 60, 60, 1e-8);
  // The absolute value is needed because without anchors the axis may come out in either
  // direction.
  EXPECT_GT(std::abs(correlation(p.x, f.author_positions.data)), 0.95);
}

TEST(SentenceIdeal, InterruptStopsTheFit) {
  const Planted p = planted(20, 4, 3, 6, 6);
  SentenceIdealOptions o;
  o.num_topics = 3;
  o.iters = 10;
  test_support::PollCounter stop(3);
  EXPECT_THROW(fit_sentence_ideal(p.e, p.authors, 20, o, stop), test_support::StopRequest);
  // The third poll raises the request, and the count shows that the fit polled no further after
  // it.
  EXPECT_EQ(stop.polls, 3u);
}

TEST(SentenceIdealState, LoadRefusesRecordsThatDisagreeWithTheirSizes) {
  const Planted p = planted(6, 3, 3, 4, 7);
  SentenceIdealFit f = fit(p, 6, 3);
  std::vector<std::string> names;
  for (int a = 0; a < 6; ++a) names.push_back("a" + std::to_string(a));
  const SentenceIdealSettings settings{3, 1, 1e-4, 1.0, 13};
  // The undamaged record has to load before the cases mean anything. Its sizes reappear in the
  // messages: 6 authors with 3 observations each make 18 rows, with 3 topics and 4 embedding
  // dimensions.
  const SentenceIdealState good{f, settings, true, {"t0", "t1", "t2"}, names, true, {}};
  auto detail = [](const SentenceIdealState& s) -> std::string {
    try {
      (void)decode_body<SentenceIdealState>(encode_body(s));
    } catch (const DecodeError& e) {
      return e.detail();
    }
    return "<no error>";
  };
  EXPECT_EQ(detail(good), "<no error>");
  struct Case {
    void (*damage)(SentenceIdealState&);
    const char* detail;
  };
  // Not every message names the damaged field. The number of observations is taken from
  // observation_authors, so dropping one author entry is reported as doc_topic having 18 rows
  // where 17 are expected.
  const std::vector<Case> cases = {
      {[](SentenceIdealState& s) { s.settings.x_prior_variance = 0.0; }, "settings: x_prior_variance must be > 0"},
      {[](SentenceIdealState& s) { s.topic_names.pop_back(); }, "topic_names has 2 entries, expected 3"},
      {[](SentenceIdealState& s) { s.observation_authors[2] = 6; },
       "observation author 6 is out of range (must be below 6)"},
      {[](SentenceIdealState& s) { s.observation_authors.pop_back(); }, "doc_topic is 18 x 3, expected 17 x 3"},
      {[](SentenceIdealState& s) { s.loadings.cols = 2; s.loadings.data.resize(6); },
       "loadings is 3 x 1 x 2, expected 3 x 1 x 4"},
      {[](SentenceIdealState& s) { s.held.set(s.author_positions, false); }, "a fitted state has no author_positions"},
      {[](SentenceIdealState& s) { s.position_scale.push_back(1.0); }, "position_scale has 2 entries, expected 1"},
      {[](SentenceIdealState& s) { s.embedding_dim = 5; }, "embedding_dim is 5, but the record holds 4"},
      {[](SentenceIdealState& s) { s.fit_history.pop_back(); }, "fit_history has 2 entries for 3 iterations"},
  };
  for (const Case& c : cases) {
    SentenceIdealState bad = good;
    c.damage(bad);
    EXPECT_EQ(detail(bad), c.detail);
  }
  // Without a fit only the settings are checked; a fit comes back whole.
  SentenceIdealState unfitted;
  unfitted.settings = settings;
  // Fixes the size of a body without a fit, so a field added to or dropped from the layout is
  // noticed here.
  EXPECT_EQ(encode_body(unfitted).size(), 71u);
  const SentenceIdealState back = sentence_ideal_fit_of(decode_body<SentenceIdealState>(encode_body(good)));
  ASSERT_TRUE(back.with_fit);
  EXPECT_EQ(back.loadings.data, f.loadings.data);
  EXPECT_EQ(back.doc_topic.data, f.doc_topic.data);
  EXPECT_EQ(back.position_scale, f.position_scale);
}

}  // namespace ideal_point_sentence_ideal_test
