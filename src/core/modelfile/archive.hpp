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
//   WidenedFloats (32-bit values held, saved_array.hpp)                   count + 64-bit floats
//   std::vector<T>                                                        count + elements
//   std::optional<T>                                                      tag byte + value
//   std::shared_ptr<const T> (a value several owners hold)                as std::optional<T>
//   std::pair / std::tuple / std::array                                   the members in order
//   an enum E with `constexpr std::uint32_t enum_variants(E)` found by ADL  u32 variant index
//   MatrixRows{&m} (a Matrix names its encoding, held.hpp)     row count, then each row as a sequence
//   Each<As>{&v} (a vector of values placed through As)                   count + elements as As
//   Array3                                    block count, then each block as a matrix
//   any type with fields()                                                a nested record
//   a stored form (StoredOptional, ... in held.hpp)                     its `Stored` type
//
// Where a member's type alone does not say how its file keeps it (a Matrix in either encoding,
// a member the file may lack, a setting kept in another form), fields() places it through a
// field form; held.hpp lists the whole set.
//
// A state record holds the constructor's settings as one member record (`CtmSettings
// settings;`), and its fields() places each setting where the file has it, among the other
// fields: a setting is declared once, and a loaded object takes its settings from the record.
//
// A setting the record holds in another form than the file keeps it (a sampler kept as flags
// or as its name, a value kept as an optional) is placed through a stored form: a small object
// made in fields() that points at the setting, with a `Stored` type, `stored()` giving the
// file's value and `restore(Stored&&)` taking it back (a value it cannot hold is a DecodeError):
//
//   StoredOptional<std::uint64_t> batch{&s.settings.pca_batch_size, 128};
//   a(s.settings.seed, batch, s.fitted);
//
// Common field shapes: an optional training corpus is `std::optional<Corpus>` (fields in
// core/modelfile/records.hpp; one the record shares, `std::shared_ptr<const Corpus>`, is kept
// the same way). A dense matrix is kept in one of two encodings, which give different bytes, so
// a member keeps the one its files have and its record names it (held.hpp; a bare `Matrix`
// field does not compile): MatrixRows, the row-sequence "matrix" above; or MatrixFlat (rows,
// cols, row-major values), also checked as it is read as CheckedAsRead<MatrixFlat>. The f32 draws are `std::optional<Array3F32>` (saved_array.hpp), an
// initialisation text `std::optional<std::string>`, a fit history
// `std::vector<std::pair<std::uint64_t, double>>`, a group of three 8-byte values a small
// record or `std::tuple`. A "matrix" field whose data may be ragged by design is
// `std::vector<std::vector<double>>`.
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
//
// Records that end early. A record that gained fields after files were written marks,
// inside fields(), where those older files end. Each field after the mark may be missing
// when the input ends exactly before it; it and every later field then keep the values of
// a value-initialised record, so the defaults are the record's default member
// initializers (the decoder always reads into a fresh `R{}`):
//
//   struct StmState {
//     CtmSettings settings;  ...  std::optional<Corpus> corpus;   // settings.variational = "laplace"
//     double bound = std::numeric_limits<double>::quiet_NaN();
//     std::vector<double> bound_history;  ...
//   };
//   template <class Archive> void fields(Archive& a, StmState& s) {
//     a(s.settings.num_topics, ..., s.corpus);
//     a.may_end_here();  // files written before `bound` existed end here
//     a(s.bound, s.bound_history, ..., s.settings.variational, ...);
//   }
//
// Saving writes every field. An input that ends anywhere else (before the mark, or inside a
// field after it) is still "io error: unexpected end of file". The end of input is the end
// of the body (or of an extension's payload, below), so the mark belongs in a state record
// or an extension's record, not in a record nested before other fields.
//
// Extensions. Data that a file format fixed without it goes after the record's last field
// as an extension: 8 ASCII tag bytes, the payload's byte length (u64), then the payload
// (the value's encoding). Loaders ignore bytes after a record, so files with the extension
// stay readable by builds without it, and files without it by builds with it:
//
//   struct KeywordDictionary { std::vector<std::string> names; std::vector<std::vector<std::string>> lists; };
//   template <class Archive> void fields(Archive& a, KeywordDictionary& k) { a(k.names, k.lists); }
//   template <class Archive> void fields(Archive& a, KeyAtmState& s) {
//     a(s.num_topics, ..., s.theta_draws);               // the fields the format fixes
//     a.extension("KATMKEYS", s.keywords);               // std::optional<KeywordDictionary>
//   }
//
// A std::optional value is written only when present and reads as nullopt when the
// extension is absent; so is a value held with its presence in a flag (Held, in held.hpp),
// the flag read back as whether the extension is there; any other value is always written and
// keeps its default when absent.
// On load the extension is absent when the bytes after the last field do not begin with its
// tag (the input ends there, or holds bytes the format ignores anyway). When the tag is
// there, a length beyond the input or a payload that does not decode or validate fails with
// "not a valid merova model file: extension {tag}: {detail}". The payload is decoded on its
// own bytes: bytes after its value are ignored, and its record may use may_end_here(), so an
// extension grows the way a body does. Several extensions follow each other in the order
// fields() names them; no field may follow an extension.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/header.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/saved_array.hpp"

