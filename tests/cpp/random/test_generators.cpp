// Known-answer tests for the generators. Apart from the published all-zero-key ChaCha8 block,
// the expected values come from a separate reference written in Python directly from the
// published definitions (ChaCha with a 64-bit counter and 64-bit nonce; the 128-bit PCG
// multiplier with XSL-RR output; the PCG32 step for seeding); that reference checked itself
// against the published ChaCha20 zero-key block (76 b8 e0 ad ...). Values pasted from its run.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/random/chacha.hpp"
#include "core/random/pcg.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"

namespace random_generators_test {

using namespace merova;

namespace {
ChaCha8 zero_chacha8() {
  std::array<std::uint8_t, 32> key{};
  return ChaCha8::from_key_bytes(key);
}
}  // namespace

TEST(ChaCha, ZeroKeyMatchesPublishedVector) {
  const std::uint32_t expected[16] = {0x2fef003e, 0xd6405f89, 0xe8b85b7f, 0xa1a5091f, 0xc30e842c, 0x3b7f9ace,
                                      0x88e11b18, 0x1e1a71ef, 0x72e14c98, 0x416f21b9, 0x6753449f, 0x19566d45,
                                      0xa3424a31, 0x01b086da, 0xb8fd7b38, 0x42fe0c0e};
  ChaCha8 rng = zero_chacha8();
  std::uint8_t first[4];
  const std::uint32_t w0 = rng.next_u32();
  for (int i = 0; i < 4; ++i) first[i] = static_cast<std::uint8_t>(w0 >> (8 * i));
  EXPECT_EQ(first[0], 0x3e);
  EXPECT_EQ(first[1], 0x00);
  EXPECT_EQ(first[2], 0xef);
  EXPECT_EQ(first[3], 0x2f);
  EXPECT_EQ(w0, expected[0]);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(rng.next_u32(), expected[i]) << i;
}

TEST(ChaCha, TwelveRoundsAndByteKeyAcrossBlocks) {
  std::array<std::uint8_t, 32> zero{};
  ChaCha12 c12 = ChaCha12::from_key_bytes(zero);
  const std::uint32_t e12[4] = {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f};
  for (auto e : e12) EXPECT_EQ(c12.next_u32(), e);

  // Key bytes 0, 1, ..., 31: key words are little-endian groups of four bytes.
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  ChaCha8 rng = ChaCha8::from_key_bytes(key);
  const std::uint32_t first[4] = {0x8fb21540, 0x6aab126e, 0x7b66e8d9, 0x3312c531};
  for (auto e : first) EXPECT_EQ(rng.next_u32(), e);
  for (int i = 4; i < 64; ++i) rng.next_u32();
  EXPECT_EQ(rng.block_counter(), 4u);
  // Word 64 is the first word of block 4, produced by the second refill.
  const std::uint32_t next[4] = {0xe7168d48, 0x7fc4857e, 0x665fd6ac, 0x1e0d7192};
  for (auto e : next) EXPECT_EQ(rng.next_u32(), e);
  EXPECT_EQ(rng.block_counter(), 8u);
}

TEST(ChaCha, SixtyFourBitReadsAcrossTheRefill) {
  // Reference words of one stream, read as 32-bit words.
  ChaCha8 words = zero_chacha8();
  std::vector<std::uint64_t> w(130);
  for (auto& x : w) x = words.next_u32();

  // Only 64-bit reads: 32 of them per refill, pairs (low, high).
  ChaCha8 a = zero_chacha8();
  for (int i = 0; i < 65; ++i) EXPECT_EQ(a.next_u64(), w[2 * i] | (w[2 * i + 1] << 32)) << i;

  // One 32-bit read first: the 64-bit read at position 63 takes word 63 low, word 64 high.
  ChaCha8 b = zero_chacha8();
  EXPECT_EQ(b.next_u32(), w[0]);
  for (int i = 0; i < 31; ++i) b.next_u64();
  EXPECT_EQ(b.block_counter(), 4u);
  EXPECT_EQ(b.next_u64(), w[63] | (w[64] << 32));
  EXPECT_EQ(b.block_counter(), 8u);
  EXPECT_EQ(b.next_u32(), w[65]);
}

TEST(Seeding, SeedWordsAndBothFamilies) {
  const std::uint32_t words42[8] = {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                                    0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4};
  SeedWords sw(42);
  for (auto e : words42) EXPECT_EQ(sw.next(), e);

  ChaCha8 c = seed_rng_from_u64<ChaCha8>(42);
  EXPECT_EQ(c.next_u64(), 0xae90bfb5395d5ba1ull);
  EXPECT_EQ(c.next_u64(), 0xf3453fc625799188ull);
  EXPECT_EQ(c.next_u64(), 0x6d71b708c5b6538cull);
  // The ChaCha key is the eight words; the same key through the byte constructor agrees.
  std::array<std::uint8_t, 32> key{};
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 4; ++b) key[4 * k + b] = static_cast<std::uint8_t>(words42[k] >> (8 * b));
  ChaCha8 c2 = ChaCha8::from_key_bytes(key);
  EXPECT_EQ(c2.next_u64(), 0xae90bfb5395d5ba1ull);

