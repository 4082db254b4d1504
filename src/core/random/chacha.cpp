/*
 * Computes the ChaCha stream four blocks at a time into the 64-word buffer that the header's
 * next_u32 and next_u64 drain. The factories only set the key; a new generator starts with its
 * read position past the buffer, so the first draw triggers the first refill.
 */
#include "core/random/chacha.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/base/error.hpp"

namespace merova {
namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// The four blocks of one refill are computed side by side: lane j of every vector holds the
// state of the block with counter c + j. GCC vector extensions map this onto SSE2 (or wider
// units when available) without intrinsics; every lane computes exactly the scalar function.
constexpr int kLanes = 4;
typedef std::uint32_t Vec __attribute__((vector_size(16)));

inline Vec rotl(Vec v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(Vec& a, Vec& b, Vec& c, Vec& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

}  // namespace

template <int Rounds>
ChaChaRng<Rounds> ChaChaRng<Rounds>::from_key_bytes(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint32_t, 8> words{};
  for (int k = 0; k < 8; ++k) {
    // Widened before shifting, since a byte promoted to int could be shifted into the sign bit.
    // Bytes 01 02 03 04 give 0x04030201.
    words[k] = static_cast<std::uint32_t>(key[4 * k]) | (static_cast<std::uint32_t>(key[4 * k + 1]) << 8) |
               (static_cast<std::uint32_t>(key[4 * k + 2]) << 16) |
               (static_cast<std::uint32_t>(key[4 * k + 3]) << 24);
  }
  return from_key_words(words);
}

template <int Rounds>
ChaChaRng<Rounds> ChaChaRng<Rounds>::from_key_words(const std::array<std::uint32_t, 8>& key) {
  ChaChaRng rng;
  rng.key_ = key;
  return rng;
}

template <int Rounds>
void ChaChaRng<Rounds>::refill() {
  Vec input[16];
  for (int w = 0; w < 4; ++w) input[w] = Vec{kSigma[w], kSigma[w], kSigma[w], kSigma[w]};
  for (int w = 0; w < 8; ++w) input[4 + w] = Vec{key_[w], key_[w], key_[w], key_[w]};
  for (int j = 0; j < kLanes; ++j) {
    // Adding in 64 bits before the split lets the count carry from word 12 into word 13.
    const std::uint64_t ctr = counter_ + static_cast<std::uint64_t>(j);
    input[12][j] = static_cast<std::uint32_t>(ctr);
    input[13][j] = static_cast<std::uint32_t>(ctr >> 32);
  }
  const auto s_lo = static_cast<std::uint32_t>(stream_), s_hi = static_cast<std::uint32_t>(stream_ >> 32);
  input[14] = Vec{s_lo, s_lo, s_lo, s_lo};
  input[15] = Vec{s_hi, s_hi, s_hi, s_hi};
  Vec x[16];
  for (int w = 0; w < 16; ++w) x[w] = input[w];
  // Each pass is two rounds, four columns and then four diagonals, so Rounds has to be even.
  for (int r = 0; r < Rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int w = 0; w < 16; ++w) x[w] += input[w];
  // Transposes lanes into whole blocks: block j fills words 16j to 16j + 15, in counter order.
  for (int j = 0; j < kLanes; ++j)
    for (int w = 0; w < 16; ++w) buffer_[16 * j + w] = x[w][j];
  counter_ += kLanes;
  pos_ = 0;
}

// The member bodies live in this source file, so another round count needs its own line here.
template class ChaChaRng<8>;
template class ChaChaRng<12>;

ChaCha12 chacha12_from_entropy() {
  std::uint8_t key[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at got.
  while (got < sizeof key) {
    const ssize_t n = getrandom(key + got, sizeof key - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return ChaCha12::from_key_bytes(std::span<const std::uint8_t, 32>(key, 32));
}

}  // namespace merova
