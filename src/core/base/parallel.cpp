#include "core/base/parallel.hpp"

#include <omp.h>

namespace merova {

int default_num_threads() {
  // omp_get_max_threads honours OMP_NUM_THREADS and otherwise gives the core count.
  const int n = omp_get_max_threads();
  return n > 0 ? n : 1;
}

}  // namespace merova
