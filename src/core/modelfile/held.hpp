// The field forms of model-file records: small objects made in a record's fields() that point at
// the record's own members and say how the file keeps them, where the member's C++ type alone
// does not (archive.hpp gives the encoding of each type). This is the whole set:
//
// How a value is encoded
//   a Matrix has two encodings, which give different bytes; every Matrix field names the one its
//   files have (the archive refuses a bare Matrix):
//   MatrixRows{&m}          row count, then each row as a counted sequence
//   MatrixFlat{&m}          rows, cols, then the rows x cols values row-major; the value count is
//                           not checked against the shape as it is read: the record's checks run
//                           first, then check_held_matrix
//   CheckedAsRead<MatrixFlat>{&m}  the flat encoding, its value count checked as it is read
//                           ("corrupt saved 2-D array", before the fields after it are read)
//   Each<As>{&v}            a std::vector, its count then each element placed through As (a
//                           vector of matrices: Each<MatrixRows>)
//   WidenedFloats{&v}       32-bit floats as a counted sequence of 64-bit floats (saved_array.hpp)
//   WidenedArray3F32 (member) an Array3F32 kept as a SavedArray3, checked as read (saved_array.hpp)
//
//   The forms below that take `As` place their value as it says: through one of the forms above,
//   or as plain T by default; a Matrix (or a vector of them) always names its As.
//
// Whether the file held a member (the file keeps it as a std::optional; the record holds it plain)
//   Held<T, As>             written present unless the record says it is not held; read back with
//                           that recorded (an absent member keeps its default)
//   OptionalAs<T, As>       a std::optional<T> member placed with As
//   AlwaysHeld<T, As>       always written present (a fit holds it); an absent one read back keeps
//                           its default and is recorded as not held
//   HeldWith<T, As>         written present with the held member it follows; read back as a
//                           fallback where the file holds that member but not this one
//   HeldIn<&Part::member>   a member of an optional part of the record (one path's result);
//                           HeldIn<&Part::member, as<As>> places it with As
//   FitField<T, As>         written present exactly while a record also saved without its fit holds
//                           its fit (take_fit keeps the fit or drops it on load)
//
// Settings kept in another form than the record holds them
//   StoredOptional<T, As>   a value kept as a std::optional, always written present
//   StoredChoice<E, Flag>   a two-valued enum kept as a flag
//   StoredName<E>           an enum kept as its name
//   StoredFlags<E, N>       an enum kept as N flags
//   Derived<T>              a value the file keeps that the record derives from other members
//
// Which members the file held. A record keeps it in one member, `HeldFields held;`, that the read
// archive fills as the fields() walk meets each held member; the record's checks and loader ask it
// (`s.held(s.corpus)`), and a save writes absent what it does not hold. A record made by a fit
// holds every member; set_all(false) makes one that holds none (an object saved without its fit):
//
//   struct GsdmmState : GsdmmFit { GsdmmSettings settings{0}; bool fitted = false; HeldFields held; };
//   template <class Archive> void fields(Archive& a, GsdmmState& s) {
//     Held<Matrix, MatrixFlat> topic_word{&s.topic_word, &s.held};
//     Held<Corpus> corpus{&s.corpus, &s.held};
//     a(s.settings.max_topics, ..., topic_word, ..., corpus, s.trace, s.topic_names, s.model);
//   }
//   if (s.fitted && !s.held(s.corpus)) invalid_model_file("a fitted GSDMM has no training corpus");
//
// A form that follows another member names it (`HeldWith<double> error{&s.error,
// s.held.of(s.topic_word), kNaN};`), and a member of an optional part is asked by its path
// (`s.held.in<&EtmEmFit::mu>(s.em_result)`). The forms also take a flag of the record's own
// (`bool*`) in place of `&s.held`, for records that keep one flag per member or share one among
// several.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/saved_array.hpp"

namespace merova {

// ---------------------------------------------------------------------------------------------
// The two encodings of a Matrix. The archive writes and reads MatrixRows itself (archive.hpp).

struct MatrixRows {
  Matrix* value;
};

struct MatrixFlat {
  Matrix* value;
};
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "matrix sizes are stored as they are held");
template <class Archive>
void fields(Archive& a, MatrixFlat& m) {
  a(m.value->rows, m.value->cols, m.value->data);
}

