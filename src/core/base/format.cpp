/*
 * Turns numbers, strings and lists into the text that messages show. The number path splits a
 * double into sign, digits and exponent and lays them out again without an exponent; fixed-decimal
 * output shares its handling of non-finite values. String quoting works byte by byte and also
 * serves the list form. The fmt template converts its arguments to text first, then hands them to
 * the substitution step here, which fills the placeholders from left to right. No state is kept
 * between calls.
 */
#include "core/base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/error.hpp"

namespace merova {

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits come from scientific form ("-d.ddde+XX"); they are then laid
  // out in fixed notation, padding with zeros (1e23 -> "100000000000000000000000").
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ensure(result.ec == std::errc(), "format_number: buffer too small");
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  // The sign is taken off first so that the digit count below is right; negative zero keeps its
  // sign and prints as "-0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  // The decimal point sits after `point` digits of `digits`.
  const long point = 1L + exponent;
  const long n = static_cast<long>(digits.size());
  // For 0.05 the digits are "5" and the exponent is -2, so point is -1 and one zero goes between
  // "0." and "5". For 12.5 the digits "125" with point 2 split into "12" and "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  // Zero prints as "0" (its digits are "0" with exponent 0).
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return format_number(value);
  char buf[400];  // the largest double has 309 integer digits
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  // snprintf returns the length it needed, so a result of 400 or more means the text was cut.
  ensure(n > 0 && static_cast<std::size_t>(n) < sizeof buf, "format_fixed: buffer too small");
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string quote_escaped(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 16) out += hex[c >> 4];
      out += hex[c & 15];
      out += '}';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters U+0080..U+009F.
      const auto cp = static_cast<unsigned char>(s[++i]);
      out += "\\u{";
      out += hex[cp >> 4];
      out += hex[cp & 15];
      out += '}';
    } else {
      // Other bytes, including those of longer UTF-8 sequences, pass through unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote_escaped(items[i]);
  return out + "]";
}

namespace detail {

std::string substitute(std::string_view pattern, const std::string* args, std::size_t n) {
  std::string out;
  out.reserve(pattern.size() + 16 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Inserted text is not scanned again, so a "{}" inside an argument stays. Once the arguments
    // run out, further "{}" are copied literally; only surplus arguments trip the check below.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < n) {
      out += args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  ensure(next == n, "fmt: more arguments than placeholders");
  return out;
}

}  // namespace detail
}  // namespace merova
