/*
 * Expands a 64-bit seed through SeedWords into generator state: eight 32-bit words form the
 * ChaCha8 key, while four, lowest word first, form the 128-bit PCG state.
 */
#include "core/random/seed.hpp"

namespace merova {

template <>
ChaCha8 seed_rng_from_u64<ChaCha8>(std::uint64_t seed) {
  SeedWords words(seed);
  std::array<std::uint32_t, 8> key{};
  for (auto& k : key) k = words.next();
  return ChaCha8::from_key_words(key);
}

template <>
MultiplicativePcg128 seed_rng_from_u64<MultiplicativePcg128>(std::uint64_t seed) {
  SeedWords words(seed);
  using u128 = MultiplicativePcg128::u128;
  u128 state = 0;
  for (int i = 0; i < 4; ++i) state |= static_cast<u128>(words.next()) << (32 * i);
  return MultiplicativePcg128(state);
}

}  // namespace merova
