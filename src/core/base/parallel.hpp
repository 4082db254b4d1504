// Parallel loops over OpenMP. The process-wide default team size comes from OMP_NUM_THREADS
// or the core count; a call may ask for a team of its own size. An exception thrown by the
// body stops the remaining iterations and the first one is rethrown on the calling thread,
// so no exception ever leaves an OpenMP region.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace merova {

// Threads a loop uses when the caller does not choose: OMP_NUM_THREADS or the core count.
int default_num_threads();

// Resolves a requested team size: 0 means the process-wide default.
inline int resolve_num_threads(int requested) { return requested > 0 ? requested : default_num_threads(); }

// Runs body(i) for every i in [0, n) with dynamic scheduling in chunks of `chunk`,
// on `num_threads` threads (0: the default).
template <class Body>
void parallel_for(std::size_t n, Body&& body, int num_threads = 0, std::size_t chunk = 1) {
  if (n == 0) return;
  const int threads = resolve_num_threads(num_threads);
  if (threads == 1 || n == 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::exception_ptr first;
  std::once_flag captured;
  std::atomic<bool> failed{false};
  const long long count = static_cast<long long>(n);
  const long long step = static_cast<long long>(chunk == 0 ? 1 : chunk);
#pragma omp parallel for num_threads(threads) schedule(dynamic, step)
  for (long long i = 0; i < count; ++i) {
    if (failed.load(std::memory_order_relaxed)) continue;
    try {
      body(static_cast<std::size_t>(i));
    } catch (...) {
      std::call_once(captured, [&] { first = std::current_exception(); });
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (first) std::rethrow_exception(first);
}

// Splits [0, n) into `parts` contiguous ranges whose sizes differ by at most one; range p is
// [even_range_begin(n, parts, p), even_range_begin(n, parts, p + 1)).
inline std::size_t even_range_begin(std::size_t n, std::size_t parts, std::size_t p) {
  const std::size_t base = n / parts, extra = n % parts;
  return p * base + (p < extra ? p : extra);
}

}  // namespace merova
