// The UMAP layout: option checks, the curve fit, epoch defaults, the degenerate outcomes, the
// initial layout (spectral, random fallback, scaling, jitter), interrupts, bit-identity for
// any team size, and recovery of planted clusters through HDBSCAN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/reduce/hdbscan.hpp"
#include "models/reduce/pca.hpp"
#include "models/reduce/umap.hpp"
#include "reduce/reduce_fixtures.hpp"
#include "support/errors.hpp"

namespace reduce_umap_test {

using namespace merova;
using namespace merova::test_support;

namespace {

Matrix embed(const Rows& rows, std::uint64_t k, UmapOptions o, int threads = 1) {
  NoProgress progress;
  return umap_embed(rows, k, o, progress, threads);
}

// Leaves all other options at their defaults, so two runs that use it differ only in the epoch
// count, the seed or what the test then sets.
UmapOptions with_epochs(std::uint64_t epochs, std::uint64_t seed = 13) {
  UmapOptions o;
  o.n_epochs = epochs;
  o.seed = seed;
  return o;
}

// The optimisation as one loop over epochs, edges and draws, moving the points at once.
void reference_layout(Matrix& layout, const std::vector<FuzzyEdge>& edges, UmapCurve curve, std::uint64_t n_epochs,
                      std::uint64_t rate, double gamma, std::uint64_t seed) {
  const std::size_t n = layout.rows, k = layout.cols, ne = edges.size();
  const double epochs = double(n_epochs);
  // Weights count relative to the heaviest edge, which therefore gets a period of exactly one
  // epoch; lighter edges wait longer.
  double max_w = 0.0;
  for (const auto& e : edges) max_w = std::max(max_w, e.weight);
  std::vector<double> eps(ne), next(ne), eps_neg(ne), next_neg(ne);
  for (std::size_t t = 0; t < ne; ++t) {
    // The period works out as max_w / weight. An edge of half the largest weight over 40 epochs
    // has s = 20 and eps = 2, so it is due at epochs 2, 4 and so on up to 38. A zero weight gives
    // -1, which the check in the epoch loop skips for good.
    const double s = edges[t].weight / max_w * epochs;
    eps[t] = s > 0.0 ? epochs / s : -1.0;
    next[t] = eps[t];
    // Negative draws have their own, shorter period: eps = 2 with a rate of 5 gives one draw per
    // 0.4 epochs.
    eps_neg[t] = eps[t] / double(rate);
    next_neg[t] = eps_neg[t];
  }
  // Each head has a random stream of its own, so its draws depend only on the order of its own
  // edges. Moves of other heads in between cannot shift them, which is what lets the tested code
  // reorder heads and still match.
  std::vector<std::uint64_t> state(n);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint64_t z = seed ^ (std::uint64_t(v) * 0x9E3779B97F4A7C15ull);
    state[v] = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  }
  // For positive a and b, c_att is negative and pulls the two ends of an edge together, while
  // c_rep is positive and pushes the head away from a drawn point.
  const double a = curve.a, b = curve.b, c_att = -2.0 * a * b, c_rep = 2.0 * gamma * b;
  double* y = layout.data.data();
  for (std::uint64_t epoch = 0; epoch < n_epochs; ++epoch) {
    // The step size falls linearly from 1 at epoch 0 to 1 / epochs at the last one.
    const double now = double(epoch), alpha = 1.0 - now / epochs;
    for (std::size_t t = 0; t < ne; ++t) {
      // The first due time is eps, which is at least 1, so epoch 0 moves nothing. Writing the test
      // as a negated "greater than" also skips an edge whose eps is NaN.
      if (!(eps[t] > 0.0 && next[t] <= now)) continue;
      double* yi = y + edges[t].head * k;
      double* yj = y + edges[t].tail * k;
      double d2 = 0.0;
      for (std::size_t c = 0; c < k; ++c) d2 += (yi[c] - yj[c]) * (yi[c] - yj[c]);
      double g = 0.0;
      // Coincident ends give no direction and would divide zero by zero, so they keep g = 0.
      if (d2 > 0.0) {
        const double p = std::pow(d2, b);
        // When d2^b overflows, the plain formula would be infinity over infinity, a NaN. The other
        // branch is its limit for large p, where the 1 in the divisor no longer counts.
        g = std::isinf(p) ? c_att / (a * d2) : c_att * p / d2 / (a * p + 1.0);
      }
      for (std::size_t c = 0; c < k; ++c) {
        // The clamp comes before the scaling by alpha, so no coordinate moves more than 4 * alpha
        // in one step. Both ends take the same delta, computed before either changes.
        const double delta = std::clamp((yi[c] - yj[c]) * g, -4.0, 4.0) * alpha;
        yi[c] += delta;
        yj[c] -= delta;
      }
      // Advancing by the period instead of setting the time to now keeps fractional periods from
      // drifting.
      next[t] += eps[t];
      const double q = (now - next_neg[t]) / eps_neg[t];
      // The number of whole draw periods since the last one used. With eps = 2 and eps_neg = 0.4,
      // epoch 2 gives (2 - 0.4) / 0.4 = 4 draws and epoch 4 gives 5. The test on q keeps a
      // negative value from being converted to an unsigned integer, which is undefined.
      const std::uint64_t m = q > 0.0 ? std::uint64_t(q) : 0;
      std::uint64_t s = state[edges[t].head];
      for (std::uint64_t r = 0; r < m; ++r) {
        s += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const std::size_t other = z % n;
        // A draw of the head itself is dropped, not repeated. It has already advanced the stream
        // and still counts towards m, so the tested code must use up the same number.
        if (other == edges[t].head) continue;
        const double* yq = y + other * k;
        double dq = 0.0;
        for (std::size_t c = 0; c < k; ++c) dq += (yi[c] - yq[c]) * (yi[c] - yq[c]);
        // Skips coincident points, which give no direction, and NaN distances.
        if (!(dq > 0.0)) continue;
        const double gr = c_rep / ((a * std::pow(dq, b) + 1.0) * (dq + 0.001));
        // If the power overflows, gr becomes 0 and the step is skipped.
        if (!(gr > 0.0)) continue;
        // Only the head moves here; the drawn point stays put. The next draw measures from the
        // head's new position, so the order of draws affects the bits.
        for (std::size_t c = 0; c < k; ++c) yi[c] += std::clamp((yi[c] - yq[c]) * gr, -4.0, 4.0) * alpha;
      }
      state[edges[t].head] = s;
      // Only the whole draws are paid for; the fraction left in q carries over to the edge's next
      // turn.
      next_neg[t] += double(m) * eps_neg[t];
    }
  }
}

}  // namespace

