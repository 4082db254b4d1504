// The 128-bit multiplicative congruential generator with the XSL-RR output permutation
// (PCG family, no increment). Used by the collapsed-Gibbs fits that name it.
#pragma once

#include <cstdint>

namespace merova {

class MultiplicativePcg128 {
 public:
  using u128 = unsigned __int128;
  static constexpr u128 multiplier =
      (static_cast<u128>(0x2360ed051fc65da4ull) << 64) | static_cast<u128>(0x4385df649fccf645ull);

  // The state is made odd: a multiplicative generator with an even state degenerates.
  explicit MultiplicativePcg128(u128 state) : state_(state | 1u) {}

  std::uint64_t next_u64() {
    state_ *= multiplier;
    const auto hi = static_cast<std::uint64_t>(state_ >> 64);
    const auto lo = static_cast<std::uint64_t>(state_);
    const std::uint64_t x = hi ^ lo;
    const unsigned rot = static_cast<unsigned>(hi >> 58);
    return (x >> rot) | (x << ((64u - rot) & 63u));
  }

  u128 state() const { return state_; }

 private:
  u128 state_;
};

}  // namespace merova
