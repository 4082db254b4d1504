// The registration entry points of each binding file, called by module.cpp in order.
#pragma once

#include <nanobind/nanobind.h>

namespace merova::py {

namespace nb = nanobind;

// The tokenizer's default pattern: a letter, any run of letters, hyphens, apostrophes,
// U+2019, full stops and middle dots, ending with a letter.
inline constexpr const char* kDefaultTokenRegex = "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}";

}  // namespace merova::py
