// Kernels built for several vector units. A function marked MEROVA_VECTOR_CLONES is compiled
// for AVX-512, AVX2 and the baseline, and the loader picks the widest the processor has. Each
// vector lane is one output element taking its terms in the fixed order, and no multiply-add
// is fused (-ffp-contract=off), so every clone gives the same bits as the plain one.
#pragma once

#define MEROVA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
// The same without the AVX-512 clone, for kernels that gain nothing from it.
#define MEROVA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))

#if defined(__x86_64__) && defined(__GNUC__)
// Hand-written AVX-512 kernels are built (behind cpu_has_avx512f) on this compiler and target.
#define MEROVA_AVX512_KERNELS 1

namespace merova {

// Whether the processor runs AVX-512F instructions (asked once).
inline bool cpu_has_avx512f() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

}  // namespace merova
#endif
