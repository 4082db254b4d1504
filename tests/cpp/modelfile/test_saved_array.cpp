// Dense arrays in their stored forms: the flat matrix checked as it is read, the 3-D arrays and
// their conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "support/errors.hpp"

#include "core/base/error.hpp"
#include "core/modelfile/archive.hpp"
#include "core/modelfile/saved_array.hpp"
#include "modelfile/bytes.hpp"

namespace modelfile_saved_array_test {

using namespace merova;

namespace {
using merova::test::FlatLayout;
using merova::test::OneMatrix;
using merova::test_support::value_error_of;
using CheckedFlat = OneMatrix<CheckedAsRead<MatrixFlat>>;

// The ValueError of reading `layout` as a flat matrix checked as it is read.
std::string checked_flat_error(const FlatLayout& layout) {
  return value_error_of([&] { decode_body<CheckedFlat>(encode_body(layout)); });
}
}  // namespace

TEST(SavedArray, RoundTripsAndAbsence) {
  Array3 a(2, 1, 3);
  a(1, 0, 2) = 7.0;
  EXPECT_EQ(array3_from_saved(decode_body<std::optional<SavedArray3>>(encode_body(array3_to_saved(a)))), a);
  const std::optional<Array3F32> f = Array3F32{1, 2, 2, {1.f, 2.f, 3.f, 4.f}};
  EXPECT_EQ(encoded_size(f), 1 + 24 + 8 + 16u);
  EXPECT_EQ(checked_array3_f32(decode_body<std::optional<Array3F32>>(encode_body(f))), f);
}

TEST(SavedArray, ZeroDimensions) {
  const auto empty = array3_from_saved(SavedArray3{2, 0, 5, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->d0, 2u);
  EXPECT_EQ(empty->d1, 0u);
  EXPECT_EQ(empty->d2, 5u);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(value_error_of([] { array3_from_saved(SavedArray3{2, 0, 5, {1.0}}); }),
            "corrupt saved 3-D array: data too long: shape 2 x 0 x 5 needs 0 values, found 1");
}

TEST(SavedArray, LengthMismatches) {
  EXPECT_EQ(checked_flat_error({2, 3, std::vector<double>(5)}),
            "corrupt saved 2-D array: data too short: shape 2 x 3 needs 6 values, found 5");
  EXPECT_EQ(checked_flat_error({2, 3, std::vector<double>(7)}),
            "corrupt saved 2-D array: data too long: shape 2 x 3 needs 6 values, found 7");
  EXPECT_EQ(checked_flat_error({1ull << 32, 1ull << 32, {}}),
            "corrupt saved 2-D array: shape 4294967296 x 4294967296 overflows");
  // Overflow is judged without the zero dimension, so it is not hidden by it.
  EXPECT_EQ(value_error_of([] { checked_array3_f32(Array3F32{1ull << 32, 0, 1ull << 32, {}}); }),
            "corrupt saved 3-D array: shape 4294967296 x 0 x 4294967296 overflows");
  EXPECT_EQ(value_error_of([] { array3_from_saved(SavedArray3{2, 2, 2, std::vector<double>(7)}); }),
            "corrupt saved 3-D array: data too short: shape 2 x 2 x 2 needs 8 values, found 7");
  // 2^63 - 1 itself is a representable shape (then merely too short).
  EXPECT_EQ(checked_flat_error({(1ull << 63) - 1, 1, {}}),
            "corrupt saved 2-D array: data too short: shape 9223372036854775807 x 1 needs 9223372036854775807 "
            "values, found 0");
}

TEST(SavedArray, MatricesAndWidenedFloatsInTheSavedShapes) {
  // A flat matrix, checked as read or not, encodes exactly as its layout spelled out.
  Matrix m(2, 3);
  for (std::size_t i = 0; i < 6; ++i) m.data[i] = 0.25 * static_cast<double>(i);
  const auto layout = encode_body(FlatLayout{2, 3, m.data});
  EXPECT_EQ(encode_body(CheckedFlat{m}), layout);
  EXPECT_EQ(encode_body(OneMatrix<MatrixFlat>{m}), layout);
  EXPECT_EQ(decode_body<CheckedFlat>(layout).m, m);

  // 32-bit values written as the SavedArray3 of their exact 64-bit widenings, read back to the
  // same bits; more values than one encoding block, and awkward ones.
  Array3F32 a{3, 41, 5, std::vector<float>(3 * 41 * 5)};
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = static_cast<float>(std::sin(1.7 * i)) * 1e-3f;
  a.data[7] = -0.0f;
  a.data[8] = std::numeric_limits<float>::denorm_min();
  a.data[9] = std::numeric_limits<float>::infinity();
  const WidenedArray3F32 w{Array3F32(a)};
  SavedArray3 wide{3, 41, 5, std::vector<double>(a.data.begin(), a.data.end())};
  const auto bytes = encode_body(w);
  EXPECT_EQ(bytes, encode_body(wide));
  EXPECT_EQ(bytes.size(), encoded_size(w));
  const WidenedArray3F32 back = decode_body<WidenedArray3F32>(bytes);
  ASSERT_EQ(back.data.size(), a.data.size());
  EXPECT_EQ(std::memcmp(back.data.data(), a.data.data(), a.data.size() * sizeof(float)), 0);
  // Stored values narrow to the nearest float.
  wide.data[0] = 0.1;
  EXPECT_EQ(decode_body<WidenedArray3F32>(encode_body(wide)).data[0], 0.1f);

  // Value counts that do not fill the shape are the conversions' errors.
  EXPECT_EQ(value_error_of([] { decode_body<WidenedArray3F32>(encode_body(SavedArray3{1, 2, 2, {1.0}})); }),
            "corrupt saved 3-D array: data too short: shape 1 x 2 x 2 needs 4 values, found 1");
  // A count the bytes cannot hold fails before anything is allocated.
  auto huge = encode_body(SavedArray3{1, 1, 1, {1.0}});
  huge[24] = 0xff;
  EXPECT_THROW(decode_body<WidenedArray3F32>(huge), DecodeError);
}

}  // namespace modelfile_saved_array_test
