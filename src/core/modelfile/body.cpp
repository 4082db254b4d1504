/*
 * Turns raw body bytes into checked values and raises a DecodeError for those that break the
 * encoding's rules. The readers pull a fixed-width value through the cursor first and then judge
 * it, so on failure the cursor already stands past that value. Strings go further: their bytes
 * pass through the UTF-8 check, whose empty result means valid and whose text otherwise becomes
 * part of the error.
 */
#include "core/modelfile/body.hpp"

#include "core/base/format.hpp"

namespace merova {

// The base is built before detail_, so the concatenation reads detail while it still holds its
// text; only then is it moved.
DecodeError::DecodeError(std::string detail)
    : Error(ErrorKind::ValueError, "not a valid merova model file: " + detail), detail_(std::move(detail)) {}

void invalid_model_file(std::string detail) { throw DecodeError(std::move(detail)); }

void BodyReader::fail_end() { throw DecodeError(std::string(kUnexpectedEnd)); }

bool BodyReader::read_bool() {
  const std::uint8_t b = read_u8();
  if (b > 1) throw DecodeError(fmt("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
  return b == 1;
}

bool BodyReader::read_tag() {
  const std::uint8_t t = read_u8();
  if (t > 1) throw DecodeError(fmt("tag for enum is not valid, found {}", t));
  return t == 1;
}

std::uint32_t BodyReader::read_enum_index(std::uint32_t variants) {
  const std::uint32_t i = read_u32();
  if (i >= variants)
    throw DecodeError(fmt("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, variants));
  return i;
}

std::uint64_t BodyReader::read_count_fitting(std::size_t min_element_size) {
  const std::uint64_t count = read_u64();
  // Dividing avoids the overflow that count * min_element_size could hit with a huge count. With
  // 20 bytes left and 8-byte elements, 20 / 8 = 2, so a count of 3 fails. min_element_size must
  // not be zero.
  if (count > remaining() / min_element_size) fail_end();
  return count;
}

std::string BodyReader::read_string() {
  const std::uint64_t len = read_u64();
  // The length is checked before anything is allocated; this failure has the short detail.
  if (len > remaining()) throw DecodeError("io error: ");
  std::string_view bytes(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(len));
  std::string bad = utf8_error_text(bytes);
  if (!bad.empty()) throw DecodeError("string is not valid utf8: " + bad);
  pos_ += static_cast<std::size_t>(len);
  return std::string(bytes);
}

namespace {
// Width of the sequence a first byte starts, 0 for a byte that cannot start one.
int utf8_width(unsigned char b) {
  if (b < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms.
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

std::string utf8_error_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Reports the first fault: `len` bytes form the invalid sequence, or the input ended
  // inside a sequence whose bytes so far were valid (len 0).
  auto invalid = [&](std::size_t len) { return fmt("invalid utf-8 sequence of {} bytes from index {}", len, i); };
  auto incomplete = [&] { return fmt("incomplete utf-8 byte sequence from index {}", i); };
  while (i < n) {
    // ASCII runs are skipped eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order doesn't matter. The
      // single-byte path below then walks up to the non-ASCII byte.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const int w = utf8_width(b0);
    if (w == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    const unsigned char b1 = p[i + 1];
    bool second_ok;
    // E0 and F0 narrow the second byte to exclude overlong forms, ED to exclude surrogates, F4 to
    // stay within U+10FFFF.
    switch (b0) {
      case 0xE0: second_ok = b1 >= 0xA0 && b1 <= 0xBF; break;
      case 0xED: second_ok = b1 >= 0x80 && b1 <= 0x9F; break;
      case 0xF0: second_ok = b1 >= 0x90 && b1 <= 0xBF; break;
      case 0xF4: second_ok = b1 >= 0x80 && b1 <= 0x8F; break;
      default: second_ok = is_cont(b1); break;
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < w; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete();
      // The k bytes before the bad one were valid: E2 82 41 at index 0 fails at k = 2 and reports
      // 2 bytes from index 0.
      if (!is_cont(p[i + static_cast<std::size_t>(k)])) return invalid(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(w);
  }
  return std::string();
}

}  // namespace merova
