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

TEST(MapFoldOrdered, FoldsEveryItemOnceInOrderWithItsOwnMap) {
  // Items whose maps take uneven times (every 37th spins), so they finish out of order; the
  // fold sums a non-associative series in index order and must match the one-thread loop bit
  // for bit, and check that it sees its own item's map in the slot and never runs twice at once.
  struct Slot {
    std::size_t item = 0;
    double value = 0.0;
  };
  struct Case {
    std::size_t n, ring;
    int threads;
  };
  for (const Case& c : {Case{0, 4, 4}, Case{1, 1, 4}, Case{300, 1, 4}, Case{2000, 3, 4}, Case{2000, 7, 8},
                        Case{5000, 64, 3}, Case{50, 200, 4}, Case{2000, 16, 1}}) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " ring " << c.ring << " threads " << c.threads);
    std::vector<Slot> slots(c.ring);
    std::vector<std::atomic<int>> maps(c.n);
    std::atomic<int> folding{0};
    std::size_t expected_next = 0;
    bool in_order = true, own_slot = true, alone = true;
    double sum = 0.0;
    parallel_map_fold_ordered(
        c.n, slots, c.threads,
        [&](std::size_t i, Slot& slot) {
          maps[i].fetch_add(1);
          if (i % 37 == 0) {
            volatile double spin = 0.0;
            for (int r = 0; r < 20000; ++r) spin = spin + 1.0;
          }
          slot.item = i;
          slot.value = 1.0 / static_cast<double>(i + 3);
        },
        [&](std::size_t i, const Slot& slot) {
          if (folding.fetch_add(1) != 0) alone = false;
          in_order = in_order && i == expected_next++;
          own_slot = own_slot && slot.item == i;
          sum += slot.value * (sum + 1.0);
          folding.fetch_sub(1);
        });
    double serial = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) serial += (1.0 / static_cast<double>(i + 3)) * (serial + 1.0);
    EXPECT_EQ(expected_next, c.n);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(own_slot);
    EXPECT_TRUE(alone);
    EXPECT_EQ(sum, serial);
    for (auto& m : maps) ASSERT_EQ(m.load(), 1);
  }
}

TEST(MapFoldOrdered, RethrowsAMapOrFoldErrorWithoutHanging) {
  for (int threads : {1, 4}) {
    for (bool in_fold : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << (in_fold ? " fold" : " map"));
      std::vector<int> slots(5);
      try {
        parallel_map_fold_ordered(
            1000, slots, threads,
            [&](std::size_t i, int& slot) {
              if (!in_fold && i == 500) throw_value_error("map failed");
              slot = static_cast<int>(i);
            },
            [&](std::size_t i, const int&) {
              if (in_fold && i == 300) throw_value_error("fold failed");
            });
        FAIL() << "expected an exception";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), in_fold ? "fold failed" : "map failed");
      }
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
