// Records in model files: how a record's field list drives sizing, encoding and decoding.
//
// A record type declares its fields once, in file order, next to its definition:
//
//   template <class Archive> void fields(Archive& a, TopicModel& r) {
//     a(r.num_topics, r.num_words, r.topic_mask, ...);
//   }
//
// The same function is run by three archives: SizeArchive (exact encoded size, so the
// output buffer is allocated once), WriteArchive (appends to a BodyWriter) and ReadArchive
// (reads from a BodyReader). Save and load therefore cannot drift apart. A field's C++
// type picks its encoding:
//
//   bool, uint8_t, int8_t, uint32_t, uint64_t, int64_t, float, double   fixed width
//   std::string                                                           length + UTF-8
//   std::vector<T>                                                        count + elements
//   std::optional<T>                                                      tag byte + value
//   std::pair / std::tuple                                                the members in order
//   an enum E with `constexpr std::uint32_t enum_variants(E)` found by ADL  u32 variant index
//   Matrix                                    a "matrix": row count, then each row as a sequence
//   any type with fields()                                                a nested record
//
// Common field shapes: an optional training corpus is `std::optional<Corpus>` (fields in
// core/modelfile/records.hpp), a stored 2-D array `std::optional<SavedArray2>`, the f32 draws
// `std::optional<SavedArray3F32>` (saved_array.hpp), an initialisation text
// `std::optional<std::string>`, a fit history `std::vector<std::pair<std::uint64_t, double>>`,
// a group of three 8-byte values a small record or `std::tuple`. A "matrix" field whose data
// may be ragged by design is `std::vector<std::vector<double>>`.
//
// A state record is used the same way as a nested one: save_model_file(path, kind, state)
// and load_model_file<State>(path, kind) (or read_model_file + decode_body for a class that
// accepts several kinds). Give the state record its own validate_record for the checks
// that span its fields (for instance, a TopicModel against the training Corpus).
//
// After a record is read (nested or top-level), `validate_record(const R&)` runs when one exists for R
// (found by ADL), so that every record a file yields has been checked for consistency;
// it reports faults with invalid_model_file(). Decoding is strict and allocation is
// bounded by the bytes that remain: a count of fixed-width numbers that the input cannot
// hold fails before anything is allocated; other sequences reserve at most 1 MiB up front.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/header.hpp"

namespace merova {

class SizeArchive;
class WriteArchive;
class ReadArchive;

namespace archive_detail {

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};

template <class T>
inline constexpr bool is_number_v =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double>;

template <class T>
concept Enumeration = std::is_enum_v<T> && requires(T e) {
  { enum_variants(e) } -> std::convertible_to<std::uint32_t>;
};

template <class T>
concept Record = std::is_class_v<T> && requires(SizeArchive& a, T& r) { fields(a, r); };

template <class T>
concept Validated = requires(const T& r) { validate_record(r); };

// Memory reserved up front for a sequence never exceeds this many bytes.
inline constexpr std::size_t kReserveLimit = std::size_t{1} << 20;

template <class T> std::size_t size_of(const T& v);
template <class T> void write(BodyWriter& w, const T& v);
template <class T> void read(BodyReader& r, T& v);

// Smallest encoding of a T: that of a default T (empty sequences, absent options).
template <class T>
std::size_t min_size() {
  if constexpr (is_number_v<T> || std::is_same_v<T, bool>) {
    return sizeof(T);
  } else {
    static const std::size_t s = size_of(T{});
    return s;
  }
}

}  // namespace archive_detail

class SizeArchive {
 public:
  template <class... T>
  void operator()(const T&... v) {
    ((total += archive_detail::size_of(v)), ...);
  }
  std::size_t total = 0;
};

class WriteArchive {
 public:
  explicit WriteArchive(BodyWriter& w) : w_(w) {}
  template <class... T>
  void operator()(const T&... v) {
    (archive_detail::write(w_, v), ...);
  }

 private:
  BodyWriter& w_;
};

class ReadArchive {
 public:
  explicit ReadArchive(BodyReader& r) : r_(r) {}
  template <class... T>
  void operator()(T&... v) {
    (archive_detail::read(r_, v), ...);
  }

 private:
  BodyReader& r_;
};

