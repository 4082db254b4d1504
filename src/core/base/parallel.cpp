#include "core/base/parallel.hpp"

#include <omp.h>

#include <algorithm>

namespace merova {

int machine_threads() {
  // The processors of the affinity mask, read once: the count does not change under a fit.
  static const int n = std::max(omp_get_num_procs(), 1);
  return n;
}

int default_num_threads() {
  // omp_get_max_threads honours OMP_NUM_THREADS and otherwise gives the core count.
  return std::clamp(omp_get_max_threads(), 1, machine_threads());
}

int resolve_num_threads(std::int64_t requested) {
  if (requested <= 0) return default_num_threads();
  return static_cast<int>(std::min<std::int64_t>(requested, machine_threads()));
}

int team_size(std::int64_t requested, std::size_t n) {
  const int team = resolve_num_threads(requested);
  return n < static_cast<std::size_t>(team) ? std::max(static_cast<int>(n), 1) : team;
}

namespace parallel_detail {

int worker_index() { return omp_get_thread_num(); }

bool inside_team() { return omp_get_level() > 0; }

}  // namespace parallel_detail

}  // namespace merova
