// Test helper: a Progress that counts its interrupt polls and, from the `stop_at`-th poll on
// (0: never), throws StopRequest as a pending Ctrl-C would.
#pragma once

#include <cstdint>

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

}  // namespace merova::test_support
