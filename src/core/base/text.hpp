// Small UTF-8 helpers that need no Unicode library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merova {

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `s` without leading and trailing White_Space code points (s must be valid UTF-8).
std::string_view trim_unicode_white_space(std::string_view s);

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with the ASCII letters A-Z lower-cased; every other byte kept.
inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Decodes the code point starting at s[i] (s valid UTF-8) and advances i past it.
char32_t decode_utf8(std::string_view s, std::size_t& i);

}  // namespace merova
