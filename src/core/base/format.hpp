// Message formatting: numbers are shown the way every message of the library shows them.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merova {

// Shortest decimal that reads back to `value`, in fixed notation (never an exponent):
// "2", "0.5", "-0", "0.0000001", "100000000000000000000000", "NaN", "inf", "-inf".
std::string format_number(double value);

// `value` in fixed notation with exactly `decimals` digits after the point, correctly
// rounded (as printf's %.Nf); non-finite values as format_number shows them.
std::string format_fixed(double value, int decimals);

// `s` in double quotes with backslash escapes for quotes, backslashes and control
// characters: \t \r \n \0, others as \u{hex}. Used to show user strings in messages.
std::string quote_escaped(std::string_view s);
// The strings as a bracketed list of quote_escaped entries: ["en", "de"].
std::string quoted_list(const std::vector<std::string>& items);

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
inline std::string to_text(double v) { return format_number(v); }
inline std::string to_text(float v) { return format_number(static_cast<double>(v)); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string to_text(T v) {
  return std::to_string(v);
}
std::string substitute(std::string_view pattern, const std::string* args, std::size_t n);
}  // namespace detail

// Replaces each "{}" of `pattern` by the next argument, formatted as above.
template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  const std::string parts[] = {std::string(), detail::to_text(args)...};
  return detail::substitute(pattern, parts + 1, sizeof...(Args));
}

}  // namespace merova
