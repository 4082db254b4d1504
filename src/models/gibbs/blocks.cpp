/*
 * Splits items into near-equal contiguous ranges and, under glibc, returns free heap pages to the
 * system.
 */
#include "models/gibbs/blocks.hpp"

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>  // malloc_trim
#endif

namespace merova {

std::vector<IndexRange> split_even_ranges(std::size_t n, std::size_t parts) {
  const std::size_t p = std::max<std::size_t>(parts, 1);
  // At least 1 even for n = 0, so the division below is defined.
  const std::size_t count = std::min(std::max<std::size_t>(n, 1), p);
  const std::size_t base = n / count, extra = n % count;
  std::vector<IndexRange> out(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // 10 items in 4 ranges give lengths 3, 3, 2, 2.
    const std::size_t len = base + (i < extra ? 1 : 0);
    out[i] = {at, at + len};
    at += len;
  }
  return out;
}

void return_free_pages() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace merova