namespace merova {

class SizeArchive;
class WriteArchive;
class ReadArchive;

namespace archive_detail {

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_shared : std::false_type {};
template <class T> struct is_shared<std::shared_ptr<const T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_each : std::false_type {};
template <class As> struct is_each<Each<As>> : std::true_type {};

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

template <class T>
concept StoredForm = requires(const T& f, T& g, typename T::Stored&& s) {
  f.stored();
  g.restore(std::move(s));
};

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

// Extensions: tags, payloads and the pieces that need no template.
inline constexpr std::size_t kExtensionTagSize = 8;

template <std::size_t N>
constexpr std::string_view extension_tag(const char (&tag)[N]) {
  static_assert(N == kExtensionTagSize + 1, "an extension tag is 8 ASCII characters");
  return std::string_view(tag, kExtensionTagSize);
}

// A field type pointing at a value and at the flag that says whether it is there (Held).
template <class T>
concept Flagged = requires(const T& v) {
  *v.value;
  { v.held.get(v.value) } -> std::convertible_to<bool>;
};

// The value an extension's payload encodes: the held value of a std::optional or of a flagged
// value, nullptr when it is absent (nothing is written), else the value itself.
template <class T>
const auto* extension_payload(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? &*v : nullptr;
  } else if constexpr (Flagged<T>) {
    return v.held.get(v.value) ? v.value : nullptr;
  } else {
    return &v;
  }
}

// Consumes the extension tagged `tag` at the reader's position and returns its payload;
// nullopt (consuming nothing) when the next bytes are not the tag.
std::optional<std::span<const std::uint8_t>> find_extension(BodyReader& r, std::string_view tag);
// The DecodeError for a payload that failed with `e`: "extension {tag}: {detail}".
[[noreturn]] void fail_extension(std::string_view tag, const DecodeError& e);
[[noreturn]] void field_after_extension();

}  // namespace archive_detail

// In every archive, may_end_here() marks where older files of a record end and
// extension(tag, value) adds an extension after the last field (see the top of this file).
class SizeArchive {
 public:
  template <class... T>
  void operator()(const T&... v) {
    if (closed_) archive_detail::field_after_extension();
    ((total += archive_detail::size_of(v)), ...);
  }
  void may_end_here() {}
  template <std::size_t N, class T>
  void extension(const char (&tag)[N], const T& v) {
    (void)archive_detail::extension_tag(tag);
    closed_ = true;
    if (const auto* p = archive_detail::extension_payload(v))
      total += archive_detail::kExtensionTagSize + 8 + archive_detail::size_of(*p);
  }
  std::size_t total = 0;

 private:
  bool closed_ = false;
};

