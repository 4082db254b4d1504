/*
 * Pins down the checks that stand between a caller's arguments and the numeric code: which values
 * pass, and the exact text of the error for those that don't. A failing call is passed as a lambda
 * to a helper that yields its message, so rewording a message breaks a test here. Accepting calls
 * are compared by the value they return or simply run, where a throw fails the test. The later
 * tests cover memory estimates made before allocation, and the ordering and text rules for labels.
 */
#include <gtest/gtest.h>

#include "support/errors.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace base_checks_test {

using namespace merova;

using merova::test_support::value_error_of;

// Zero is refused with either sign, and the message keeps the sign. The smallest subnormal,
// 5e-324, still counts as positive.
TEST(Checks, FinitePositive) {
  EXPECT_EQ(value_error_of([] { check_finite_positive("alpha", 0.0); }), "alpha must be finite and > 0 (got 0)");
  EXPECT_EQ(value_error_of([] { check_finite_positive("alpha", -0.0); }), "alpha must be finite and > 0 (got -0)");
  EXPECT_EQ(value_error_of([] { check_finite_positive("alpha", NAN); }), "alpha must be finite and > 0 (got NaN)");
  EXPECT_EQ(value_error_of([] { check_finite_positive("alpha", INFINITY); }), "alpha must be finite and > 0 (got inf)");
  EXPECT_EQ(check_finite_positive("alpha", 5e-324), 5e-324);
}

TEST(Checks, Finite) {
  EXPECT_EQ(value_error_of([] { check_finite("level", NAN); }), "level must be finite (got NaN)");
  EXPECT_EQ(value_error_of([] { check_finite("level", INFINITY); }), "level must be finite (got inf)");
  EXPECT_EQ(value_error_of([] { check_finite("level", -INFINITY); }), "level must be finite (got -inf)");
  EXPECT_EQ(check_finite("level", -1e308), -1e308);
  // Equality treats -0.0 and 0.0 as the same, so this shows acceptance but not which sign comes
  // back.
  EXPECT_EQ(check_finite("level", -0.0), 0.0);
}

TEST(Checks, FiniteNonnegative) {
  EXPECT_EQ(check_finite_nonnegative("beta", -0.0), 0.0);
  // The value is printed in plain decimal, never with an exponent: 299 zeros and then the 1 give
  // 300 decimals.
  EXPECT_EQ(value_error_of([] { check_finite_nonnegative("beta", -1e-300); }),
            "beta must be finite and >= 0 (got -0." + std::string(299, '0') + "1)");
  EXPECT_EQ(value_error_of([] { check_finite_nonnegative("beta", NAN); }), "beta must be finite and >= 0 (got NaN)");
}

TEST(Checks, AtLeastOne) {
  EXPECT_EQ(value_error_of([] { check_at_least_one("num_topics", 0); }), "num_topics must be >= 1, got 0");
  EXPECT_EQ(value_error_of([] { check_at_least_one("num_topics", -3); }), "num_topics must be >= 1, got -3");
  EXPECT_EQ(check_at_least_one("num_topics", 7), 7u);
}

TEST(Checks, FiniteRowsReportsFirstOffender) {
  EXPECT_EQ(value_error_of([] { check_finite_rows("covariates", {{1.0, 2.0}, {3.0, INFINITY}}); }),
            "covariates contains non-finite values (NaN or inf) at row 1, col 1");
  // Rows may differ in length. The scan goes row by row, so (1, 2) is reported before (2, 0),
  // although the latter has the smaller column.
  EXPECT_EQ(value_error_of([] { check_finite_rows("x", {{1.0}, {2.0, 3.0, NAN}, {NAN}}); }),
            "x contains non-finite values (NaN or inf) at row 1, col 2");
  check_finite_rows("covariates", {});
  // Column-major 2x2 view: logical (0,1) is stored at index 2.
  const double data[] = {1.0, 2.0, NAN, 4.0};
  // The last two arguments are the row and column strides: element (r, c) sits at r * 1 + c * 2.
  EXPECT_EQ(value_error_of([&] { check_finite_strided("features", data, 2, 2, 1, 2); }),
            "features contains non-finite values (NaN or inf) at row 0, col 1");
}

TEST(Checks, CheckedSizeRefusesOverflow) {
  EXPECT_EQ(checked_size("matrix", {3, 4}), 12u);
  // Plain 64-bit arithmetic would wrap this product to a smaller, plausible size, so it must be
  // refused.
  EXPECT_EQ(value_error_of([] { checked_size("doc_topic", {SIZE_MAX / 2, 3}); }), "doc_topic is too large to allocate");
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 3), UINT64_MAX);
}

