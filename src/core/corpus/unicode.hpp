// Unicode services of the tokenizer and the document inputs, on ICU: the full default
// lower-case mapping (multi-character mappings, Final_Sigma, no locale tailoring) and
// code-point counts. Thread-safe; no interpreter involved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace merova {

// The full Unicode lower-case mapping of the whole string `s` (valid UTF-8): U+0130 becomes
// "i\u0307", a capital sigma ending a word becomes U+03C2. ASCII text takes a fast path.
std::string to_lower_full(std::string_view s);
// The same, writing into `out` (reusing its storage).
void to_lower_full(std::string_view s, std::string& out);

// Number of code points of valid UTF-8 `s`.
inline std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace merova
