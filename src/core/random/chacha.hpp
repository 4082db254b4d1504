// ChaCha stream generators (the original ChaCha: 64-bit block counter in words 12-13 and a
// 64-bit stream id in words 14-15). ChaCha8 serves every seeded computation that does not use
// the PCG; ChaCha12 is keyed from the operating system's entropy and serves t-SNE only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace merova {

template <int Rounds>
class ChaChaRng {
 public:
  static constexpr int rounds = Rounds;
  static constexpr int buffer_words = 64;  // four 16-word blocks per refill

  // Key word k is the little-endian value of bytes 4k..4k+3; counter 0, stream 0, empty buffer.
  static ChaChaRng from_key_bytes(std::span<const std::uint8_t, 32> key);
  static ChaChaRng from_key_words(const std::array<std::uint32_t, 8>& key);

  std::uint32_t next_u32() {
    if (pos_ >= buffer_words) refill();
    return buffer_[pos_++];
  }
  // Two consecutive words, the first as the low half (a refill may fall between them).
  std::uint64_t next_u64() {
    if (pos_ < buffer_words - 1) {  // fast path: both halves in the buffer
      const std::uint64_t lo = buffer_[pos_], hi = buffer_[pos_ + 1];
      pos_ += 2;
      return lo | (hi << 32);
    }
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  std::uint64_t block_counter() const { return counter_; }

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;  // always 0: every generator of the library uses stream 0
  std::array<std::uint32_t, buffer_words> buffer_{};
  int pos_ = buffer_words;
};

using ChaCha8 = ChaChaRng<8>;
using ChaCha12 = ChaChaRng<12>;

extern template class ChaChaRng<8>;
extern template class ChaChaRng<12>;

// A ChaCha12 keyed with 32 bytes from the operating system's entropy source.
ChaCha12 chacha12_from_entropy();

}  // namespace merova
