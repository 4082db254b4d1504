// Building expected model-file bytes in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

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

}  // namespace merova::test
