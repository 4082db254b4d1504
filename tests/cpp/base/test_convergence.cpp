// The relative-change stop test: its threshold, the previous value's scale, NaN and the
// disabled tolerance; and the trace form on the last two points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/convergence.hpp"
#include "core/base/progress.hpp"

namespace base_convergence_test {

using namespace merova;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  double value, previous, tolerance;
  bool converged;
};

}  // namespace

TEST(RelativeChange, TableOfCases) {
  const Case cases[] = {
      {-100.5, -100.0, 0.01, true},     // 0.005 relative
      {-102.0, -100.0, 0.01, false},    // 0.02 relative
      {1e-12, 0.0, 1.0, false},         // exactly the tolerance: strict
      {-99.0, -100.0, 0.011, true},     // an increase counts by its size
      {-100.0, -100.0, 0.0, false},     // tolerance 0 never stops, even without change
      {-100.0, -100.0, -1.0, false},    // nor a negative one
      {-100.0, -100.0, kNaN, false},    // nor NaN
      {kNaN, -100.0, 0.5, false},       // a NaN value never converges
      {-100.0, kNaN, 0.5, false},       // nor a NaN previous value
      {1e-13, 0.0, 0.5, true},          // previous 0: divided by 1e-12
      {1e-12, 0.0, 0.5, false},
      {kInf, kInf, 0.5, false},         // inf - inf is NaN
      {-100.0, -100.0, kInf, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relative_change_below(c.value, c.previous, c.tolerance), c.converged)
        << c.value << " after " << c.previous << " at " << c.tolerance;
}

TEST(RelativeChange, TraceFormReadsTheLastTwoPoints) {
  EXPECT_FALSE(trace_converged(std::vector<double>{}, 0.5));
  EXPECT_FALSE(trace_converged(std::vector<double>{-1.0}, 0.5));
  EXPECT_TRUE(trace_converged(std::vector<double>{-5.0, -1.0, -1.0001}, 0.01));
  EXPECT_FALSE(trace_converged(std::vector<double>{-1.0, -1.0001, -5.0}, 0.01));
  const std::vector<std::pair<int, double>> points{{10, -50.0}, {20, -50.01}};
  EXPECT_TRUE(trace_converged(points, 0.001, [](const auto& p) { return p.second; }));
  EXPECT_FALSE(trace_converged(points, 0.0001, [](const auto& p) { return p.second; }));
}

TEST(RelativeChange, RecordBoundReportsEachWay) {
  struct Log final : Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    void report(std::uint64_t i, std::uint64_t t, std::initializer_list<Metric>) override { calls.emplace_back(i, t); }
  };
  for (const ConvergedReport way : {ConvergedReport::Twice, ConvergedReport::Once}) {
    Log log;
    std::vector<double> history;
    EXPECT_FALSE(record_bound(history, -10.0, 1, 9, 0.01, log, way));
    EXPECT_FALSE(record_bound(history, -5.0, 2, 9, 0.01, log, way));
    EXPECT_TRUE(record_bound(history, -5.001, 3, 9, 0.01, log, way));
    EXPECT_EQ(history, (std::vector<double>{-10.0, -5.0, -5.001}));
    using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const Calls twice{{1, 9}, {2, 9}, {3, 9}, {3, 3}}, once{{1, 9}, {2, 9}, {3, 3}};
    EXPECT_EQ(log.calls, way == ConvergedReport::Twice ? twice : once);
  }
}

}  // namespace base_convergence_test
