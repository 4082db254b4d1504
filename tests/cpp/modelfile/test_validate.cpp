// The load checks of values a fit only ever leaves finite.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"

namespace modelfile_validate_test {

using namespace merova;

// Runs f and returns the detail text of the DecodeError it throws, or "<accepted>" when it returns
// normally, so one string comparison covers both outcomes. Another exception type is not caught
// here and fails the test.
template <class F>
std::string detail_of(F&& f) {
  try {
    f();
  } catch (const DecodeError& e) {
    return e.detail();
  }
  return "<accepted>";
}

TEST(ExpectFinite, NamesTheFirstNonFiniteValueAndWhereItLies) {
  // The NaN at entry 3 comes before the infinity at entry 4, so the expected message also pins
  // down that the earliest bad value is the one named.
  const std::vector<double> flat{1.0, -2.5, 0.0, NAN, INFINITY};
  EXPECT_EQ(detail_of([&] { expect_finite("weights", flat); }), "weights holds a non-finite value (NaN at entry 3)");
  const std::vector<float> narrow{0.5f, -INFINITY};
  EXPECT_EQ(detail_of([&] { expect_finite("theta_draws", narrow); }),
            "theta_draws holds a non-finite value (-inf at entry 1)");
  Matrix m(2, 3, 0.25);
  EXPECT_EQ(detail_of([&] { expect_finite("topic_word", m); }), "<accepted>");
  m(1, 2) = INFINITY;
  m(1, 0) = -1e308;  // large but finite
  EXPECT_EQ(detail_of([&] { expect_finite("topic_word", m); }),
            "topic_word holds a non-finite value (inf at row 1, col 2)");
  // The rows differ in length, so the position has to be row and column, not an offset into a
  // fixed width. The sign of a NaN is dropped from the message, while an infinity keeps its sign.
  const std::vector<std::vector<double>> rows{{1.0}, {2.0, 3.0, -NAN}};
  EXPECT_EQ(detail_of([&] { expect_finite("mis", rows); }), "mis holds a non-finite value (NaN at row 1, col 2)");
  EXPECT_EQ(detail_of([] { expect_finite("empty", Matrix()); }), "<accepted>");
}

TEST(ExpectFinite, EstimatesCheckWhatTheRecordHolds) {
  Matrix doc_topic(2, 2, 0.5);
  EXPECT_EQ(detail_of([&] { expect_finite_estimates(std::nullopt, doc_topic); }), "<accepted>");
  doc_topic(0, 1) = NAN;
  EXPECT_EQ(detail_of([&] { expect_finite_estimates(std::nullopt, doc_topic); }),
            "doc_topic holds a non-finite value (NaN at row 0, col 1)");
  Array3F32 draws;
  draws.d0 = 1;
  draws.d1 = 1;
  draws.d2 = 2;
  draws.data = {0.5f, INFINITY};
  // The matrix is finite, so the check goes on to the draws. Their position is the flat index into
  // data, entry 1 here, not three coordinates.
  EXPECT_EQ(detail_of([&] { expect_finite_estimates(Matrix(1, 1, 1.0), std::nullopt, draws); }),
            "theta_draws holds a non-finite value (inf at entry 1)");
}

TEST(SettledTraining, OnlyAFiniteTraceAtAModerateStepPromisesFiniteParameters) {
  const std::vector<double> finite{-10.0, -9.5}, diverged{-10.0, NAN}, overflowed{-10.0, -INFINITY};
  EXPECT_TRUE(all_finite(finite));
  EXPECT_FALSE(all_finite(overflowed));
  EXPECT_TRUE(settled_training(finite, 0.002));
  // An empty trace counts as finite, and the limit itself still passes as moderate.
  EXPECT_TRUE(settled_training({}, kModerateLearningRate));
  EXPECT_FALSE(settled_training(finite, 1e300));
  // Every ordered comparison with NaN is false, so a NaN step must not slip through as "not too
  // large".
  EXPECT_FALSE(settled_training(finite, NAN));
  EXPECT_FALSE(settled_training(diverged, 0.002));
  EXPECT_FALSE(settled_training(overflowed, 0.002));
}

}  // namespace modelfile_validate_test
