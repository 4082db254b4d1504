// Members a record holds as plain values that its file keeps as std::optional values: the
// matrices, corpus and other parts of a fit, in a record that is the fit with its settings (so
// that a member is declared once, in the fit, and placed once, in the record's fields()). Each
// is a field of the record's fields() list pointing at the member (and, where the record needs
// to know, at a flag saying whether the file held it):
//
//   Held<T>, HeldMatrix   written present unless the flag is false; read back with the flag
//                         set to whether the file held it (an absent member keeps its default)
//   OptionalMatrix        a std::optional<Matrix> member, kept in the SavedArray2 layout
//   AlwaysHeld<T>         always written present (a fit holds it); an absent one read back
//                         keeps its default and clears the flag, which several members may share
//   HeldWith<T>           written present with the held member it follows; read back as a
//                         fallback where the file holds that member but not this one
//   HeldIn<&Part::member> a member of an optional part of the record (one path's result)
//   Derived<T>            a value the file keeps that the record derives from other members
//
//   HeldMatrix topic_word{&s.topic_word, &s.held_topic_word};
//   Held<Corpus> corpus{&s.corpus, &s.held_corpus};
//   HeldWith<double> error{&s.error, &s.held_topic_word, kNaN};  // written with topic_word
//   a(s.settings.seed, s.fitted, topic_word, corpus, error, ...);
//
// A record that is also saved without its fit (an object's names and settings alone) places
// the fit's members as FitFields instead: written only while the record holds its fit, read
// back as the file kept them; its loader then keeps the fit or drops it (take_fit).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/base/array.hpp"
#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/saved_array.hpp"

namespace merova {

// The tag byte of a std::optional, kept in `*held`.
struct HeldTag {
  using Stored = std::optional<std::tuple<>>;
  bool* held;
  Stored stored() const { return *held ? Stored(std::tuple<>{}) : Stored(); }
  void restore(Stored&& s) { *held = s.has_value(); }
};

// A member kept as a std::optional<T>.
template <class T>
struct Held {
  T* value;
  bool* held;
};
template <class Archive, class T>
void fields(Archive& a, Held<T>& h) {
  HeldTag tag{h.held};
  a(tag);
  if (*h.held) a(*h.value);
}

// A member kept as a std::optional<T> that a fit always holds: always written present. Reading
// an absent one keeps the member's default and, where `held` is given, clears `*held`; several
// members may share one flag, which then says whether the file held them all.
template <class T>
struct AlwaysHeld {
  T* value;
  bool* held = nullptr;
};
template <class Archive, class T>
void fields(Archive& a, AlwaysHeld<T>& h) {
  bool present = true;
  HeldTag tag{&present};
  a(tag);
  if (present)
    a(*h.value);
  else if (h.held)
    *h.held = false;
}

// A member kept as a std::optional<T> beside a held member placed before it (a part of a fit
// whose file may hold only some parts): written present when `*held` is set, and read back as
// `fallback` when the file lacks it but holds that member.
template <class T>
struct HeldWith {
  T* value;
  const bool* held;
  T fallback{};
};
template <class Archive, class T>
void fields(Archive& a, HeldWith<T>& h) {
  bool present = *h.held;
  HeldTag tag{&present};
  a(tag);
  if (present)
    a(*h.value);
  else if (*h.held)
    *h.value = std::move(h.fallback);
}

// A member of an optional part of a record (one inference path's result, a layer only some
// networks have), kept as a std::optional: written present when the part exists and `*held`
// is true; read back into the part, made as soon as the file holds one of its members, with
// `*held` set to whether the file held this one. The member is named by its path from the
// part (one member pointer, or several for a member of a member):
//
//   HeldIn<&EtmEmFit::mu> mu{&s.em_result, &s.held.em_mu};
//   HeldIn<&EtmVaeFit::encoder, &TwoLayerEncoder::hidden> hidden{&s.vae_result, &s.held.vae_hidden};
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};
template <auto First, auto... Rest>
struct HeldIn {
  std::optional<typename MemberOf<decltype(First)>::Class>* part;
  bool* held;
};
// The tag byte of a HeldIn member: `present` as written, and as read (also into `*held`).
struct HeldInTag {
  using Stored = std::optional<std::tuple<>>;
  bool present;
  bool* held;
  Stored stored() const { return present ? Stored(std::tuple<>{}) : Stored(); }
  void restore(Stored&& s) { present = *held = s.has_value(); }
};
template <class Archive, auto... Path>
void fields(Archive& a, HeldIn<Path...>& h) {
  HeldInTag tag{h.part->has_value() && *h.held, h.held};
  a(tag);
  if (!tag.present) return;
  if (!*h.part) h.part->emplace();
  a(((**h.part) .* ... .* Path));
}