class WriteArchive {
 public:
  explicit WriteArchive(BodyWriter& w) : w_(w) {}
  template <class... T>
  void operator()(const T&... v) {
    if (closed_) archive_detail::field_after_extension();
    (archive_detail::write(w_, v), ...);
  }
  void may_end_here() {}
  template <std::size_t N, class T>
  void extension(const char (&tag)[N], const T& v) {
    const std::string_view t = archive_detail::extension_tag(tag);
    closed_ = true;
    const auto* p = archive_detail::extension_payload(v);
    if (!p) return;
    w_.write_bytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    w_.write_u64(archive_detail::size_of(*p));
    archive_detail::write(w_, *p);
  }

 private:
  BodyWriter& w_;
  bool closed_ = false;
};

class ReadArchive {
 public:
  explicit ReadArchive(BodyReader& r) : r_(r) {}
  template <class... T>
  void operator()(T&... v) {
    if (closed_) archive_detail::field_after_extension();
    (field(v), ...);
  }
  void may_end_here() { may_end_ = true; }
  template <std::size_t N, class T>
  void extension(const char (&tag)[N], T& v) {
    const std::string_view t = archive_detail::extension_tag(tag);
    closed_ = true;
    const auto payload = archive_detail::find_extension(r_, t);
    if constexpr (archive_detail::Flagged<T>) v.held.put(v.value, payload.has_value());
    if (!payload) return;
    BodyReader sub(*payload);
    try {
      if constexpr (archive_detail::is_optional<T>::value) {
        typename T::value_type e{};
        archive_detail::read(sub, e);
        v = std::move(e);
      } else if constexpr (archive_detail::Flagged<T>) {
        archive_detail::read(sub, *v.value);
      } else {
        archive_detail::read(sub, v);
      }
    } catch (const DecodeError& e) {
      archive_detail::fail_extension(t, e);
    }
  }

 private:
  template <class T>
  void field(T& v) {
    // Past the mark, an input that ends at this field boundary leaves this field and
    // every later one as the fresh record has them.
    if (ended_) return;
    if (may_end_ && r_.remaining() == 0) {
      ended_ = true;
      return;
    }
    archive_detail::read(r_, v);
  }