// The flat encoding whose value count is checked as soon as it is read.
template <class As>
struct CheckedAsRead {
  static_assert(std::is_same_v<As, MatrixFlat>, "only a flat matrix has a value count to check as read");
  Matrix* value;
};
template <class Archive, class As>
void fields(Archive& a, CheckedAsRead<As>& m) {
  As form{m.value};
  a(form);
}
// ValueError "corrupt saved 2-D array: {}" unless the values fill the shape.
inline void validate_record(const CheckedAsRead<MatrixFlat>& m) {
  check_saved_values("2-D", {m.value->rows, m.value->cols}, m.value->data.size());
}

// A std::vector whose elements are placed through `As` (the archive writes the count, then each).
template <class As>
struct Each {
  using Form = As;
  using Element = std::remove_pointer_t<decltype(As::value)>;
  std::vector<Element>* value;
};

// `v` placed in the archive as `As` says: itself, or through a form pointing at it.
template <class As, class Archive, class T>
void place_as(Archive& a, T& v) {
  if constexpr (std::is_same_v<As, T>) {
    a(v);
  } else {
    As form{&v};
    a(form);
  }
}

// ---------------------------------------------------------------------------------------------
// Which members the file held.

class HeldFlag;

// Keyed by each member's place in the record (its offset from this member), so that a copied or
// moved record answers for its own members. Members not set answer as set_all last said (held,
// for a fresh record).
class HeldFields {
 public:
  // Whether the file held `member`, a member of the record this is part of.
  template <class T>
  bool operator()(const T& member) const {
    return holds(key(&member));
  }
  template <class T>
  void set(const T& member, bool held) {
    set_key(key(&member), held);
  }
  void set_all(bool held) {
    default_ = held;
    differing_.clear();
  }
  // Whether the file held the member `Path` names in the optional `part` (a HeldIn member); an
  // absent part's members too.
  template <auto... Path, class Part>
  bool in(const std::optional<Part>& part) const {
    return holds(key_in<Path...>(part));
  }
  template <auto... Path, class Part>
  void set_in(const std::optional<Part>& part, bool held) {
    set_key(key_in<Path...>(part), held);
  }
  // A flag that answers for `member`, for a form that follows another member (HeldWith).
  template <class T>
  HeldFlag of(const T& member);

  bool operator==(const HeldFields&) const = default;

 private:
  friend class HeldFlag;

  std::ptrdiff_t key(const void* member) const {
    return static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(member) -
                                       reinterpret_cast<std::uintptr_t>(this));
  }
  // The key of a member of an optional part: the part's place plus the member's place in a Part,
  // the same whether the part is there or not.
  template <auto... Path, class Part>
  std::ptrdiff_t key_in(const std::optional<Part>& part) const {
    static const Part probe{};
    const auto* member = &(probe .* ... .* Path);
    const std::ptrdiff_t inside = static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(member) -
                                                              reinterpret_cast<std::uintptr_t>(&probe));
    return key(&part) + inside;
  }
  bool holds(std::ptrdiff_t key) const {
    return std::binary_search(differing_.begin(), differing_.end(), key) != default_;
  }
  void set_key(std::ptrdiff_t key, bool held) {
    const auto at = std::lower_bound(differing_.begin(), differing_.end(), key);
    const bool listed = at != differing_.end() && *at == key;
    if (held != default_ && !listed)
      differing_.insert(at, key);
    else if (held == default_ && listed)
      differing_.erase(at);
  }

  bool default_ = true;
  std::vector<std::ptrdiff_t> differing_;  // sorted: the members whose answer is not default_
};

// Where a form keeps whether the file held its member: the record's HeldFields (the form's own
// member, or the one HeldFields::of names), a flag of the record's own, or nowhere (always held).
class HeldFlag {
 public:
  HeldFlag() = default;
  HeldFlag(bool* flag) : flag_(flag) {}                              // NOLINT
  HeldFlag(const bool* flag) : flag_(const_cast<bool*>(flag)) {}     // NOLINT (read only)
  HeldFlag(HeldFields* fields) : fields_(fields) {}                  // NOLINT

