// The byte-level encoding of model-file bodies: fixed-width little-endian numbers, strings
// and sequences prefixed by an unsigned 64-bit length, optional values behind one tag byte
// and enumerations as unsigned 32-bit variant indices. Records are their fields in order
// with nothing around them (see archive.hpp for how records drive these operations).
//
// BodyWriter appends into a buffer sized once up front; BodyReader is a bounds-checked
// cursor over an in-memory body. Every read checks the bytes that remain before it
// consumes or allocates anything, and every failure is a DecodeError.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace merova {

// A model-file body that does not decode (or whose decoded records are inconsistent).
// It is a ValueError whose message is "not a valid merova model file: {detail}", so it can
// travel to the Python boundary unchanged; `detail()` is the decoder's own text.
class DecodeError : public Error {
 public:
  explicit DecodeError(std::string detail);
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Raises the DecodeError for a record that decoded but breaks its own invariants.
[[noreturn]] void invalid_model_file(std::string detail);

// The detail texts of the decoder.
inline constexpr std::string_view kUnexpectedEnd = "io error: unexpected end of file";

// Checks UTF-8 the strict way (no surrogates, no overlong forms, nothing above U+10FFFF).
// Returns an empty string when `bytes` is valid, else the position text:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" (i = number of valid bytes before it).
std::string utf8_error_text(std::string_view bytes);

namespace body_detail {
template <class T>
inline void store_le(std::uint8_t* out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof(T));
  } else {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = raw[sizeof(T) - 1 - i];
  }
}
template <class T>
inline T load_le(const std::uint8_t* in) {
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, in, sizeof(T));
  } else {
    std::uint8_t raw[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = in[sizeof(T) - 1 - i];
    std::memcpy(&value, raw, sizeof(T));
  }
  return value;
}
}  // namespace body_detail

class BodyWriter {
 public:
  // `capacity` is the exact encoded size when known (the archive's size pass computes it).
  explicit BodyWriter(std::size_t capacity = 0) { buf_.reserve(capacity); }

  void write_u8(std::uint8_t v) { buf_.push_back(v); }
  void write_i8(std::int8_t v) { buf_.push_back(static_cast<std::uint8_t>(v)); }
  void write_bool(bool v) { buf_.push_back(v ? 1 : 0); }
  void write_u32(std::uint32_t v) { put(v); }
  void write_u64(std::uint64_t v) { put(v); }
  void write_i64(std::int64_t v) { put(v); }
  void write_f32(float v) { put(v); }
  void write_f64(double v) { put(v); }
  void write_string(std::string_view s) {
    write_u64(s.size());
    write_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // Tag byte of an optional value: 1 = present, 0 = absent.
  void write_tag(bool present) { buf_.push_back(present ? 1 : 0); }
  void write_enum_index(std::uint32_t index) { write_u32(index); }
  void write_bytes(const std::uint8_t* data, std::size_t n) { buf_.insert(buf_.end(), data, data + n); }
  // A run of fixed-width numbers, as a sequence body without its count.
  template <class T>
  void write_array(const T* data, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      write_bytes(reinterpret_cast<const std::uint8_t*>(data), n * sizeof(T));
    } else {
      for (std::size_t i = 0; i < n; ++i) put(data[i]);
    }
  }

  std::size_t size() const { return buf_.size(); }
  std::span<const std::uint8_t> bytes() const { return buf_; }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }

 private:
  template <class T>
  void put(T v) {
    const std::size_t at = buf_.size();
    buf_.resize(at + sizeof(T));
    body_detail::store_le(buf_.data() + at, v);
  }
  std::vector<std::uint8_t> buf_;
};

class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : data_(body.data()), size_(body.size()) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }

  std::uint8_t read_u8() { return get<std::uint8_t>(); }
  std::int8_t read_i8() { return static_cast<std::int8_t>(get<std::uint8_t>()); }
  bool read_bool();
  std::uint32_t read_u32() { return get<std::uint32_t>(); }
  std::uint64_t read_u64() { return get<std::uint64_t>(); }
  std::int64_t read_i64() { return get<std::int64_t>(); }
  float read_f32() { return get<float>(); }
  double read_f64() { return get<double>(); }
  std::string read_string();
  // Tag of an optional value: true when present; a byte other than 0 or 1 fails.
  bool read_tag();
  // Variant index of an enumeration with `variants` variants.
  std::uint32_t read_enum_index(std::uint32_t variants);
  // A sequence count whose elements take at least `min_element_size` bytes each; a count
  // the remaining bytes cannot hold fails at once (it could only end in the same error).
  std::uint64_t read_count_fitting(std::size_t min_element_size);
  // True when the next bytes are `bytes` (false when fewer remain); consumes nothing.
  bool next_bytes_are(std::span<const std::uint8_t> bytes) const {
    return bytes.size() <= remaining() && (bytes.empty() || std::memcmp(data_ + pos_, bytes.data(), bytes.size()) == 0);
  }
  // The next `n` raw bytes, consumed; fails when fewer remain.
  std::span<const std::uint8_t> read_bytes(std::size_t n) {
    need(n);
    const std::span<const std::uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // `n` fixed-width numbers into `out`; the caller has checked they fit (read_count_fitting).
  template <class T>
  void read_array(T* out, std::size_t n) {
    need(n * sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
      if (n != 0) std::memcpy(out, data_ + pos_, n * sizeof(T));
      pos_ += n * sizeof(T);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = get<T>();
    }
  }

  [[noreturn]] static void fail_end();

 private:
  void need(std::size_t n) const {
    if (n > size_ - pos_) fail_end();
  }
  template <class T>
  T get() {
    need(sizeof(T));
    T v = body_detail::load_le<T>(data_ + pos_);
    pos_ += sizeof(T);
    return v;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace merova
