// Members a record holds as plain values that its file keeps as std::optional values: the
// matrices and corpus of a fit, in a record that is the fit with its settings (so that a member
// is declared once, in the fit, and placed once, in the record's fields()). Each is a field of
// the record's fields() list pointing at the member and at a flag saying whether the file holds
// it: written present unless the flag is false, and read back with the flag set to whether the
// file held it (an absent member keeps its default).
//
//   HeldMatrix topic_word{&s.topic_word, &s.held_topic_word};
//   Held<Corpus> corpus{&s.corpus, &s.held_corpus};
//   AlwaysHeld<bool> converged{&s.converged};
//   a(s.settings.seed, s.fitted, topic_word, corpus, converged, ...);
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

// A member kept as a std::optional<T> that is always written present; a file that holds none
// leaves the member as a blank record has it (its default).
template <class T>
struct AlwaysHeld {
  T* value;
};
template <class Archive, class T>
void fields(Archive& a, AlwaysHeld<T>& h) {
  bool held = true;
  HeldTag tag{&held};
  a(tag);
  if (held) a(*h.value);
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
// HeldMatrix's is.
struct OptionalHeldMatrix {
  std::optional<Matrix>* value;
};
template <class Archive>
void fields(Archive& a, OptionalHeldMatrix& h) {
  bool held = h.value->has_value();
  HeldTag tag{&held};
  a(tag);
  if (!held) {
    h.value->reset();
    return;
  }
  if (!*h.value) h.value->emplace();
  Matrix& m = **h.value;
  a(m.rows, m.cols, m.data);
}

// ValueError "corrupt saved 2-D array: {}" for a held matrix whose values do not fill its shape.
inline void check_held_matrix(const Matrix& m, bool held) {
  if (held) check_saved_values("2-D", {m.rows, m.cols}, m.data.size());
}
inline void check_held_matrix(const std::optional<Matrix>& m) {
  if (m) check_held_matrix(*m, true);
}

// A held matrix declared rows x cols, as expect_saved_dims checks a SavedArray2: "{what} is {} x
// {}, expected {} x {}".
inline void expect_saved_dims(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

}  // namespace merova
