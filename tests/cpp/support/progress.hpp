// Test helpers: a Progress that counts its interrupt polls and, from the `stop_at`-th poll on
// (0: never), throws StopRequest as a pending Ctrl-C would; one that records its reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"

namespace merova::test_support {

struct StopRequest {};

class PollCounter final : public Progress {
 public:
  explicit PollCounter(std::uint64_t stop_at = 0) : stop_at_(stop_at) {}
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    ++polls;
    if (stop_at_ != 0 && polls >= stop_at_) throw StopRequest{};
  }
  std::uint64_t polls = 0;

 private:
  std::uint64_t stop_at_;
};

// A Progress that records every report's (iteration, total) and counts its polls.
class ReportRecorder final : public Progress {
 public:
  void report(std::uint64_t i, std::uint64_t n, std::initializer_list<Metric> m) override {
    calls.emplace_back(i, n);
    metrics += m.size();
  }
  void poll() override { ++polls; }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::uint64_t polls = 0;
  std::size_t metrics = 0;  // metrics seen over all reports
};

// Records every {"ll": value} report and counts polls; the report of iteration `stop_at`
// (0: none) throws StopRequest, as a stop would.
struct LlReport {
  std::uint64_t iteration, total;
  double ll;
};

class LlRecorder final : public Progress {
 public:
  explicit LlRecorder(std::uint64_t stop_at = 0) : stop_at_(stop_at) {}
  void report(std::uint64_t it, std::uint64_t total, std::initializer_list<Metric> metrics) override {
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_STREQ(metrics.begin()->name, "ll");
    reports.push_back({it, total, metrics.begin()->value()});
    if (stop_at_ != 0 && it == stop_at_) throw StopRequest{};
  }
  void poll() override { ++polls; }
  std::vector<LlReport> reports;
  int polls = 0;

 private:
  std::uint64_t stop_at_;
};

}  // namespace merova::test_support
