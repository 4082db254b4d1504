// Building expected model-file bytes in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <tuple>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/held.hpp"

namespace merova::test {

using Bytes = std::vector<std::uint8_t>;

// `v` as 8 little-endian bytes.
inline Bytes le64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// The parts one after the other.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The flat layout of a matrix spelled out field by field: rows, cols, then the values (whose
// count a file may give wrong).
using FlatLayout = std::tuple<std::uint64_t, std::uint64_t, std::vector<double>>;

// A record of one matrix placed through the form `As` (MatrixRows, MatrixFlat,
// CheckedAsRead<MatrixFlat>): its bytes are the matrix's in that encoding.
template <class As>
struct OneMatrix {
  Matrix m;
  bool operator==(const OneMatrix&) const = default;
};
template <class Archive, class As>
void fields(Archive& a, OneMatrix<As>& r) {
  As form{&r.m};
  a(form);
}

// The same for a matrix that may be absent: a tag byte, then the matrix as `As` encodes it.
template <class As>
struct MaybeMatrix {
  std::optional<Matrix> m;
  bool operator==(const MaybeMatrix&) const = default;
};
template <class Archive, class As>
void fields(Archive& a, MaybeMatrix<As>& r) {
  OptionalAs<Matrix, As> form{&r.m};
  a(form);
}

// A vector of matrices, each placed through `As`: the count, then each matrix as `As` encodes it.
template <class As>
struct ManyMatrices {
  std::vector<Matrix> ms;
  bool operator==(const ManyMatrices&) const = default;
};
template <class Archive, class As>
void fields(Archive& a, ManyMatrices<As>& r) {
  Each<As> form{&r.ms};
  a(form);
}

}  // namespace merova::test
