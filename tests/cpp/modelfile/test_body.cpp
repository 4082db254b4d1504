// Byte-exact encodings and every decode error of the body encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/modelfile/archive.hpp"
#include "modelfile/bytes.hpp"
#include "core/modelfile/saved_array.hpp"
#include "models/neural/network_records.hpp"

// Largest single allocation while `tracking` is set: shows that a corrupt count cannot make
// the reader reserve much memory.
// (Replaces the global allocation functions for this test binary; they forward to malloc.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static thread_local bool tracking = false;
// This mark only grows, so a test sets it to 0 before measuring. Being thread-local, it ignores
// allocations made on other threads.
static thread_local std::size_t largest_allocation = 0;
// The default array form of operator new calls this one, so array allocations are counted too. The
// size is recorded before malloc runs, so a request that fails still shows up in the mark.
void* operator new(std::size_t n) {
  if (tracking && n > largest_allocation) largest_allocation = n;
  // malloc(0) may return null, which would be taken for exhaustion here; asking for one byte
  // avoids that.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form is replaced too: a sanitizer runtime would otherwise serve it (std::stable_sort
// takes its buffer there) and then see that memory freed here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // Counts in the same way as the throwing form, but reports failure by returning null.
  if (tracking && n > largest_allocation) largest_allocation = n;
  return std::malloc(n == 0 ? 1 : n);
}
// Memory from both forms above comes from malloc, so every matching delete has to end in free. The
// sized form below can ignore its size because free does not need it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace modelfile_body_test {

using namespace merova;
using merova::test::Bytes;
using merova::test::cat;
using merova::test::le64;
using merova::test::ManyMatrices;
using merova::test::MaybeMatrix;
using merova::test::OneMatrix;

