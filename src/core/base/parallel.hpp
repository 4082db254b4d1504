// Parallel loops over OpenMP: the one place that starts a team of threads. Every parallel loop
// of the library goes through `parallel_for` or `parallel_for_workers`.
//
// Team size. A loop asks for `num_threads` (0 or less: the process-wide default, which is
// OMP_NUM_THREADS or the machine's threads). The team it gets is
//     min(requested, machine_threads(), iterations), at least 1,
// so a request far above the machine (a typo like num_threads=100000) starts no more threads
// than the machine has. Where a model's results depend on its `num_threads` (the document
// blocks of the parallel samplers), they depend on the count it was given, never on the team:
// the blocks are work items, and the team only decides how many run at once.
//
// Errors. An exception thrown by the body stops the remaining iterations and the first one is
// rethrown on the calling thread, so no exception ever leaves an OpenMP region.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"

namespace merova {

// Threads of the machine: the processors this process may run on. No team is larger.
int machine_threads();

// Threads a loop uses when the caller does not choose: OMP_NUM_THREADS or the machine's
// threads, capped at the machine's threads.
int default_num_threads();

// A requested thread count as a team size before the loop length is known: 0 or less means
// the default; anything above the machine's threads is capped there.
int resolve_num_threads(std::int64_t requested);

// The team a loop of `n` iterations gets for `requested` threads: resolve_num_threads capped
// at n, at least 1. Size per-worker storage for parallel_for_workers with it.
int team_size(std::int64_t requested, std::size_t n);

// Inner-loop steps (about one multiply-add, or one token, each) below which a loop is cheaper on
// the calling thread than on a team: waking a team costs tens of microseconds on an idle machine
// and far more on a busy one, where its threads spin while they wait and must first get a core.
inline constexpr double kMinTeamWork = 65536.0;

// The same for one step of a fit that opens many parallel regions (a minibatch's passes through
// a network, a chunk of per-document minimisations): the regions' start-up costs add up.
inline constexpr double kMinStepTeamWork = 4194304.0;

// The thread request for a loop of about `work` inner-loop steps: 1 below `min_work`, else
// `requested`. Only for loops whose results do not depend on the team.
inline std::int64_t threads_for_work(std::int64_t requested, double work, double min_work = kMinTeamWork) {
  return work < min_work ? 1 : requested;
}

// threads_for_work as an int request, from a request of any of the integer types the settings
// hold (int, std::int64_t, std::uint64_t). A request outside int's range is clamped into it,
// which resolves to the same team: above the machine's threads is capped there, and 0 or less
// is the default.
template <std::integral I>
int thread_request(I requested, double work, double min_work = kMinTeamWork) {
  if (work < min_work) return 1;
  if constexpr (std::is_signed_v<I>)
    return static_cast<int>(std::clamp<std::int64_t>(requested, INT_MIN, INT_MAX));
  else
    return static_cast<int>(std::min<std::uint64_t>(requested, INT_MAX));
}

namespace parallel_detail {

// Worker index of the calling thread inside a team (0 outside one).
int worker_index();

// Whether the calling thread runs inside a parallel region (any team, of any size).
bool inside_team();

template <class Body>
void run_team(std::size_t n, int threads, std::size_t chunk, Body& body) {
  std::exception_ptr first;
  std::once_flag captured;
  std::atomic<bool> failed{false};
  const long long count = static_cast<long long>(n);
  const long long step = static_cast<long long>(chunk == 0 ? 1 : chunk);
#pragma omp parallel for num_threads(threads) schedule(dynamic, step)
  for (long long i = 0; i < count; ++i) {
    if (failed.load(std::memory_order_relaxed)) continue;
    try {
      body(static_cast<std::size_t>(i), worker_index());
    } catch (...) {
      std::call_once(captured, [&] { first = std::current_exception(); });
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace parallel_detail

// Runs body(i, worker) for every i in [0, n) with dynamic scheduling in chunks of `chunk`, on a
// team of team_size(num_threads, n) threads. `worker` is the running thread's index in the team,
// below team_size(num_threads, n), so a loop can keep one private buffer per worker. Iterations
// run in no fixed order and on no fixed worker: results must not depend on either.
template <class Body>
void parallel_for_workers(std::size_t n, Body&& body, std::int64_t num_threads = 0, std::size_t chunk = 1) {
  if (n == 0) return;
  const int threads = team_size(num_threads, n);
  if (threads == 1) {
    for (std::size_t i = 0; i < n; ++i) body(i, 0);
    return;
  }
  parallel_detail::run_team(n, threads, chunk, body);
}

// Runs body(i) for every i in [0, n), as parallel_for_workers.
template <class Body>
void parallel_for(std::size_t n, Body&& body, std::int64_t num_threads = 0, std::size_t chunk = 1) {
  parallel_for_workers(n, [&](std::size_t i, int) { body(i); }, num_threads, chunk);
}

// Runs body(worker) once on every member of a team of `team` threads (1 or less: once, on the
// calling thread), worker 0 being the calling thread, for loops that share out their items
// themselves (through an atomic counter) and need the calling thread among the workers: a loop
// whose work is polled for interrupts, which only that thread can see. The first exception a
// body throws is rethrown here once every member has returned.
template <class Body>
void parallel_for_each_worker(int team, Body&& body) {
  if (team <= 1) {
    body(0);
    return;
  }
  std::exception_ptr first;
  std::once_flag captured;
#pragma omp parallel num_threads(team)
  {
    try {
      body(parallel_detail::worker_index());
    } catch (...) {
      std::call_once(captured, [&] { first = std::current_exception(); });
    }
  }
  if (first) std::rethrow_exception(first);
}

// Runs map(i, slot) for every i in [0, n) on a team of team_size(num_threads, n) threads and
// fold(i, slot) for every i in increasing order, one fold at a time, item i in
// slots[i % slots.size()] (not empty). The maps run in any order on any worker; the folds, in
// index order whatever the team, run on whichever worker finds the next item mapped and no fold
// under way, so an item's fold follows its map closely and no worker waits for the others at a
// barrier: at most slots.size() items are mapped ahead of the folds, and a worker that would
// overwrite a slot whose item is not yet folded folds (or yields) until it is. A loop whose map
// is the costly part and whose fold sums into shared state in a fixed order gets the sums of
// the one-thread loop on any team. The first exception of a map or fold stops the loop and is
// rethrown here.
template <class Slot, class Map, class Fold>
void parallel_map_fold_ordered(std::size_t n, std::vector<Slot>& slots, std::int64_t num_threads, Map&& map,
                               Fold&& fold) {
  const std::size_t ring = slots.size();
  const int team = team_size(num_threads, n);
  if (team == 1 || ring == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      map(i, slots[i % ring]);
      fold(i, slots[i % ring]);
    }
    return;
  }
  std::vector<std::atomic<std::size_t>> mapped(ring);  // i + 1 once item i is in its slot
  for (auto& m : mapped) m.store(0, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0}, folded{0};
  std::atomic<bool> folding{false}, failed{false};
  // Folds the items that are next in order and mapped, unless another worker is folding. A
  // worker that finds an item mapped while it held the fold goes round again, so no item is
  // left waiting by a folder that has just let go.
  const auto fold_ready = [&] {
    while (!folding.exchange(true)) {
      std::size_t i = folded.load(std::memory_order_relaxed);
      try {
        while (i < n && mapped[i % ring].load(std::memory_order_acquire) == i + 1) {
          fold(i, slots[i % ring]);
          folded.store(++i, std::memory_order_release);
        }
      } catch (...) {
        folding.store(false);
        throw;
      }
      folding.store(false);
      if (!(i < n && mapped[i % ring].load() == i + 1)) return;
    }
  };
  parallel_for_each_worker(team, [&](int) {
    try {
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        while (folded.load(std::memory_order_acquire) + ring <= i) {
          if (failed.load(std::memory_order_relaxed)) return;
          fold_ready();
          std::this_thread::yield();
        }
        map(i, slots[i % ring]);
        mapped[i % ring].store(i + 1);
        fold_ready();
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      throw;
    }
  });
  for (std::size_t i = folded.load(); i < n; ++i) fold(i, slots[i % ring]);
}

namespace parallel_detail {

// What the other workers of a stoppable loop poll on: once set (the calling thread was stopped,
// or a worker threw), their next poll ends the item they run.
struct TeamStopped {};
class TeamStop final : public Progress {
 public:
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (flag.load(std::memory_order_relaxed)) throw TeamStopped{};
  }
  std::atomic<bool> flag{false};
};

// The calling thread of a stoppable loop that has run out of items waits for the other workers'
// last ones: it spins for kTeamWaitSpin (the usual end of a loop), then sleeps until woken, and
// once it has waited kTeamWaitBeforePoll it polls every kTeamWaitPoll. A short wait adds no
// poll to those the items make.
inline constexpr auto kTeamWaitSpin = std::chrono::microseconds(200);
inline constexpr auto kTeamWaitBeforePoll = std::chrono::milliseconds(400);
inline constexpr auto kTeamWaitPoll = std::chrono::milliseconds(5);

// The count of a team's other workers still running, which the calling thread waits on.
class TeamRunning {
 public:
  explicit TeamRunning(int others) : others_(others) {}
  void finished() {
    if (others_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> hold(lock_);
      done_.notify_all();
    }
  }
  // Waits until every other worker has finished, calling poll() as the constants above say.
  template <class Poll>
  void wait(Poll&& poll) {
    const auto since = std::chrono::steady_clock::now();
    while (others_.load(std::memory_order_acquire) > 0) {
      const auto waited = std::chrono::steady_clock::now() - since;
      if (waited < kTeamWaitSpin) {
        std::this_thread::yield();
        continue;
      }
      {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait_for(hold, kTeamWaitPoll, [&] { return others_.load(std::memory_order_acquire) == 0; });
      }
      if (others_.load(std::memory_order_acquire) > 0 && waited >= kTeamWaitBeforePoll) poll();
    }
  }

 private:
  std::atomic<int> others_;
  std::mutex lock_;
  std::condition_variable done_;
};

}  // namespace parallel_detail

// parallel_for_workers for long loops that must stay stoppable: runs body(i, worker, budget).
// `budget` is the caller's `polls` on the thread that called the loop (worker 0 of a loop
// started outside any team: the thread where interrupts arrive), so the body spends its work on
// it, inside a long item too, and the calling thread polls between and within the items it
// runs, and every few milliseconds while it waits long for the other workers' last items. The other
// workers spend on a budget that ends their item once the calling thread has stopped (or a
// worker has thrown). A stop thrown by a poll ends the loop after the items already running
// have noticed it, and is rethrown here. Polling changes no result.
//
// The calling thread also spends kTeamGrabPollUnits for each chunk it takes: taking one is a
// step on a counter every worker shares, slow while they contend, so a loop of small items (a
// few multiply-adds each) would otherwise run long, in wall time, between its polls.
inline constexpr std::uint64_t kTeamGrabPollUnits = 256;

template <class Body>
void parallel_for_polled(std::size_t n, PollBudget& polls, Body&& body, std::int64_t num_threads = 0,
                         std::size_t chunk = 1) {
  if (n == 0) return;
  const int threads = team_size(num_threads, n);
  const bool caller_polls = !parallel_detail::inside_team();
  if (threads == 1 || !caller_polls) {
    parallel_for_workers(
        n,
        [&](std::size_t i, int worker) {
          if (worker == 0 && caller_polls) {
            body(i, worker, polls);
          } else {
            PollBudget idle = PollBudget::idle();
            body(i, worker, idle);
          }
        },
        num_threads, chunk);
    return;
  }
  const std::size_t step = chunk == 0 ? 1 : chunk;
  std::atomic<std::size_t> next{0};
  parallel_detail::TeamRunning others_running(threads - 1);
  parallel_detail::TeamStop stop;
  parallel_for_each_worker(threads, [&](int worker) {
    auto take = [&](PollBudget& budget) {
      while (!stop.flag.load(std::memory_order_relaxed)) {
        const std::size_t first = next.fetch_add(step, std::memory_order_relaxed);
        if (first >= n) return;
        if (worker == 0) budget.spend(kTeamGrabPollUnits);
        for (std::size_t i = first; i < std::min(n, first + step); ++i) body(i, worker, budget);
      }
    };
    if (worker == 0) {
      try {
        take(polls);
        others_running.wait([&] { polls.poll_now(); });
      } catch (...) {
        stop.flag.store(true, std::memory_order_relaxed);
        throw;
      }
      return;
    }
    PollBudget flagged(stop);
    try {
      take(flagged);
    } catch (const parallel_detail::TeamStopped&) {
    } catch (...) {
      stop.flag.store(true, std::memory_order_relaxed);
      others_running.finished();
      throw;
    }
    others_running.finished();
  });
}

// Splits [0, n) into `parts` contiguous ranges whose sizes differ by at most one; range p is
// [even_range_begin(n, parts, p), even_range_begin(n, parts, p + 1)).
inline std::size_t even_range_begin(std::size_t n, std::size_t parts, std::size_t p) {
  const std::size_t base = n / parts, extra = n % parts;
  return p * base + (p < extra ? p : extra);
}

}  // namespace merova