// The optimisation runs the moves of heads whose points do not clash side by side; the layout
// must be that of the plain loop, bit for bit: heads of clustered points (neighbours in row
// order clash often), tiny sets (every draw clashes), widths with and without a fixed kernel,
// and heads whose draws are too many to list (run as they are drawn) among listed ones.
TEST(UmapOptimizeLayout, SideBySideHeadsGiveThePlainLoopsBits) {
  const Planted clustered = planted_clusters(6, 80, 10, 4.0, 31);
  // The same points under other row numbers give the heads another order and other clashes. The
  // swap needs more than 400 rows, and there are 480.
  Rows shuffled = clustered.rows;
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[3], shuffled[400]);
  const Planted tiny = planted_clusters(2, 4, 3, 3.0, 32);
  struct Case {
    const char* name;
    const Rows* rows;
    std::uint64_t n_neighbors, k, epochs, rate;
  };
  // In the last case the heaviest edge draws about 1899 samples at epoch 1 and 1900 at epoch 2. An
  // edge below half the largest weight has a period above 2 and is not due in those three epochs.
  const Case cases[] = {
      {"clustered, 2-d", &clustered.rows, 15, 2, 40, 5},
      {"clustered, 3-d", &clustered.rows, 10, 3, 25, 5},
      {"clustered, 4-d", &clustered.rows, 15, 4, 25, 7},
      {"shuffled, 5-d", &shuffled, 15, 5, 25, 5},
      {"tiny", &tiny.rows, 3, 2, 60, 5},
      {"draws too many to list", &clustered.rows, 15, 2, 3, 1900},
  };
  const UmapCurve curve = fit_umap_curve(0.0, 1.0);
  NoProgress progress;
  for (const auto& c : cases) {
    const auto edges = build_fuzzy_graph(*c.rows, c.n_neighbors, "cosine", c.epochs, progress, 2);
    const Matrix start = umap_initial_layout(edges, c.rows->size(), c.k, 13, progress, 2);
    Matrix want = start, got = start;
    reference_layout(want, edges, curve, c.epochs, c.rate, 1.0, 13);
    umap_optimize_layout(got, edges, curve, c.epochs, c.rate, 1.0, 13, progress);
    EXPECT_EQ(got.data, want.data) << c.name;
    // Guards against an empty match, in which both loops leave the start untouched.
    EXPECT_NE(got.data, start.data) << c.name;
  }
}

