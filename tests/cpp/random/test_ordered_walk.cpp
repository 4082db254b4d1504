// OrderedWalk against the plain walk it stands for: random weight tables of every shape and
// scale, totals near the ends of the double range, inf and NaN, and draws that land exactly on
// a boundary (where the plain walk's rounding decides).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/random/ordered_walk.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace merova::random_ordered_walk_test {
namespace {

struct Plain {
  double total = 0.0;
  std::size_t pick(const std::vector<double>& w, double u) const {
    double t = total * u;
    for (std::size_t i = 0; i < w.size(); ++i) {
      t -= w[i];
      if (t <= 0.0) return i;
    }
    return w.size() - 1;
  }
};

Plain plain(const std::vector<double>& w) {
  Plain p;
  for (double x : w) p.total += x;
  return p;
}

// Checks every answer of the walk over `w` for the draws `us`.
void expect_same(OrderedWalk& walk, const std::vector<double>& w, const std::vector<double>& us) {
  const Plain p = plain(w);
  walk.load(w.data(), w.size());
  ASSERT_EQ(walk.total_positive(), p.total > 0.0);
  ASSERT_EQ(walk.total_finite_positive(), std::isfinite(p.total) && p.total > 0.0);
  if (!(p.total > 0.0)) return;
  for (double u : us) ASSERT_EQ(walk.pick(u), p.pick(w, u)) << "n=" << w.size() << " u=" << u;
}

TEST(OrderedWalk, PicksWhatThePlainWalkPicks) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(12);
  OrderedWalk walk(4);  // grows as needed
  const double scales[] = {1.0, 1e-300, 1e-310, 1e290, 0x1p999};
  for (int trial = 0; trial < 20000; ++trial) {
    const std::size_t n = 1 + uniform_below(rng, trial % 10 == 0 ? 700 : 70);
    const double scale = scales[trial % 5];
    std::vector<double> w(n);
    for (double& x : w) {
      const double u = uniform01(rng);
      switch (trial % 4) {
        case 0: x = u * scale; break;
        case 1: x = u * u * u * u * scale; break;                  // heavy spread
        case 2: x = uniform01(rng) < 0.8 ? 0.0 : u * scale; break;  // mostly zeros
        default: x = (uniform_below(rng, 3) + 1) * 0.25 * scale;   // few distinct values: ties
      }
    }
    std::vector<double> us = {0.0, 1.0 - 0x1p-53, 0.5};
    for (int k = 0; k < 8; ++k) us.push_back(uniform01(rng));
    // Draws whose t lands on a running total of the plain walk: the rounding there decides.
    const Plain p = plain(w);
    if (p.total > 0.0) {
      double run = 0.0;
      for (std::size_t i = 0; i < n; i += 1 + n / 8) {
        run += w[i];
        const double u = run / p.total;
        if (u < 1.0) us.insert(us.end(), {u, std::nextafter(u, 0.0), std::nextafter(u, 1.0)});
      }
    }
    expect_same(walk, w, us);
  }
}

TEST(OrderedWalk, EdgesOfTheDoubleRange) {
  OrderedWalk walk(8);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double max = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<std::vector<double>> tables = {
      {0.0},           {0.0, 0.0, 0.0}, {tiny},          {tiny, 0.0, tiny}, {0.0, tiny, tiny, tiny},
      {max, max},      {max, 0.0},      {0x1p1001, 1.0}, {inf, 1.0},        {1.0, inf, 2.0},
      {nan, 1.0},      {1.0, 2.0, nan}, {inf, nan},      {5.0},             {0.0, 0.0, 3.0, 0.0},
  };
  const std::vector<double> us = {0.0, 0x1p-53, 0.25, 0.5, 0.75, 1.0 - 0x1p-53};
  for (const auto& w : tables) expect_same(walk, w, us);
}

}  // namespace
}  // namespace merova::random_ordered_walk_test