  MultiplicativePcg128 p = seed_rng_from_u64<MultiplicativePcg128>(42);
  // The state is the first four words (made odd); 0x7ba18fa4 is already even, so the low
  // bit is set.
  using u128 = MultiplicativePcg128::u128;
  const u128 state = (static_cast<u128>(words42[0]) | (static_cast<u128>(words42[1]) << 32) |
                      (static_cast<u128>(words42[2]) << 64) | (static_cast<u128>(words42[3]) << 96)) |
                     1u;
  EXPECT_TRUE(p.state() == state);
  EXPECT_EQ(p.next_u64(), 0x92d6e5d942f4ad9bull);
  EXPECT_EQ(p.next_u64(), 0x2220622af23e6e6full);
  EXPECT_EQ(p.next_u64(), 0x5b1e9c797ef9e726ull);

  MultiplicativePcg128 p0 = seed_rng_from_u64<MultiplicativePcg128>(0);
  EXPECT_EQ(p0.next_u64(), 0x5603f242407deca2ull);
  EXPECT_EQ(p0.next_u64(), 0xd6845f75e9e21acdull);
}

// A generator that replays fixed 64-bit outputs, for the conversions' edge cases.
struct Replay {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  std::uint64_t next_u64() { return out.at(i++); }
};

TEST(Uniform, ConversionsKnownAnswersAndEdges) {
  ChaCha8 c = seed_rng_from_u64<ChaCha8>(13);
  EXPECT_EQ(uniform01(c), 0.33794752769723035);
  EXPECT_EQ(uniform01(c), 0.0789265818197854);
  EXPECT_EQ(uniform01(c), 0.29389969568078644);

  ChaCha8 c2 = seed_rng_from_u64<ChaCha8>(13);
  const std::uint64_t below10[8] = {3, 7, 2, 6, 2, 8, 1, 6};
  for (auto e : below10) EXPECT_EQ(uniform_below(c2, 10), e);
  MultiplicativePcg128 p = seed_rng_from_u64<MultiplicativePcg128>(13);
  const std::uint64_t below3[8] = {2, 2, 0, 0, 1, 1, 0, 0};
  for (auto e : below3) EXPECT_EQ(uniform_below(p, 3), e);

  Replay r{{~0ull, 0x7ffull, 0x800ull}};
  EXPECT_EQ(uniform01(r), 1.0 - 0x1.0p-53);  // never 1.0
  EXPECT_EQ(uniform01(r), 0.0);              // top 53 bits zero
  EXPECT_EQ(uniform01(r), 0x1.0p-53);

  // A product whose low half is above the zone is rejected: n = 3 gives the zone
  // (3 << 62) - 1, and x = 2^64 - 1 has the low half 2^64 - 3 above it.
  Replay r2{{~0ull, 0ull}};
  EXPECT_EQ(uniform_below(r2, 3), 0u);
  EXPECT_EQ(r2.i, 2u);
  // n = 1: zone 2^63 - 1, so outputs with the top bit set are rejected; the result is 0.
  Replay r3{{~0ull, 5ull}};
  EXPECT_EQ(uniform_below(r3, 1), 0u);
  EXPECT_EQ(r3.i, 2u);

  // uniform_in_range draws again when rounding reaches `high`.
  Replay r4{{~0ull, 0ull}};
  EXPECT_EQ(uniform_in_range(r4, 1.0, std::nextafter(1.0, 2.0)), 1.0);
  Replay r5{{1ull << 63}};
  EXPECT_EQ(uniform_in_range(r5, -2.0, 2.0), 0.0);
}

TEST(Uniform, ImpossibleRequestsAreRefused) {
  ChaCha8 c = seed_rng_from_u64<ChaCha8>(1);
  EXPECT_THROW(uniform_below(c, 0), InternalError);
  EXPECT_THROW(uniform_in_range(c, 1.0, 1.0), InternalError);
  EXPECT_THROW(uniform_in_range(c, 2.0, 1.0), InternalError);
  EXPECT_THROW(uniform_in_range(c, NAN, 1.0), InternalError);
  EXPECT_THROW(uniform_in_range(c, -1e308, 1e308), InternalError);  // difference overflows
}

TEST(ChaCha, EntropyKeyedGeneratorsDiffer) {
  ChaCha12 a = chacha12_from_entropy();
  ChaCha12 b = chacha12_from_entropy();
  EXPECT_NE(a.next_u64(), b.next_u64());  // equal only with probability 2^-64
}

TEST(FixedModulus, IsTheRemainderForEveryNumeratorAndModulus) {
  const std::uint64_t top = ~std::uint64_t{0};
  const std::uint64_t moduli[] = {1, 2, 3, 7, 10, 55663, (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32,
                                  (std::uint64_t{1} << 32) + 1, (std::uint64_t{1} << 63) + 12345, top - 1, top};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  for (std::uint64_t n : moduli) {
    const FixedModulus m(n);
    for (std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, n - 1, n, n + 1, 2 * n - 1, top - n, top - 1, top})
      EXPECT_EQ(m.of(x), x % n) << x << " mod " << n;
    for (int t = 0; t < 20000; ++t) {
      const std::uint64_t x = rng.next_u64() >> (t % 64);
      ASSERT_EQ(m.of(x), x % n) << x << " mod " << n;
    }
  }
  EXPECT_THROW(FixedModulus(0), InternalError);
}

}  // namespace random_generators_test
