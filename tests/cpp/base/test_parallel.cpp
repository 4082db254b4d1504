#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <omp.h>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/progress.hpp"

namespace base_parallel_test {

using namespace merova;

TEST(ParallelFor, VisitsEveryIndexOnce) {
  for (int threads : {0, 1, 3, 8}) {
    std::vector<std::atomic<int>> hits(10007);
    parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); }, threads, 16);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

namespace {

// The largest team a loop really ran on, and whether every worker index stayed below the
// announced team size.
std::pair<int, bool> observed_team(std::size_t n, std::int64_t threads) {
  std::atomic<int> max_team{0};
  std::atomic<bool> in_range{true};
  const int team = team_size(threads, n);
  parallel_for_workers(n, [&](std::size_t, int worker) {
    if (worker < 0 || worker >= team) in_range = false;
    int t = omp_get_num_threads();
    int cur = max_team.load();
    while (t > cur && !max_team.compare_exchange_weak(cur, t)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, threads);
  return {max_team.load(), in_range.load()};
}

}  // namespace

TEST(ParallelFor, TeamsFollowTheRequestUpToTheMachine) {
  const int machine = machine_threads();
  EXPECT_GE(machine, 1);
  EXPECT_GE(default_num_threads(), 1);
  EXPECT_LE(default_num_threads(), machine);
  struct Case {
    std::size_t n;
    std::int64_t requested;
    int team;
  };
  for (const Case& c : {Case{64, 3, std::min(3, machine)}, Case{64, 100000, machine}, Case{64, INT64_MAX, machine},
                        Case{2, 100000, std::min(2, machine)}, Case{64, 0, default_num_threads()},
                        Case{64, -5, default_num_threads()}, Case{1, 8, 1}}) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " requested " << c.requested);
    EXPECT_EQ(team_size(c.requested, c.n), c.team);
    const auto [ran, in_range] = observed_team(c.n, c.requested);
    EXPECT_EQ(ran, c.team);
    EXPECT_TRUE(in_range);
  }
  EXPECT_EQ(resolve_num_threads(100000), machine);
  EXPECT_EQ(team_size(4, 0), 1);
}

TEST(ParallelFor, RethrowsTheFirstExceptionAfterTheLoop) {
  for (int threads : {1, 4}) {
    try {
      parallel_for(1000, [](std::size_t i) {
        if (i % 100 == 7) throw_value_error("boom");
      }, threads);
      FAIL() << "expected an exception";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      EXPECT_STREQ(e.what(), "boom");
    }
  }
}

// A stoppable loop stays stoppable to its end: when the calling thread has run out of items
// while another worker runs a long one, it still polls, and its stop ends the other's item.
TEST(ParallelFor, PolledLoopsStopWhileTheCallerWaits) {
  if (machine_threads() < 2) GTEST_SKIP() << "needs two threads";
  struct Stop {};
  struct StopAtFirstPoll final : Progress {
    std::atomic<int> polls{0};
    void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
    void poll() override {
      ++polls;
      throw Stop{};
    }
  } progress;
  PollBudget polls(progress);
  std::atomic<int> started{0};
  std::atomic<bool> long_item_ended{false};
  EXPECT_THROW(parallel_for_polled(
                   2, polls,
                   [&](std::size_t, int worker, PollBudget& budget) {
                     // Each item waits for the other to start, so the two run on two workers.
                     ++started;
                     const auto since = std::chrono::steady_clock::now();
                     while (started.load() < 2 && std::chrono::steady_clock::now() - since < std::chrono::seconds(5))
                       std::this_thread::yield();
                     if (worker == 0) return;  // the caller's item ends at once
                     struct Flag {
                       std::atomic<bool>& ended;
                       ~Flag() { ended = true; }
                     } flag{long_item_ended};
                     while (true) budget.spend(1024);  // until the caller's stop reaches it
                   },
                   2),
               Stop);
  EXPECT_EQ(progress.polls.load(), 1);
  EXPECT_TRUE(long_item_ended.load());
}

TEST(EvenRanges, CoverAndBalance) {
  const std::size_t n = 10, parts = 4;
  std::size_t prev = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t b = even_range_begin(n, parts, p), e = even_range_begin(n, parts, p + 1);
    EXPECT_EQ(b, prev);
    EXPECT_TRUE(e - b == 2 || e - b == 3);
    prev = e;
  }
  EXPECT_EQ(prev, n);
}

}  // namespace base_parallel_test