TEST(CheckUmapOptions, MessagesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double min_dist, spread;
    std::uint64_t rate;
    double repulsion;
    const char* metric;
    const char* message;
  };
  // The second row breaks both min_dist and the rate, and the min_dist message must win. Negative
  // zero is refused as a spread, since it is not positive, and keeps its sign in the message.
  // Metric names are case-sensitive, and quotes and newlines in them are escaped.
  const Case cases[] = {
      {-1.0, 1, 5, 1, "cosine", "min_dist must be a non-negative finite number, got -1"},
      {-1.0, 1, 0, 1, "cosine", "min_dist must be a non-negative finite number, got -1"},
      {nan, 1, 5, 1, "cosine", "min_dist must be a non-negative finite number, got NaN"},
      {0, 0.0, 5, 1, "cosine", "spread must be a positive finite number, got 0"},
      {0, -0.0, 5, 1, "cosine", "spread must be a positive finite number, got -0"},
      {0, inf, 5, 1, "cosine", "spread must be a positive finite number, got inf"},
      {0, 1, 5, 0.0, "cosine", "repulsion_strength must be a positive finite number, got 0"},
      {0, 1, 0, 1, "cosine", "negative_sample_rate must be >= 1"},
      {0, 1, 5, 1, "Cosine", "unknown metric \"Cosine\"; expected 'cosine' or 'euclidean'"},
      {0, 1, 5, 1, "a\"b\n", "unknown metric \"a\\\"b\\n\"; expected 'cosine' or 'euclidean'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_error_of([&] { check_umap_options(c.min_dist, c.spread, 0, c.rate, c.repulsion, c.metric); }),
              c.message);
  // Negative zero passes as min_dist because it compares equal to zero, and 1 is the smallest rate
  // allowed.
  const auto ok = check_umap_options(-0.0, 0.5, 0, 1, 2.0, "euclidean");
  EXPECT_EQ(ok.metric, "euclidean");
  EXPECT_EQ(ok.spread, 0.5);
  EXPECT_EQ(ok.repulsion_strength, 2.0);
}

TEST(UmapCurveFit, KnownParameters) {
  const UmapCurve c0 = fit_umap_curve(0.0, 1.0);
  EXPECT_NEAR(c0.a, 1.933, 1e-3);
  EXPECT_NEAR(c0.b, 0.790, 1e-3);
  const UmapCurve c1 = fit_umap_curve(0.1, 1.0);
  EXPECT_NEAR(c1.a, 1.577, 1e-3);
  EXPECT_NEAR(c1.b, 0.895, 1e-3);
}