  BodyReader& r_;
  bool may_end_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

namespace archive_detail {

template <class T>
std::size_t size_of(const T& v) {
  if constexpr (std::is_same_v<T, bool> || is_number_v<T>) {
    return sizeof(T);
  } else if constexpr (Enumeration<T>) {
    return 4;
  } else if constexpr (StoredForm<T>) {
    return size_of(v.stored());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (std::is_same_v<T, WidenedFloats>) {
    return 8 + v.values->size() * 8;
  } else if constexpr (std::is_same_v<T, Matrix>) {
    static_assert(sizeof(T) == 0, "a Matrix field names its encoding: MatrixRows{&m} or MatrixFlat{&m}");
  } else if constexpr (std::is_same_v<T, MatrixRows>) {
    return 8 + v.value->rows * (8 + v.value->cols * 8);
  } else if constexpr (is_each<T>::value) {
    std::size_t s = 8;
    for (auto& e : *v.value) s += size_of(typename T::Form{&e});
    return s;
  } else if constexpr (std::is_same_v<T, Array3>) {
    return 8 + v.d0 * (8 + v.d1 * (8 + v.d2 * 8));
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, bool> || is_number_v<E>) {
      return 8 + v.size() * sizeof(E);
    } else {
      std::size_t s = 8;
      for (const auto& e : v) s += size_of(e);
      return s;
    }
  } else if constexpr (is_optional<T>::value || is_shared<T>::value) {
    return 1 + (v ? size_of(*v) : 0);
  } else if constexpr (is_pair<T>::value) {
    return size_of(v.first) + size_of(v.second);
  } else if constexpr (is_tuple<T>::value || is_array<T>::value) {
    return std::apply([](const auto&... e) { return (std::size_t{0} + ... + size_of(e)); }, v);
  } else if constexpr (Record<T>) {
    SizeArchive a;
    fields(a, const_cast<T&>(v));
    return a.total;
  } else {
    static_assert(sizeof(T) == 0, "type has no model-file encoding");
  }
}

// The count, then every value widened to 64 bits; and back, each narrowed to the nearest float.
void write_widened(BodyWriter& w, const std::vector<float>& values);
void read_widened(BodyReader& r, std::vector<float>& values);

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
  } else if constexpr (StoredForm<T>) {
    write(w, v.stored());
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_string(v);
  } else if constexpr (std::is_same_v<T, WidenedFloats>) {
    write_widened(w, *v.values);
  } else if constexpr (std::is_same_v<T, Matrix>) {
    static_assert(sizeof(T) == 0, "a Matrix field names its encoding: MatrixRows{&m} or MatrixFlat{&m}");
  } else if constexpr (std::is_same_v<T, MatrixRows>) {
    const Matrix& m = *v.value;
    w.write_u64(m.rows);
    for (std::size_t i = 0; i < m.rows; ++i) {
      w.write_u64(m.cols);
      w.write_array(m.data.data() + i * m.cols, m.cols);
    }
  } else if constexpr (is_each<T>::value) {
    w.write_u64(v.value->size());
    for (auto& e : *v.value) write(w, typename T::Form{&e});
  } else if constexpr (std::is_same_v<T, Array3>) {
    w.write_u64(v.d0);
    for (std::size_t i = 0; i < v.d0; ++i) {
      w.write_u64(v.d1);
      for (std::size_t j = 0; j < v.d1; ++j) {
        w.write_u64(v.d2);
        w.write_array(v.data.data() + (i * v.d1 + j) * v.d2, v.d2);
      }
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
  } else if constexpr (is_optional<T>::value || is_shared<T>::value) {
    w.write_tag(static_cast<bool>(v));
    if (v) write(w, *v);
  } else if constexpr (is_pair<T>::value) {
    write(w, v.first);
    write(w, v.second);
  } else if constexpr (is_tuple<T>::value || is_array<T>::value) {
    std::apply([&](const auto&... e) { (write(w, e), ...); }, v);
  } else if constexpr (Record<T>) {
    WriteArchive a(w);
    fields(a, const_cast<T&>(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no model-file encoding");
  }
}

void read_matrix(BodyReader& r, Matrix& m);
void read_array3(BodyReader& r, Array3& a);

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
  } else if constexpr (StoredForm<T>) {
    typename T::Stored s{};
    read(r, s);
    v.restore(std::move(s));
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.read_string();
  } else if constexpr (std::is_same_v<T, WidenedFloats>) {
    read_widened(r, *v.values);
  } else if constexpr (std::is_same_v<T, Matrix>) {
    static_assert(sizeof(T) == 0, "a Matrix field names its encoding: MatrixRows{&m} or MatrixFlat{&m}");
  } else if constexpr (std::is_same_v<T, MatrixRows>) {
    read_matrix(r, *v.value);
  } else if constexpr (is_each<T>::value) {
    // As a sequence of the elements' own type: the room reserved is bounded by 1 MiB and by
    // what the remaining bytes can hold.
    using E = typename T::Element;
    auto& out = *v.value;
    out.clear();
    const std::uint64_t n = r.read_u64();
    static const std::size_t least = [] {
      E e{};
      return size_of(typename T::Form{&e});
    }();
    out.reserve(std::min<std::uint64_t>({n, kReserveLimit / sizeof(E), r.remaining() / least}));
    for (std::uint64_t i = 0; i < n; ++i) {
      E e{};
      typename T::Form form{&e};
      read(r, form);
      out.push_back(std::move(e));
    }
  } else if constexpr (std::is_same_v<T, Array3>) {
    read_array3(r, v);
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
  } else if constexpr (is_shared<T>::value) {
    if (r.read_tag()) {
      std::remove_const_t<typename T::element_type> e{};
      read(r, e);
      v = std::make_shared<const std::remove_const_t<typename T::element_type>>(std::move(e));
    } else {
      v.reset();
    }
  } else if constexpr (is_pair<T>::value) {
    read(r, v.first);
    read(r, v.second);
  } else if constexpr (is_tuple<T>::value || is_array<T>::value) {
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
