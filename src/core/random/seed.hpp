// Turning a 64-bit seed into a generator. Both families take their key material from the
// same PCG32 word stream, so equal seeds share their first four words.
#pragma once

#include <cstdint>

#include "core/random/chacha.hpp"
#include "core/random/pcg.hpp"

namespace merova {

// The stream of 32-bit words that seeds the generators (the state advances before each word).
class SeedWords {
 public:
  explicit SeedWords(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 11634580027462260723ull;
    const auto x = static_cast<std::uint32_t>(((state_ >> 18) ^ state_) >> 27);
    const unsigned rot = static_cast<unsigned>(state_ >> 59);
    return (x >> rot) | (x << ((32u - rot) & 31u));
  }

 private:
  std::uint64_t state_;
};

template <class Rng>
Rng seed_rng_from_u64(std::uint64_t seed);

template <>
ChaCha8 seed_rng_from_u64<ChaCha8>(std::uint64_t seed);
template <>
MultiplicativePcg128 seed_rng_from_u64<MultiplicativePcg128>(std::uint64_t seed);

}  // namespace merova