namespace archive_detail {

template <class T>
std::size_t size_of(const T& v) {
  if constexpr (std::is_same_v<T, bool> || is_number_v<T>) {
    return sizeof(T);
  } else if constexpr (Enumeration<T>) {
    return 4;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (std::is_same_v<T, Matrix>) {
    return 8 + v.rows * (8 + v.cols * 8);
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, bool> || is_number_v<E>) {
      return 8 + v.size() * sizeof(E);
    } else {
      std::size_t s = 8;
      for (const auto& e : v) s += size_of(e);
      return s;
    }
  } else if constexpr (is_optional<T>::value) {
    return 1 + (v ? size_of(*v) : 0);
  } else if constexpr (is_pair<T>::value) {
    return size_of(v.first) + size_of(v.second);
  } else if constexpr (is_tuple<T>::value) {
    return std::apply([](const auto&... e) { return (std::size_t{0} + ... + size_of(e)); }, v);
  } else if constexpr (Record<T>) {
    SizeArchive a;
    fields(a, const_cast<T&>(v));
    return a.total;
  } else {
    static_assert(sizeof(T) == 0, "type has no model-file encoding");
  }
}

template <class T>
void write(BodyWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.write_u8(v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    w.write_i8(v);
  } else if constexpr (is_number_v<T>) {
    w.write_array(&v, 1);
  } else if constexpr (Enumeration<T>) {
    w.write_enum_index(static_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_string(v);
  } else if constexpr (std::is_same_v<T, Matrix>) {
    w.write_u64(v.rows);
    for (std::size_t i = 0; i < v.rows; ++i) {
      w.write_u64(v.cols);
      w.write_array(v.data.data() + i * v.cols, v.cols);
    }
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    w.write_u64(v.size());
    if constexpr (std::is_same_v<E, bool>) {
      for (bool b : v) w.write_bool(b);
    } else if constexpr (is_number_v<E>) {
      w.write_array(v.data(), v.size());
    } else {
      for (const auto& e : v) write(w, e);
    }
  } else if constexpr (is_optional<T>::value) {
    w.write_tag(v.has_value());
    if (v) write(w, *v);
  } else if constexpr (is_pair<T>::value) {
    write(w, v.first);
    write(w, v.second);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
  } else if constexpr (Record<T>) {
    WriteArchive a(w);
    fields(a, const_cast<T&>(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no model-file encoding");
  }
}

void read_matrix(BodyReader& r, Matrix& m);

template <class T>
void read(BodyReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.read_bool();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    v = r.read_u8();
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    v = r.read_i8();
  } else if constexpr (is_number_v<T>) {
    r.read_array(&v, 1);
  } else if constexpr (Enumeration<T>) {
    v = static_cast<T>(r.read_enum_index(enum_variants(T{})));
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.read_string();
  } else if constexpr (std::is_same_v<T, Matrix>) {
    read_matrix(r, v);
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    v.clear();
    if constexpr (std::is_same_v<E, bool>) {
      const std::uint64_t n = r.read_u64();
      v.reserve(std::min<std::uint64_t>(n, r.remaining()));
      for (std::uint64_t i = 0; i < n; ++i) v.push_back(r.read_bool());
    } else if constexpr (is_number_v<E>) {
      const std::uint64_t n = r.read_count_fitting(sizeof(E));
      v.resize(n);
      r.read_array(v.data(), n);
    } else {
      // Elements are read one by one (an element's own error comes first); the room
      // reserved is bounded by 1 MiB and by what the remaining bytes can hold.
      const std::uint64_t n = r.read_u64();
      v.reserve(std::min<std::uint64_t>({n, kReserveLimit / sizeof(E), r.remaining() / min_size<E>()}));
      for (std::uint64_t i = 0; i < n; ++i) {
        E e{};
        read(r, e);
        v.push_back(std::move(e));
      }
    }
  } else if constexpr (is_optional<T>::value) {
    if (r.read_tag()) {
      typename T::value_type e{};
      read(r, e);
      v = std::move(e);
    } else {
      v.reset();
    }
  } else if constexpr (is_pair<T>::value) {
    read(r, v.first);
    read(r, v.second);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](auto&... e) { (read(r, e), ...); }, v);
  } else if constexpr (Record<T>) {
    ReadArchive a(r);
    fields(a, v);
    if constexpr (Validated<T>) validate_record(std::as_const(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no model-file encoding");
  }
}

}  // namespace archive_detail

// Exact number of bytes `value` encodes to.
template <class T>
std::size_t encoded_size(const T& value) {
  return archive_detail::size_of(value);
}

// Appends `value` to `w`.
template <class T>
void encode_value(BodyWriter& w, const T& value) {
  archive_detail::write(w, value);
}

// Reads one `T` at the reader's position (nested records are validated as they are read).
template <class T>
T decode_value(BodyReader& r) {
  T value{};
  archive_detail::read(r, value);
  return value;
}

// The body of `record`, allocated once at its exact size.
template <class T>
std::vector<std::uint8_t> encode_body(const T& record) {
  BodyWriter w(encoded_size(record));
  encode_value(w, record);
  return std::move(w).take();
}

// Decodes a `T` from the start of `body`; bytes after it are ignored. Throws DecodeError.
template <class T>
T decode_body(std::span<const std::uint8_t> body) {
  BodyReader r(body);
  return decode_value<T>(r);
}

// Encodes header and `record` into one buffer and writes it to `path` (through a temporary
// file beside it, renamed over the target when complete).
template <class T>
void save_model_file(const std::string& path, ModelKind kind, const T& record) {
  BodyWriter w(kModelFileHeaderSize + encoded_size(record));
  write_model_header(w, kind);
  encode_value(w, record);
  write_file_atomically(path, w.bytes());
}

// Reads `path`, checks its header against `kind` and decodes the record.
template <class T>
T load_model_file(const std::string& path, ModelKind kind) {
  const ModelFile file = read_model_file(path, kind);
  return decode_body<T>(file.body());
}

}  // namespace merova