  // `own` is the form's member.
  bool get(const void* own) const {
    if (flag_) return *flag_;
    if (fields_) return fields_->holds(keyed_ ? key_ : fields_->key(own));
    return true;
  }
  // The flag of the member `Path` names in `part`, for a HeldIn member.
  template <auto... Path, class Part>
  HeldFlag in_part(const std::optional<Part>& part) const {
    if (!fields_ || keyed_) return *this;
    return HeldFlag(fields_, fields_->key_in<Path...>(part));
  }
  void put(const void* own, bool held) const {
    if (flag_)
      *flag_ = held;
    else if (fields_)
      fields_->set_key(keyed_ ? key_ : fields_->key(own), held);
  }

 private:
  friend class HeldFields;
  HeldFlag(HeldFields* fields, std::ptrdiff_t key) : fields_(fields), key_(key), keyed_(true) {}

  bool* flag_ = nullptr;
  HeldFields* fields_ = nullptr;
  std::ptrdiff_t key_ = 0;
  bool keyed_ = false;
};

template <class T>
HeldFlag HeldFields::of(const T& member) {
  return HeldFlag(this, key(&member));
}

// The tag byte of a held member: `present` as written; as read, also put into `flag` for `member`.
struct HeldTag {
  using Stored = std::optional<std::tuple<>>;
  bool present;
  HeldFlag flag{};
  const void* member = nullptr;
  Stored stored() const { return present ? Stored(std::tuple<>{}) : Stored(); }
  void restore(Stored&& s) {
    present = s.has_value();
    flag.put(member, present);
  }
};

template <class T, class As = T>
struct Held {
  T* value;
  HeldFlag held;
};
template <class Archive, class T, class As>
void fields(Archive& a, Held<T, As>& h) {
  HeldTag tag{h.held.get(h.value), h.held, h.value};
  a(tag);
  if (tag.present) place_as<As>(a, *h.value);
}

template <class T, class As>
struct OptionalAs {
  std::optional<T>* value;
};
template <class Archive, class T, class As>
void fields(Archive& a, OptionalAs<T, As>& m) {
  HeldTag tag{m.value->has_value()};
  a(tag);
  if (!tag.present) {
    m.value->reset();
    return;
  }
  if (!*m.value) m.value->emplace();
  place_as<As>(a, **m.value);
}

// Several members sharing one flag of the record's own: it then says whether the file held
// them all.
template <class T, class As = T>
struct AlwaysHeld {
  T* value;
  HeldFlag held{};
};
template <class Archive, class T, class As>
void fields(Archive& a, AlwaysHeld<T, As>& h) {
  HeldTag tag{true};
  a(tag);
  if (tag.present)
    place_as<As>(a, *h.value);
  else
    h.held.put(h.value, false);
}

// `held` answers for the member this one follows (HeldFields::of, or that member's flag).
template <class T, class As = T>
struct HeldWith {
  T* value;
  HeldFlag held;
  T fallback{};
};
template <class Archive, class T, class As>
void fields(Archive& a, HeldWith<T, As>& h) {
  const bool with = h.held.get(h.value);
  HeldTag tag{with};
  a(tag);
  if (tag.present)
    place_as<As>(a, *h.value);
  else if (with)
    *h.value = std::move(h.fallback);
}

// Written present when the part exists and is held; read back into the part, made as soon as
// the file holds one of its members. The member is named by its path from the part (one member
// pointer, or several for a member of a member), and placed as itself or, after the path, as
// `as<Form>` says (a Matrix names its encoding so):
//
//   HeldIn<&EtmEmFit::mu> mu{&s.em_result, &s.held};
//   HeldIn<&EtmEmFit::topic_word, as<MatrixRows>> topic_word{&s.em_result, &s.held};
//   HeldIn<&EtmVaeFit::encoder, &TwoLayerEncoder::hidden> hidden{&s.vae_result, &s.held};
//   s.held.in<&EtmEmFit::mu>(s.em_result)
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};
template <class Form>
struct PlacedAs {};
template <class Form>
inline constexpr PlacedAs<Form> as{};