// A matrix kept as a std::optional<SavedArray2>. Its value count is not checked against its
// shape as it is read: the record's own checks run first, then check_held_matrix, as they did
// for a SavedArray2 converted after the record was read.
struct HeldMatrix {
  Matrix* value;
  bool* held;
};
template <class Archive>
void fields(Archive& a, HeldMatrix& h) {
  HeldTag tag{h.held};
  a(tag);
  if (*h.held) a(h.value->rows, h.value->cols, h.value->data);
}

// A std::optional<Matrix> kept as a std::optional<SavedArray2>, its value count checked as a
// HeldMatrix's is (for a fit that may lack the matrix, as one loaded from a file without it).
struct OptionalMatrix {
  std::optional<Matrix>* value;
};
template <class Archive>
void fields(Archive& a, OptionalMatrix& m) {
  bool held = m.value->has_value();
  HeldTag tag{&held};
  a(tag);
  if (!held) {
    m.value->reset();
    return;
  }
  if (!*m.value) m.value->emplace();
  Matrix& v = **m.value;
  a(v.rows, v.cols, v.data);
}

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

// A member of a fit in a record that is also saved without its fit, kept as a std::optional<T>:
// written present exactly when the record holds its fit (`*with_fit`) and, where `held` is
// given, the flag it points at is set; read back with `*held` set to whether the file held it.
// An absent member keeps its default, for the record's checks and its loader to fill.
//
//   FitField<double> nu{&s.nu, &s.fitted};
//   FitField<Matrix> phi_bar{&s.phi_bar, &s.fitted, &s.held_phi_bar};
template <class T>
struct FitField {
  T* value;
  const bool* with_fit;
  bool* held = nullptr;
};
template <class Archive, class T>
void fields(Archive& a, FitField<T>& f) {
  bool present = *f.with_fit && (!f.held || *f.held);
  HeldTag tag{&present};
  a(tag);
  if (f.held) *f.held = present;
  if (present) a(*f.value);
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

// ValueError "corrupt saved 2-D array: {}" for a held matrix whose values do not fill its shape.
inline void check_held_matrix(const Matrix& m, bool held) {
  if (held) check_saved_values("2-D", {m.rows, m.cols}, m.data.size());
}
inline void check_held_matrix(const std::optional<Matrix>& m) {
  if (m) check_held_matrix(*m, true);
}

// The fit a decoded record holds, for a record that is its fit with a `fitted` flag, HeldMatrix
// topic_word and doc_topic, and topic names: the held matrices' value counts checked first
// (their ValueErrors propagate), then nullopt for a record saved unfitted; empty topic names
// become the defaults for `num_topics` topics.
template <class Record>
std::optional<Record> held_topic_fit(Record&& s, std::uint64_t num_topics) {
  check_held_matrix(s.topic_word, s.held_topic_word);
  check_held_matrix(s.doc_topic, s.held_doc_topic);
  if (!s.fitted) return std::nullopt;
  if (s.topic_names.empty()) s.topic_names = default_topic_names(num_topics);
  return std::move(s);
}

// A held matrix declared rows x cols, as expect_saved_dims checks a SavedArray2: "{what} is {} x
// {}, expected {} x {}".
inline void expect_saved_dims(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

}  // namespace merova
