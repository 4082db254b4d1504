// Stored forms of dense arrays in model files. SavedArray3 is (d0, d1, d2, row-major data) of
// 64-bit floats, and an Array3F32 is kept the same way with its 32-bit values as they are held.
// State records hold them inside std::optional, so an absent array costs one byte. (A Matrix
// names its encoding where a record places it: MatrixRows or MatrixFlat, held.hpp.)
//
// The checks of a stored array's value count raise ValueError "corrupt saved 2-D array: {}" /
// "corrupt saved 3-D array: {}" (shape overflow, data too short, data too long); they are not
// wrapped into the model-file message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

struct SavedArray3 {
  std::uint64_t d0 = 0;
  std::uint64_t d1 = 0;
  std::uint64_t d2 = 0;
  std::vector<double> data;
  bool operator==(const SavedArray3&) const = default;
};

template <class Archive>
void fields(Archive& a, SavedArray3& r) {
  a(r.d0, r.d1, r.d2, r.data);
}

// A dense 3-D array of 32-bit floats (the document-topic draws of the Gibbs samplers), kept in
// a model file as it is held: (d0, d1, d2, values). Reading one does not check its value count
// against its shape; the record holding it does, or checked_array3_f32 where it is taken over.
struct Array3F32 {
  std::size_t d0 = 0;
  std::size_t d1 = 0;
  std::size_t d2 = 0;
  std::vector<float> data;
  float& operator()(std::size_t i, std::size_t j, std::size_t k) { return data[(i * d1 + j) * d2 + k]; }
  float operator()(std::size_t i, std::size_t j, std::size_t k) const { return data[(i * d1 + j) * d2 + k]; }
  bool operator==(const Array3F32&) const = default;
};
template <class Archive>
void fields(Archive& a, Array3F32& r) {
  a(r.d0, r.d1, r.d2, r.data);
}

// 32-bit floats stored as a counted sequence of 64-bit floats: each value is widened exactly as
// it is encoded and narrowed to the nearest float as it is decoded, so neither direction holds
// a 64-bit copy. A field of a record's fields() list (it points at the record's own values).
struct WidenedFloats {
  std::vector<float>* values;
};

// A 3-D array of 32-bit floats kept in a model file as a SavedArray3 of 64-bit floats (the
// per-document covariances of the logistic-normal models). A value count other than the
// product of the dimensions is ValueError "corrupt saved 3-D array: {}".
struct WidenedArray3F32 : Array3F32 {
  WidenedArray3F32() = default;
  WidenedArray3F32(Array3F32&& a) : Array3F32(std::move(a)) {}  // NOLINT
  bool operator==(const WidenedArray3F32&) const = default;
};
template <class Archive>
void fields(Archive& a, WidenedArray3F32& r) {
  WidenedFloats values{&r.data};
  a(r.d0, r.d1, r.d2, values);
}
void validate_record(const WidenedArray3F32& a);

// ValueError "corrupt saved {what} array: ..." ("2-D", "3-D") unless `len` values fill `dims`.
void check_saved_values(const char* what, std::initializer_list<std::uint64_t> dims, std::size_t len);

std::optional<SavedArray3> array3_to_saved(const std::optional<Array3>& array);

std::optional<Array3> array3_from_saved(std::optional<SavedArray3> saved);
// `array` once its value count fills its shape, else the "corrupt saved 3-D array" ValueError.
std::optional<Array3F32> checked_array3_f32(std::optional<Array3F32> array);

}  // namespace merova
