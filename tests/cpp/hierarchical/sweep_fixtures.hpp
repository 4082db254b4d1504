// Shared helpers of the hierarchical sampler tests: a progress reporter that records what a fit
// reports and how often it polls.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"

namespace merova::testing {

// Records (sweep, total) of every report (each with no metrics) and counts the polls.
struct Reports final : Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::size_t polls = 0;
  void report(std::uint64_t i, std::uint64_t n, std::initializer_list<Metric> m) override {
    EXPECT_EQ(m.size(), 0u);
    calls.emplace_back(i, n);
  }
  void poll() override { ++polls; }
};

}  // namespace merova::testing