namespace held_detail {

template <class T>
struct PlacedForm {
  static constexpr bool named = false;
};
template <class Form>
struct PlacedForm<PlacedAs<Form>> {
  static constexpr bool named = true;
  using type = Form;
};
// Of a template argument (an object argument's type is const).
template <auto V>
using PlacedFormOf = PlacedForm<std::remove_cv_t<decltype(V)>>;

// A HeldIn's arguments taken apart: the member's path, and the form placing it (void: itself).
template <class Form, auto... Path>
struct PathAs {
  using Placing = Form;
  template <class Part>
  static auto& member(Part& part) {
    return (part .* ... .* Path);
  }
  template <class Part>
  static HeldFlag flag(const HeldFlag& held, const std::optional<Part>& part) {
    return held.template in_part<Path...>(part);
  }
};
template <class Done, auto... Args>
struct SplitPath {
  using type = Done;
};
template <bool Named, class Done, auto Next, auto... Rest>
struct SplitStep;
template <auto... Path, auto Next>
struct SplitStep<true, PathAs<void, Path...>, Next> {
  using type = PathAs<typename PlacedFormOf<Next>::type, Path...>;
};
template <auto... Path, auto Next, auto... Rest>
struct SplitStep<false, PathAs<void, Path...>, Next, Rest...> {
  using type = typename SplitPath<PathAs<void, Path..., Next>, Rest...>::type;
};
template <auto... Path, auto Next, auto... Rest>
struct SplitPath<PathAs<void, Path...>, Next, Rest...> {
  static_assert(!PlacedFormOf<Next>::named || sizeof...(Rest) == 0, "as<Form> ends a HeldIn's path");
  using type = typename SplitStep<PlacedFormOf<Next>::named, PathAs<void, Path...>, Next, Rest...>::type;
};

}  // namespace held_detail

template <auto First, auto... Rest>
struct HeldIn {
  std::optional<typename MemberOf<decltype(First)>::Class>* part;
  HeldFlag held;
};
template <class Archive, auto... Args>
void fields(Archive& a, HeldIn<Args...>& h) {
  using Path = typename held_detail::SplitPath<held_detail::PathAs<void>, Args...>::type;
  const HeldFlag flag = Path::flag(h.held, *h.part);
  HeldTag tag{h.part->has_value() && flag.get(nullptr), flag};
  a(tag);
  if (!tag.present) return;
  if (!*h.part) h.part->emplace();
  auto& member = Path::member(**h.part);
  using T = std::remove_reference_t<decltype(member)>;
  place_as<std::conditional_t<std::is_void_v<typename Path::Placing>, T, typename Path::Placing>>(a, member);
}

// A member of a fit in a record that is also saved without its fit, kept as a std::optional<T>:
// written present exactly when the record holds its fit (`*with_fit`) and `held` (where given)
// says the member is held; read back with that recorded. An absent member keeps its default,
// for the record's checks and its loader to fill.
//
//   FitField<double> nu{&s.nu, &s.fitted};
//   FitField<Matrix, MatrixRows> phi_bar{&s.phi_bar, &s.fitted, &s.held};
template <class T, class As = T>
struct FitField {
  T* value;
  const bool* with_fit;
  HeldFlag held{};
};
template <class Archive, class T, class As>
void fields(Archive& a, FitField<T, As>& f) {
  HeldTag tag{*f.with_fit && f.held.get(f.value)};
  a(tag);
  f.held.put(f.value, tag.present);  // also as written: a record saved without its fit holds none
  if (tag.present) place_as<As>(a, *f.value);
}

// Of a record read with FitField members: sets its `with_fit` to `holds` and returns it; a
// record without its fit gets its fit's members (its `Fit` part) back at their defaults,
// whatever the file held of them.
template <class Fit, class Record>
bool take_fit(Record& r, bool holds) {
  r.with_fit = holds;
  if (!holds) static_cast<Fit&>(r) = Fit{};
  return holds;
}

// ---------------------------------------------------------------------------------------------
// Settings kept in another form.

// A value the file keeps that the record derives from its other members: written as `written`
// (computed in fields()), read back into `*read`.
template <class T>
struct Derived {
  using Stored = T;
  T written;
  T* read;
  Stored stored() const { return written; }
  void restore(Stored&& s) { *read = std::move(s); }
};

// A copy of a T that the file keeps as `As` places it (a stored form's value).
template <class T, class As>
struct PlacedCopy {
  T value;
};
template <class Archive, class T, class As>
void fields(Archive& a, PlacedCopy<T, As>& c) {
  place_as<As>(a, c.value);
}

