// The registration entry points of each binding file, called by module.cpp in order.
#pragma once

#include <nanobind/nanobind.h>

namespace merova::py {

namespace nb = nanobind;

// The tokenizer's default pattern: a letter, any run of letters, hyphens, apostrophes,
// U+2019, full stops and middle dots, ending with a letter.
inline constexpr const char* kDefaultTokenRegex = "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}";

// inspect.cpp
void add_window_cooccurrence(nb::module_& m);
void add_inspect_functions(nb::module_& m);  // the six inspect_* functions, in order

}  // namespace merova::py