TEST(UmapCurveFit, WideSpreadsStayFiniteAndSoDoTheirLayouts) {
  // The Gauss-Newton steps of these settings reach a b at which x^(2b) and (d2)^b overflow.
  const struct {
    double min_dist, spread;
  } cases[] = {{0.0, 7.0}, {0.0, 10.0}, {0.1, 20.0}, {1.0, 3.0}, {0.5, 5.0}, {0.0, 1000.0}, {2.0, 100.0}};
  const Planted p = planted_clusters(2, 20, 5, 4.0, 3);
  for (const auto& c : cases) {
    // A finite curve alone is not enough, since a large b can still overflow the power of a
    // distance during the layout. That is why each setting also runs 50 epochs.
    const UmapCurve curve = fit_umap_curve(c.min_dist, c.spread);
    EXPECT_TRUE(std::isfinite(curve.a) && std::isfinite(curve.b)) << c.min_dist << " " << c.spread;
    UmapOptions o = with_epochs(50);
    o.min_dist = c.min_dist;
    o.spread = c.spread;
    const Matrix y = embed(p.rows, 2, o);
    for (double v : y.data) ASSERT_TRUE(std::isfinite(v)) << c.min_dist << " " << c.spread;
  }
}

TEST(UmapEmbed, EpochDefaultsAndDegenerateSizes) {
  // The default switches just above 10000 rows, and an explicit count wins whatever the size.
  EXPECT_EQ(umap_epoch_count(0, 10000), 500u);
  EXPECT_EQ(umap_epoch_count(0, 10001), 200u);
  EXPECT_EQ(umap_epoch_count(7, 10001), 7u);

  EXPECT_EQ(embed({}, 2, UmapOptions{}).rows, 0u);
  // Three rows into two components is the largest size that still meets n <= n_components + 1, so
  // the result is all zeros.
  const Rows three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}};
  const Matrix z = embed(three, 2, UmapOptions{});
  EXPECT_EQ(z.rows, 3u);
  EXPECT_EQ(z.cols, 2u);
  for (double x : z.data) EXPECT_EQ(x, 0.0);
  // n <= n_components + 1 at the top of the range must not wrap: the zero rows are planned
  // against memory instead.
  NoProgress progress;
  // With the largest 64-bit value, n_components + 1 would wrap to 0 and three rows would no longer
  // count as degenerate.
  const std::string msg = error_message_of(ErrorKind::MemoryError, [&] {
    umap_embed(three, std::numeric_limits<std::uint64_t>::max(), UmapOptions{}, progress);
  });
  EXPECT_NE(msg.find("n_components"), std::string::npos) << msg;
}

TEST(UmapEmbed, OneEpochGivesTheJitteredStart) {
  const Planted p = planted_clusters(3, 20, 8, 6.0, 1);
  // Epoch 0 is the only one, and no edge is due before epoch 1, so the optimisation must return
  // its input unchanged.
  const UmapOptions o = with_epochs(1);
  const Matrix got = embed(p.rows, 2, o);
  NoProgress progress;
  const auto edges = build_fuzzy_graph(p.rows, o.n_neighbors, o.metric, 1, progress);
  const Matrix start = umap_initial_layout(edges, p.rows.size(), 2, o.seed, progress);
  EXPECT_EQ(got.data, start.data);
  // Scaling gives 0 to 10, and the jitter adds from -0.001 up to just below 0.001.
  for (double x : got.data) {
    EXPECT_GE(x, -0.001);
    EXPECT_LT(x, 10.001);
  }
}

TEST(UmapInitialLayout, RandomFallbackScalingAndConstantColumns) {
  // 3 of 5 points isolated: the random layout, then scaled to [0, 10] and jittered.
  const std::vector<FuzzyEdge> edges = {{0, 1, 1.0}, {1, 0, 1.0}};
  NoProgress progress;
  const Matrix y = umap_initial_layout(edges, 5, 2, 4, progress);
  // The random coordinates and the jitter come from two streams derived from the same seed. This
  // copy must consume each in storage order to match bit for bit.
  ChaCha8 r = seed_rng_from_u64<ChaCha8>(4 ^ 0x9E3779B97F4A7C15ull);
  ChaCha8 j = seed_rng_from_u64<ChaCha8>(4 ^ 0xA5A55A5A12345678ull);
  Matrix raw(5, 2);
  for (double& x : raw.data) x = 20.0 * uniform01_52(r) - 10.0;
  for (std::size_t c = 0; c < 2; ++c) {
    double lo = 1e300, hi = -1e300;
    for (std::size_t i = 0; i < 5; ++i) lo = std::min(lo, raw(i, c)), hi = std::max(hi, raw(i, c));
    // Multiplying by 10 before dividing matters: another order could round differently and fail
    // the exact comparison.
    for (std::size_t i = 0; i < 5; ++i) raw(i, c) = (raw(i, c) - lo) * 10.0 / (hi - lo);
  }
  for (double& x : raw.data) x += 0.002 * uniform01_52(j) - 0.001;
  EXPECT_EQ(y.data, raw.data);
  // One point: every column is constant and becomes 5, plus jitter.
  const Matrix one = umap_initial_layout({}, 1, 3, 4, progress);
  for (double x : one.data) EXPECT_NEAR(x, 5.0, 0.001);
}