// A value kept as a std::optional that is always written present; an absent one (files
// written before the value was kept) restores `fallback`. A value placed as itself is kept as a
// std::optional<T>; one placed through a form as a copy that form places.
template <class T, class As = T>
struct StoredOptional {
  static constexpr bool kPlain = std::is_same_v<As, T>;
  using Stored = std::optional<std::conditional_t<kPlain, T, PlacedCopy<T, As>>>;
  T* value;
  T fallback;
  Stored stored() const {
    if constexpr (kPlain)
      return *value;
    else
      return PlacedCopy<T, As>{*value};
  }
  void restore(Stored&& s) {
    if (!s)
      *value = fallback;
    else if constexpr (kPlain)
      *value = std::move(*s);
    else
      *value = std::move(s->value);
  }
};

// A setting held as an enum E of two values and kept as a flag (a bool, or a byte whose every
// value but 1 reads as clear): set for `flagged`, clear for `other`.
template <class E, class Flag = bool>
struct StoredChoice {
  using Stored = Flag;
  E* value;
  E flagged;
  E other;
  Stored stored() const { return static_cast<Flag>(*value == flagged); }
  void restore(Stored&& s) { *value = s == Flag{1} ? flagged : other; }
};

// A setting held as an enum E and kept as its name: `name_of` gives the name, `from_name` the
// value of a name (nullopt for one it does not know). An unknown name read from a file is kept
// in `*unknown` for the record's validate_record to refuse where its checks put that setting,
// and is written back as read.
template <class E>
struct StoredName {
  using Stored = std::string;
  E* value;
  std::optional<std::string>* unknown;
  const char* (*name_of)(E);
  std::optional<E> (*from_name)(std::string_view);
  Stored stored() const { return *unknown ? **unknown : Stored(name_of(*value)); }
  void restore(Stored&& s) {
    if (const std::optional<E> e = from_name(s)) {
      *value = *e;
      unknown->reset();
    } else {
      *unknown = std::move(s);
    }
  }
};

// A setting held as an enum E and kept as N flags, flag i set for `variants[i]` and none for
// any other value. Flags that name more than one variant are kept in `*unknown` for the
// record's validate_record to refuse, and are written back as read.
template <class E, std::size_t N>
struct StoredFlags {
  using Stored = std::array<bool, N>;
  E* value;
  std::optional<Stored>* unknown;
  std::array<E, N> variants;
  E unflagged;
  Stored stored() const {
    if (*unknown) return **unknown;
    Stored flags{};
    for (std::size_t i = 0; i < N; ++i) flags[i] = *value == variants[i];
    return flags;
  }
  void restore(Stored&& flags) {
    std::size_t set = 0;
    for (bool f : flags) set += f;
    if (set > 1) {
      *unknown = flags;
      return;
    }
    unknown->reset();
    *value = unflagged;
    for (std::size_t i = 0; i < N; ++i)
      if (flags[i]) *value = variants[i];
  }
};

// ---------------------------------------------------------------------------------------------
// Checks of held members.

// ValueError "corrupt saved 2-D array: {}" for a held matrix whose values do not fill its shape.
inline void check_held_matrix(const Matrix& m, bool held) {
  if (held) check_saved_values("2-D", {m.rows, m.cols}, m.data.size());
}
inline void check_held_matrix(const std::optional<Matrix>& m) {
  if (m) check_held_matrix(*m, true);
}

// The fit a decoded record holds, for a record that is its fit with a `fitted` flag, topic_word
// and doc_topic held flat, and topic names: the held matrices' value counts checked first
// (their ValueErrors propagate), then nullopt for a record saved unfitted; empty topic names
// become the defaults for `num_topics` topics.
template <class Record>
std::optional<Record> held_topic_fit(Record&& s, std::uint64_t num_topics) {
  check_held_matrix(s.topic_word, s.held(s.topic_word));
  check_held_matrix(s.doc_topic, s.held(s.doc_topic));
  if (!s.fitted) return std::nullopt;
  if (s.topic_names.empty()) s.topic_names = default_topic_names(num_topics);
  return std::move(s);
}

// A held matrix declared rows x cols: "{what} is {} x {}, expected {} x {}".
inline void expect_saved_dims(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

}  // namespace merova