namespace {

// Turns text such as "F0 3F" into bytes. Spaces may stand between pairs but not inside one, and
// the digits must come in whole pairs because the loop moves on two characters at a time.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    // Copying just two characters makes strtoul stop after one byte; given the raw pointer it
    // would read on through any digits that follow directly.
    out.push_back(static_cast<std::uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Encodes a value and checks that the size computed in advance matches the bytes written, so each
// golden test using it also tests encoded_size.
template <class T>
Bytes enc(const T& v) {
  Bytes b = encode_body(v);
  EXPECT_EQ(b.size(), encoded_size(v));
  return b;
}

// The decoder's detail for `bytes` read as a T, or "<ok>".
template <class T>
std::string detail_of(const Bytes& bytes) {
  try {
    (void)decode_body<T>(bytes);
  } catch (const DecodeError& e) {
    // Every decode error is also checked for its kind and for the fixed prefix in front of the
    // detail. Exceptions of other types are not caught and fail the test.
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_EQ(std::string(e.what()), "not a valid merova model file: " + e.detail());
    return e.detail();
  }
  return "<ok>";
}

}  // namespace

TEST(BodyEncoding, GoldenBytesOfSmallValues) {
  // An empty string is just its 8-byte count of zero.
  EXPECT_EQ(enc(std::string()), Bytes(8, 0));
  EXPECT_EQ(enc(std::string("abc")), cat({le64(3), {'a', 'b', 'c'}}));
  EXPECT_EQ(enc(std::optional<double>()), Bytes{0});
  // A tag byte of 1, then the double 1.0, whose bits 0x3FF0000000000000 appear lowest byte first
  // and so end in F0 3F. The absent optional above is the tag 0 alone.
  EXPECT_EQ(enc(std::optional<double>(1.0)), hex("01 00 00 00 00 00 00 F0 3F"));
  EXPECT_EQ(enc(std::vector<double>{0.5, -2.0}),
            hex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 E0 3F 00 00 00 00 00 00 00 C0"));
  EXPECT_EQ(enc(std::uint32_t{0x01020304}), hex("04 03 02 01"));
  // Two's complement, lowest byte first: -2 is FE followed by seven FF bytes.
  EXPECT_EQ(enc(std::int64_t{-2}), hex("FE FF FF FF FF FF FF FF"));
  EXPECT_EQ(enc(true), Bytes{1});
  EXPECT_EQ(enc(std::int8_t{-1}), Bytes{0xFF});
  EXPECT_EQ(enc(1.5f), hex("00 00 C0 3F"));
  // An enum is written as a 4-byte variant index, here 2, whereas an optional's tag takes a single
  // byte.
  EXPECT_EQ(enc(PriorKind::StickBreaking), hex("02 00 00 00"));
  EXPECT_EQ(enc(std::pair<std::uint64_t, double>{1, 2.0}), cat({le64(1), hex("00 00 00 00 00 00 00 40")}));
  // Each inner vector carries its own count, so the empty second one still takes 8 bytes.
  EXPECT_EQ(enc(std::vector<std::vector<std::uint32_t>>{{7}, {}}),
            cat({le64(2), le64(1), hex("07 00 00 00"), le64(0)}));
  // One byte per element, although std::vector<bool> packs its elements in memory.
  EXPECT_EQ(enc(std::vector<bool>{true, false}), cat({le64(2), {1, 0}}));
}

TEST(BodyEncoding, SavedArrayAndBatchNormGolden) {
  // A present flat 2 x 3 matrix: the tag, rows, cols, the value count, then the values row-major.
  MaybeMatrix<MatrixFlat> a{Matrix(2, 3)};
  a.m->data = {1, 2, 3, 4, 5, 6};
  Bytes expect = cat({Bytes{1}, le64(2), le64(3), le64(6)});
  for (double v = 1; v <= 6; ++v) expect = cat({expect, enc(v)});
  const Bytes got = enc(a);
  // One tag byte, three 8-byte numbers and six 8-byte values: 1 + 24 + 48 = 73.
  EXPECT_EQ(got.size(), 73u);
  EXPECT_EQ(got, expect);
  EXPECT_EQ(decode_body<MaybeMatrix<MatrixFlat>>(got), a);

  // For width 1 this is a counted vector holding 0.0, a counted vector holding 1.0, and then the
  // plain double 0.1, which makes five 8-byte parts or 40 bytes.
  EXPECT_EQ(enc(init_batch_norm(1)), cat({le64(1), Bytes(8, 0), le64(1), hex("00 00 00 00 00 00 F0 3F"),
                                         hex("9A 99 99 99 99 99 B9 3F")}));
  EXPECT_EQ(enc(init_batch_norm(1)).size(), 40u);
}

TEST(BodyEncoding, MatrixRowsAreRowsOfCountedValues) {
  Matrix m(2, 1);
  m(0, 0) = 1.0;
  // Negative zero compares equal to zero, so a lost sign would pass an equality check; signbit
  // below catches it.
  m(1, 0) = -0.0;
  const Bytes b = enc(OneMatrix<MatrixRows>{m});
  EXPECT_EQ(b, cat({le64(2), le64(1), enc(1.0), le64(1), enc(-0.0)}));
  const Matrix back = decode_body<OneMatrix<MatrixRows>>(b).m;
  EXPECT_EQ(back.rows, 2u);
  EXPECT_EQ(back.cols, 1u);
  EXPECT_TRUE(std::signbit(back(1, 0)));
  // A matrix with no rows is only a row count of zero, with nothing to record its column count.
  EXPECT_EQ(enc(OneMatrix<MatrixRows>{}), le64(0));
  // Rows of unequal length are not a matrix.
  EXPECT_EQ(detail_of<OneMatrix<MatrixRows>>(cat({le64(2), le64(1), enc(1.0), le64(2), enc(1.0), enc(2.0)})),
            "matrix row 1 has 2 values but row 0 has 1");
  // A row count the bytes cannot hold fails at once.
  EXPECT_EQ(detail_of<OneMatrix<MatrixRows>>(cat({le64(1000), le64(0)})), "io error: unexpected end of file");
  // The row count is plausible here but row 0 claims 2^30 values with a single double behind it,
  // so the check has to cover value counts as well.
  EXPECT_EQ(detail_of<OneMatrix<MatrixRows>>(cat({le64(2), le64(1u << 30), enc(1.0)})), "io error: unexpected end of file");
}

TEST(BodyEncoding, Array3IsBlocksOfMatrices) {
  Array3 a(2, 1, 2);
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = static_cast<double>(i) + 0.5;
  const Bytes b = enc(a);
  // The block count comes first, then each block as a matrix of counted rows: one row of two
  // values. Block 0 holds 0.5 and 1.5, block 1 holds 2.5 and 3.5.
  EXPECT_EQ(b, cat({le64(2), le64(1), le64(2), enc(0.5), enc(1.5), le64(1), le64(2), enc(2.5), enc(3.5)}));
  EXPECT_EQ(b.size(), encoded_size(a));
  EXPECT_EQ(decode_body<Array3>(b), a);
  EXPECT_EQ(enc(Array3()), le64(0));
  // Three blocks without rows still write three zero row counts, so the first dimension survives
  // the round trip.
  EXPECT_EQ(decode_body<Array3>(enc(Array3(3, 0, 0))), Array3(3, 0, 0));
  // Blocks of unequal shape are not a 3-D array.
  EXPECT_EQ(detail_of<Array3>(cat({le64(2), le64(1), le64(1), enc(1.0), le64(1), le64(2), enc(1.0), enc(2.0)})),
            "3-D array block 1 is 1 x 2 but block 0 is 1 x 1");
  // The 16 padding bytes matter. A 1 x 1 block takes 24 bytes (row count, value count, value), and
  // the zero row count plus the padding gives exactly 24, so the length check passes and the shape
  // mismatch is reported. Without the padding, as in the next case, the input ends too early.
  EXPECT_EQ(detail_of<Array3>(cat({le64(2), le64(1), le64(1), enc(1.0), le64(0), Bytes(16, 0)})),
            "3-D array block 1 is 0 x 0 but block 0 is 1 x 1");
  // Fewer bytes than the later blocks need at block 0's shape: the input ends too early.
  EXPECT_EQ(detail_of<Array3>(cat({le64(2), le64(1), le64(1), enc(1.0), le64(0)})), "io error: unexpected end of file");
  // A block count the bytes cannot hold fails before the array is sized.
  tracking = true;
  largest_allocation = 0;
  // The header describes 2^20 blocks of 1 x 1000 doubles, over 8 GB, while the bytes hold one such
  // block. The input is built while tracking is on, so the limit below leaves room for its roughly
  // 8 KB buffers.
  const std::string huge = detail_of<Array3>(cat({le64(1u << 20), le64(1), le64(1000), Bytes(8000, 0)}));
  // Tracking ends before the checks, so that allocations made by the test framework are not
  // counted.
  tracking = false;
  EXPECT_EQ(huge, "io error: unexpected end of file");
  EXPECT_LT(largest_allocation, 100000u);
}

TEST(BodyEncoding, FloatsKeepTheirBits) {
  std::uint64_t payload_bits = 0x7FF8DEADBEEF0001ull;
  double nan_payload;
  std::memcpy(&nan_payload, &payload_bits, 8);
  const std::vector<double> values{nan_payload, -0.0, INFINITY, -INFINITY, 5e-324};
  const auto back = decode_body<std::vector<double>>(enc(values));
  ASSERT_EQ(back.size(), values.size());
  // NaN is unequal to itself and -0.0 equals 0.0, so the values are compared by their bytes.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::memcmp(&back[i], &values[i], 8), 0) << i;
  float fnan;
  const std::uint32_t fbits = 0xFFC00123u;
  // A NaN with its sign bit set and a payload; the round trip must keep both within four bytes.
  std::memcpy(&fnan, &fbits, 4);
  const float fback = decode_body<float>(enc(fnan));
  EXPECT_EQ(std::memcmp(&fback, &fnan, 4), 0);
}

TEST(BodyDecoding, ErrorDetails) {
  const std::string eof = "io error: unexpected end of file";
  EXPECT_EQ(detail_of<std::uint64_t>(Bytes(7, 0)), eof);
  EXPECT_EQ(detail_of<std::uint32_t>(Bytes(3, 0)), eof);
  EXPECT_EQ(detail_of<bool>(Bytes{}), eof);
  EXPECT_EQ(detail_of<std::optional<double>>(Bytes{}), eof);
  EXPECT_EQ(detail_of<std::optional<double>>(Bytes{1, 0, 0}), eof);
  EXPECT_EQ(detail_of<PriorKind>(Bytes{0, 0}), eof);
  // Five bytes cannot hold the 8-byte count, so this fails before any text is read.
  EXPECT_EQ(detail_of<std::string>(Bytes(5, 0)), eof);
  EXPECT_EQ(detail_of<std::vector<std::uint32_t>>(cat({le64(2), hex("01 00 00 00")})), eof);

  // The count is complete but the text is shorter than it says. This case has its own detail with
  // nothing after the colon, unlike the end-of-file text above.
  EXPECT_EQ(detail_of<std::string>(cat({le64(10), {'a', 'b', 'c'}})), "io error: ");
  EXPECT_EQ(detail_of<bool>(Bytes{2}), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(detail_of<std::optional<double>>(Bytes{7}), "tag for enum is not valid, found 7");
  // The tag is checked before the payload, so a bad tag is reported even though no payload bytes
  // follow.
  EXPECT_EQ(detail_of<std::optional<BatchNorm>>(Bytes{2}), "tag for enum is not valid, found 2");
  EXPECT_EQ(detail_of<PriorKind>(hex("03 00 00 00")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // The encoder kind has four variants: 4 is the first index past the end, 7 lies further out, and
  // 3 below is the last valid one.
  EXPECT_EQ(detail_of<EncoderKind>(hex("04 00 00 00")), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(detail_of<EncoderKind>(hex("07 00 00 00")), "invalid value: integer `7`, expected variant index 0 <= i < 4");
  EXPECT_EQ(detail_of<EncoderKind>(hex("03 00 00 00")), "<ok>");
  // A valid prefix decodes; what follows is never looked at.
  EXPECT_EQ(detail_of<std::uint32_t>(Bytes{1, 2, 3, 4, 0xFF}), "<ok>");
}

TEST(BodyDecoding, Utf8Errors) {
  struct Case {
    const char* bytes;
    const char* detail;
  };
  // The index is the offset where the bad sequence starts. "Invalid" gives the length of the part
  // that was still well formed: in E2 82 41 the first two bytes begin a three-byte character and
  // 41 cannot continue it, so 2 bytes. "Incomplete" means the string ended while the sequence
  // could still have been valid, as in 61 E2 82 from index 1.
  const Case cases[] = {
      {"FF", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"61 E2 82", "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"61 62 80", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"C0 AF", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"E0 80 80", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"ED A0 80", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"F4 90 80 80", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"E2 82 41", "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"F0 9F 98 41", "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"C3 A9 F0 9F 98", "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"C3", "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"F5 80", "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"C3 A9 E2 82 AC F0 9F 98 80", "<ok>"},
  };
  for (const auto& c : cases) {
    const Bytes raw = hex(c.bytes);
    // The length prefix is right for each case, so a failure can only come from the text check and
    // not from running out of input.
    EXPECT_EQ(detail_of<std::string>(cat({le64(raw.size()), raw})), c.detail) << c.bytes;
  }
  EXPECT_EQ(decode_body<std::string>(cat({le64(2), hex("C3 A9")})), "\xC3\xA9");
}

TEST(BodyDecoding, HugeCountsFailWithoutLargeAllocation) {
  const Bytes tail(9, 0);
  // A count of 2^60 with nine zero bytes behind it. The zeros let some readers decode an element
  // or two before the input ends, so they cover failure partway as well as at the start.
  auto huge = cat({le64(std::uint64_t{1} << 60), tail});
  largest_allocation = 0;
  tracking = true;
  const std::string d1 = detail_of<std::vector<double>>(huge);
  const std::string d2 = detail_of<std::vector<std::string>>(huge);
  const std::string d3 = detail_of<std::vector<std::vector<std::uint32_t>>>(huge);
  const std::string d4 = detail_of<std::vector<BatchNorm>>(huge);
  const std::string d5 = detail_of<OneMatrix<MatrixRows>>(huge);
  // The flat form gives rows, columns and a separate value count. Here 4 x 4 stands against a
  // count of 2^60, and the expected error is still the early end of input.
  const std::string d6 = detail_of<MaybeMatrix<MatrixFlat>>(cat({Bytes{1}, le64(4), le64(4), huge}));
  const std::string d7 = detail_of<std::vector<bool>>(huge);
  const std::string d8 = detail_of<ManyMatrices<MatrixRows>>(huge);
  const std::string d9 = detail_of<ManyMatrices<MatrixFlat>>(huge);
  tracking = false;
  for (const auto& d : {d1, d2, d3, d4, d5, d6, d7, d8, d9}) EXPECT_EQ(d, "io error: unexpected end of file");
  // The limit is 1 MiB, far below what the claimed counts would need but ample for small working
  // buffers and error strings.
  EXPECT_LT(largest_allocation, std::size_t{1} << 20);
}

TEST(BodyDecoding, ElementErrorsComeBeforeRunningOut) {
  // A count larger than the input still reads its elements one by one, so an element's own
  // error is reported where it stands.
  EXPECT_EQ(detail_of<std::vector<bool>>(cat({le64(10), {1, 2}})),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // Both elements present are valid, so this time the missing third one is what gets reported.
  EXPECT_EQ(detail_of<std::vector<bool>>(cat({le64(10), {1, 0}})), "io error: unexpected end of file");
  // The first element is absent (tag 0) and takes one byte, so the bad tag 5 is read as the second
  // element's tag, before the input runs out.
  EXPECT_EQ(detail_of<std::vector<std::optional<double>>>(cat({le64(3), {0, 5}})), "tag for enum is not valid, found 5");
  EXPECT_EQ(detail_of<std::vector<std::string>>(cat({le64(2), le64(1), {0xFF}, le64(0)})),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace modelfile_body_test