TEST(UmapEmbed, SameBitsForAnyTeamSizeAndSeedMatters) {
  const Planted p = planted_clusters(4, 60, 12, 5.0, 2);
  const UmapOptions o = with_epochs(60);
  const Matrix one = embed(p.rows, 3, o, 1);
  EXPECT_EQ(embed(p.rows, 3, o, 2).data, one.data);
  EXPECT_EQ(embed(p.rows, 3, o, 3).data, one.data);
  EXPECT_EQ(embed(p.rows, 3, o, 8).data, one.data);
  // A second run with the same team would reveal state carried over between calls.
  EXPECT_EQ(embed(p.rows, 3, o, 1).data, one.data);
  // Without this, a layout that ignored the seed would pass every check above.
  EXPECT_NE(embed(p.rows, 3, with_epochs(60, 14), 1).data, one.data);
  UmapOptions e = o;
  e.metric = "euclidean";
  EXPECT_EQ(embed(p.rows, 3, e, 8).data, embed(p.rows, 3, e, 1).data);
}

TEST(UmapEmbed, PollsEveryEpochAndStopsAHugeNegativeSampleRate) {
  const Planted p = planted_clusters(2, 30, 6, 5.0, 3);
  CountingProgress count;
  umap_embed(p.rows, 2, with_epochs(40), count, 1);
  EXPECT_GE(count.polls, 40u);
  // A huge negative_sample_rate makes one edge draw an unbounded number of samples; the
  // polls inside the draws still let a stop request end the call.
  UmapOptions huge = with_epochs(3);
  // At this rate the heaviest edge alone would draw about 2^62 samples at epoch 1, so a poll made
  // only once per epoch would come far too late.
  huge.negative_sample_rate = std::uint64_t{1} << 62;
  CountingProgress stop(200);
  EXPECT_THROW(umap_embed(p.rows, 2, huge, stop, 1), Stopped);
}

TEST(UmapEmbed, PlantedClustersSurviveReductionAndHdbscan) {
  const Planted p = planted_clusters(10, 60, 48, 4.0, 5);
  UmapOptions o;
  o.seed = 13;
  const Matrix y = embed(p.rows, 5, o, 4);
  NoProgress progress;
  const auto labels = hdbscan_labels(y, 15, 15, progress, 4);
  // The adjusted Rand index ignores how clusters are numbered and is 1 for a perfect match; 0.95
  // leaves room for a few stray points.
  EXPECT_GE(adjusted_rand_index(labels, p.truth), 0.95);
}

TEST(UmapEmbed, NonFiniteRowsDoNotBreakTheReducers) {
  // project() does not test finiteness: the reducers must still return their shapes.
  Planted p = planted_clusters(2, 20, 4, 5.0, 8);
  // The two bad values sit in different rows, and only the shape of the results is checked, not
  // their values.
  p.rows[3][1] = std::numeric_limits<double>::quiet_NaN();
  p.rows[7][0] = std::numeric_limits<double>::infinity();
  for (const char* metric : {"cosine", "euclidean"}) {
    UmapOptions o = with_epochs(20);
    o.metric = metric;
    const Matrix y = embed(p.rows, 2, o);
    EXPECT_EQ(y.rows, 40u);
    EXPECT_EQ(y.cols, 2u);
  }
  NoProgress progress;
  EXPECT_EQ(pca_reduce(p.rows, 2, 1, progress).rows, 40u);
}

}  // namespace reduce_umap_test
