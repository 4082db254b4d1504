#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <omp.h>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

using namespace merova;

TEST(ParallelFor, VisitsEveryIndexOnce) {
  for (int threads : {0, 1, 3, 8}) {
    std::vector<std::atomic<int>> hits(10007);
    parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); }, threads, 16);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

TEST(ParallelFor, UsesTheRequestedTeam) {
  std::atomic<int> max_team{0};
  parallel_for(64, [&](std::size_t) {
    int n = omp_get_num_threads();
    int cur = max_team.load();
    while (n > cur && !max_team.compare_exchange_weak(cur, n)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, 3);
  EXPECT_EQ(max_team.load(), 3);
  EXPECT_GE(default_num_threads(), 1);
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