TEST(Checks, MemoryPlanNamesTheArgument) {
  using merova::test_support::error_message_of;
  MemoryPlan fits(1000);
  // Charges add up as element count times element size: 10 * 10 * 8 + 10 * 8 = 880 bytes, under
  // the limit of 1000.
  fits.add("n_neighbors", {10, 10}, 8).add("n_components", {10}, 8);
  EXPECT_EQ(fits.total_bytes(), 880u);
  fits.check();
  // Over the limit: the largest charge is named.
  MemoryPlan over(1000);
  // 80 + 1600 = 1680 bytes. Going over the limit raises nothing in add; the error comes from
  // check.
  over.add("points", {10}, 8).add("n_components", {100, 2}, 8);
  EXPECT_EQ(error_message_of(ErrorKind::MemoryError, [&] { over.check(); }),
            "n_components is too large: the computation needs 1680 bytes, more than the 1000 bytes of physical memory");
  // A product past 64 bits is named even when a later charge is larger.
  MemoryPlan wraps;
  wraps.add("n_neighbors", {UINT64_MAX / 2, 3}, 1).add("points", {1}, 8);
  EXPECT_EQ(error_message_of(ErrorKind::MemoryError, [&] { wraps.check(); }),
            "n_neighbors is too large: the memory it needs exceeds the addressable range");
  EXPECT_GT(physical_memory_bytes(), 0u);
}

TEST(Checks, FailedAllocationsNameTheArgument) {
  using merova::test_support::error_message_of;
  EXPECT_EQ(translating_out_of_memory("data", "x", [] { return 7; }), 7);
  EXPECT_EQ(error_message_of(ErrorKind::MemoryError,
                             [] { translating_out_of_memory("data", "its 9 rows", []() -> int { throw std::bad_alloc(); }); }),
            "data is too large: its 9 rows ran out of memory");
  // Other failures pass through unchanged.
  EXPECT_EQ(value_error_of([] { translating_out_of_memory("data", "x", [] { throw_value_error("bad"); }); }), "bad");
  EXPECT_EQ(error_message_of(ErrorKind::MemoryError, [] { ran_out_of_memory("num_topics", "the table"); }),
            "num_topics is too large: the table ran out of memory");
}

TEST(Names, DefaultNames) {
  EXPECT_EQ(default_topic_names(3), (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
  EXPECT_TRUE(default_doc_names(0).empty());
  EXPECT_EQ(default_feature_names(1), std::vector<std::string>{"feature_0"});
}

TEST(ThetaDrawsMemory, ThresholdAndSaturation) {
  // 1 * 2^17 * 2^10 values of 4 bytes are 512 MB; the message starts only above that, here with
  // one more document.
  EXPECT_EQ(theta_draws_memory_message(true, 1, 1u << 17, 1u << 10), "");  // exactly 2^27
  const std::string over = theta_draws_memory_message(true, 1, (1u << 17) + 1, 1u << 10);
  // rfind from position 0 tests for a prefix, leaving the rest of the message free to change.
  EXPECT_EQ(over.rfind("keep_theta_draws will retain ~512 MB of MCMC theta draws (1 draws x 131073 docs x "
                       "1024 topics, f32).",
                       0),
            0u)
      << over;
  EXPECT_EQ(theta_draws_memory_message(false, 1000, 1000000, 1000), "");
  EXPECT_EQ(theta_draws_memory_message(true, 0, 1000000, 1000), "");
  // The byte count saturates at 2^64 - 1 instead of wrapping; divided by 2^20 and rounded down,
  // that is 17592186044415.
  const std::string huge = theta_draws_memory_message(true, UINT64_MAX, 2, 2);
  EXPECT_NE(huge.find("~17592186044415 MB"), std::string::npos) << huge;
}

TEST(NumericLabels, TotalOrderThenBytes) {
  EXPECT_TRUE(compare_numeric_labels("2", "10"));
  EXPECT_FALSE(compare_numeric_labels("10", "2"));
  EXPECT_TRUE(compare_numeric_labels("-inf", "-1e300"));
  EXPECT_TRUE(compare_numeric_labels("-0", "0"));
  EXPECT_TRUE(compare_numeric_labels("1e400", "NaN"));  // overflow reads as inf, below +NaN
  EXPECT_TRUE(compare_numeric_labels("-nan", "-inf"));
  // A space (0x20) sorts before the digit 1 (0x31); in the next case the shorter label is a prefix
  // of the longer.
  EXPECT_TRUE(compare_numeric_labels(" 1", "1"));  // equal values: raw bytes decide
  EXPECT_TRUE(compare_numeric_labels("1", "1.0"));
  EXPECT_TRUE(label_is_numeric("\u00a0+3.5e2 "));
  EXPECT_TRUE(label_is_numeric("Infinity"));
  EXPECT_FALSE(label_is_numeric("nan(1)"));
  EXPECT_FALSE(label_is_numeric("abc"));
  EXPECT_FALSE(label_is_numeric(""));
  // Both labels must be numeric, so callers have to test them with label_is_numeric first.
  EXPECT_THROW(compare_numeric_labels("x", "1"), InternalError);
}

// The < operator on the doubles themselves is false for both NaN pairs and for the two zeros, so a
// sort needs these keys instead.
TEST(TotalOrder, NaNAndSignedZero) {
  EXPECT_LT(total_order_key(-NAN), total_order_key(-INFINITY));
  EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
  EXPECT_LT(total_order_key(-2.0), total_order_key(-1.0));
  EXPECT_LT(total_order_key(INFINITY), total_order_key(NAN));
}

TEST(Text, TrimAndValidate) {
  // Only the ends are trimmed, including the non-ASCII spaces U+3000 and U+2003; the space between
  // the letters stays.
  EXPECT_EQ(trim_unicode_white_space("\u3000 x y\u2003\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
  EXPECT_TRUE(is_valid_utf8("caf\u00e9"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  // These two bytes would decode to 0x2F, the slash, which has a one-byte form.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace base_checks_test
