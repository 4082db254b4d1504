/*
 * Pins the exact text that the number formatters, the placeholder substitution and the quoting
 * function return. Each test compares a result with a literal string, so a changed digit, sign or
 * escape fails. Where the expected digits would be hundreds of characters long, the text is parsed
 * back and compared with the input instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/format.hpp"

namespace base_format_test {

using merova::fmt;
using merova::format_fixed;
using merova::format_number;

// Negative zero keeps its sign while a negated NaN loses it. 1e23 has no exact double, so printing
// the stored value in full would give other digits than the single 1 expected here.
TEST(FormatNumber, ShortestRoundTripInFixedNotation) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-7, "0.0000001"},
      {1e23, "100000000000000000000000"},
      {0.1, "0.1"},
      {-7.31, "-7.31"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-1e-300, "-0." + std::string(299, '0') + "1"},
      {NAN, "NaN"},
      {-NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

TEST(FormatNumber, ExtremesReadBack) {
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min(), -5e-324}) {
    const std::string s = format_number(v);
    // Without an exponent, denorm_min needs over 300 zeros after the point, so a short fixed
    // buffer would not hold it.
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(FormatFixed, RoundsToTheGivenDecimals) {
  EXPECT_EQ(format_fixed(3.14159, 4), "3.1416");
  EXPECT_EQ(format_fixed(60.4, 0), "60");
  EXPECT_EQ(format_fixed(2.5, 0), "2");  // ties go to even, as printf rounds
  EXPECT_EQ(format_fixed(-2.3456, 1), "-2.3");
  EXPECT_EQ(format_fixed(1e20, 1), "100000000000000000000.0");
  EXPECT_EQ(format_fixed(std::nan(""), 4), "NaN");
  EXPECT_EQ(format_fixed(-INFINITY, 1), "-inf");
}

TEST(Fmt, SubstitutesInOrderWithNumberRules) {
  EXPECT_EQ(fmt("{} must be >= {}, got {}", "num_topics", 1, -3), "num_topics must be >= 1, got -3");
  EXPECT_EQ(fmt("x={} y={}", 2.0, std::string("s")), "x=2 y=s");
  EXPECT_EQ(fmt("no placeholders"), "no placeholders");
  // The largest 64-bit value is not representable as a double, so integers must not pass through
  // one.
  EXPECT_EQ(fmt("{} {}", std::uint64_t{18446744073709551615ull}, std::int64_t{-9}), "18446744073709551615 -9");
}

TEST(QuoteEscaped, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(merova::quote_escaped("region"), "\"region\"");
  EXPECT_EQ(merova::quote_escaped("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(merova::quote_escaped("\t\r\n\x01\x7f"), "\"\\t\\r\\n\\u{1}\\u{7f}\"");
  // The explicit length keeps the embedded NUL, where a plain literal would end after the a.
  EXPECT_EQ(merova::quote_escaped(std::string_view("a\0b", 3)), "\"a\\0b\"");
  // The bytes c2 85 are the UTF-8 form of the control character U+0085 and are escaped, while the
  // accented letter passes through unchanged.
  EXPECT_EQ(merova::quote_escaped("\xc2\x85 caf\xc3\xa9"), "\"\\u{85} caf\xc3\xa9\"");
}

}  // namespace base_format_test
