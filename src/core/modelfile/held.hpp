// Members a record holds as plain values that its file keeps as std::optional values: the
// matrices and corpus of a fit, in a record that is the fit with its settings (so that a member
// is declared once, in the fit, and placed once, in the record's fields()). Each is a field of
// the record's fields() list pointing at the member and at a flag saying whether the file holds
// it: written present unless the flag is false, and read back with the flag set to whether the
// file held it (an absent member keeps its default).
//
//   HeldMatrix topic_word{&s.topic_word, &s.held_topic_word};
//   Held<Corpus> corpus{&s.corpus, &s.held_corpus};
//   a(s.settings.seed, s.fitted, topic_word, corpus, ...);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "core/base/array.hpp"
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

// ValueError "corrupt saved 2-D array: {}" for a held matrix whose values do not fill its shape.
inline void check_held_matrix(const Matrix& m, bool held) {
  if (held) check_saved_values("2-D", {m.rows, m.cols}, m.data.size());
}

// A held matrix declared rows x cols, as expect_saved_dims checks a SavedArray2: "{what} is {} x
// {}, expected {} x {}".
inline void expect_saved_dims(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

}  // namespace merova
