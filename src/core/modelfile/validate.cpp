/*
 * Tests decoded model-file records for sizes, ids, counts and values that disagree, stopping at
 * the first fault. The expect_ functions stay silent on success and otherwise pass a message built
 * around the caller's field name to invalid_model_file. The predicates all_finite, all_moderate,
 * moderate_prior and settled_training only answer, so a caller can decide whether a stricter check
 * applies. Dimensions and value counts are separate matters: expect_estimate_extents compares
 * dimensions alone, while expect_saved_shape and expect_theta_draws_shape also count the values.
 */
#include "core/modelfile/validate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/held.hpp"

namespace merova {

// A record without the stored count passes, since there is nothing to compare.
void expect_count(std::string_view what, const std::optional<std::uint64_t>& stored, std::size_t actual) {
  if (stored && *stored != actual) invalid_model_file(fmt("{} is {}, but the record holds {}", what, *stored, actual));
}

void expect_history(std::string_view what, const std::optional<std::vector<double>>& history,
                    const std::optional<std::uint64_t>& iters_run, std::uint64_t extra) {
  // The subtraction form is tested first so that the sum below it cannot wrap: with extra 1, a
  // stored count of 2^64 - 1 would wrap to 0 and match an empty history. If either field is
  // absent, nothing is checked.
  if (history && iters_run && (*iters_run > std::numeric_limits<std::uint64_t>::max() - extra ||
                               history->size() != *iters_run + extra))
    invalid_model_file(fmt("{} has {} entries for {} iterations", what, history->size(), *iters_run));
}

void expect_length(std::string_view what, std::size_t got, std::uint64_t want) {
  if (got != want) invalid_model_file(fmt("{} has {} entries, expected {}", what, got, want));
}

void expect_rows(std::string_view what, const Matrix& m, std::uint64_t rows) {
  if (m.rows != rows) invalid_model_file(fmt("{} has {} rows, expected {}", what, m.rows, rows));
}

void expect_cols(std::string_view what, const Matrix& m, std::uint64_t cols) {
  // With no rows there is no row to measure, so any column count is accepted.
  if (m.rows != 0 && m.cols != cols) invalid_model_file(fmt("{} has {} columns, expected {}", what, m.cols, cols));
}

void expect_below(std::string_view what, std::uint64_t value, std::uint64_t bound) {
  if (value >= bound) invalid_model_file(fmt("{} {} is out of range (must be below {})", what, value, bound));
}

// The file wording leaves as a DecodeError, which stored_check rethrows unchanged, so no settings
// prefix is put in front of it.
void refuse_setting(SettingsFrom from, std::string_view message, std::string_view file_message) {
  if (from == SettingsFrom::File) invalid_model_file(std::string(file_message));
  throw_value_error(std::string(message));
}

double checked_topic_priors(std::uint64_t num_topics, std::optional<double> alpha, double beta, SettingsFrom from) {
  // Must come before the default alpha, which divides by num_topics. The count is unsigned, so 0
  // is the only value refused and both messages can name it outright.
  if (num_topics < 1) refuse_setting(from, at_least_one_message("num_topics", 0), "num_topics is 0");
  // 100 topics give a default of 0.5. A given alpha of 0 is not replaced by the default; it is
  // refused on the next line.
  const double a = alpha ? *alpha : 50.0 / static_cast<double>(num_topics);
  if (!positive_finite(a)) refuse_setting(from, "alpha must be finite and > 0", not_positive_finite("alpha", a));
  if (!positive_finite(beta)) refuse_setting(from, "beta must be finite and > 0", not_positive_finite("beta", beta));
  return a;
}

void expect_positive_finite(std::string_view what, double value) {
  if (!(std::isfinite(value) && value > 0.0)) invalid_model_file(not_positive_finite(what, value));
}

std::string not_positive_finite(std::string_view what, double value) {
  return fmt("{} {} is not a positive finite number", what, value);
}

namespace {

// `cols` serves only the message: 0 reports a flat entry index, anything else a row and column.
template <class T>
void expect_finite_entries(std::string_view what, std::span<const T> values, std::size_t cols) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    const double v = static_cast<double>(values[i]);
    if (cols == 0) invalid_model_file(fmt("{} holds a non-finite value ({} at entry {})", what, v, i));
    // Row-major position: with 3 columns, entry 7 is row 2, col 1.
    invalid_model_file(fmt("{} holds a non-finite value ({} at row {}, col {})", what, v, i / cols, i % cols));
  }
}

}  // namespace

void expect_finite(std::string_view what, std::span<const double> values) { expect_finite_entries(what, values, 0); }

bool all_finite(std::span<const double> values) {
  // True for an empty span.
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

bool settled_training(std::span<const double> trace, double lr) {
  // An empty trace counts as finite, leaving the learning rate to decide; a NaN rate fails the
  // comparison.
  return all_finite(trace) && lr <= kModerateLearningRate;
}

void expect_finite(std::string_view what, std::span<const float> values) { expect_finite_entries(what, values, 0); }

void expect_finite(std::string_view what, const Matrix& m) {
  // The span is spelled out because T cannot be deduced from a vector.
  expect_finite_entries(what, std::span<const double>(m.data), m.cols);
}

// Rows may differ in length, so the position comes from the two loop indices and not from dividing
// a flat one.
void expect_finite(std::string_view what, const std::vector<std::vector<double>>& rows) {
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      if (!std::isfinite(rows[r][c]))
        invalid_model_file(fmt("{} holds a non-finite value ({} at row {}, col {})", what, rows[r][c], r, c));
}

void expect_finite_row(std::string_view what, const Matrix& m, std::size_t row) {
  const std::span<const double> values = m.row(row);
  for (std::size_t c = 0; c < values.size(); ++c)
    if (!std::isfinite(values[c]))
      invalid_model_file(fmt("{} holds a non-finite value ({} at row {}, col {})", what, values[c], row, c));
}

void expect_nonnegative(std::string_view what, const Matrix& m) {
  for (std::size_t i = 0; i < m.data.size(); ++i)
    if (m.data[i] < 0.0)
      invalid_model_file(fmt("{} holds a negative value ({} at row {}, col {})", what, m.data[i], i / m.cols, i % m.cols));
}

void expect_nonnegative(std::string_view what, std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] < 0.0) invalid_model_file(fmt("{} holds a negative value ({} at entry {})", what, values[i], i));
}

bool all_moderate(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::fabs(x) <= kModeratePrior; });
}

// At the lower end, an sd of 1e-100 gives 1 / sd^2 = 1e200, still well inside the range of a
// double. NaN fails both comparisons.
bool moderate_prior(double value) { return value >= 1.0 / kModeratePrior && value <= kModeratePrior; }

void expect_finite_estimates(const std::optional<Matrix>& topic_word, const std::optional<Matrix>& doc_topic,
                             const std::optional<Array3F32>& theta_draws) {
  if (topic_word) expect_finite("topic_word", *topic_word);
  if (doc_topic) expect_finite("doc_topic", *doc_topic);
  if (theta_draws) expect_finite("theta_draws", std::span<const float>(theta_draws->data));
}

void expect_matrix_shape(std::string_view what, const Matrix& m, bool held, std::uint64_t rows, std::uint64_t cols) {
  // Tested before the shape, so a missing matrix is reported as missing and not as 0 x 0.
  if (!held) invalid_model_file(fmt("a fitted state has no {}", what));
  if (m.rows != rows || (rows != 0 && m.cols != cols))
    invalid_model_file(fmt("{} is {} x {}, expected {} x {}", what, m.rows, m.cols, rows, cols));
}

void expect_matrix_shape(std::string_view what, const std::optional<Matrix>& m, std::uint64_t rows,
                         std::uint64_t cols) {
  // A named empty matrix lets the conditional below bind a reference without copying the held one.
  // Its shape is never compared, because `held` is then false and the other overload refuses
  // first.
  static const Matrix absent;
  expect_matrix_shape(what, m ? *m : absent, m.has_value(), rows, cols);
}

void expect_saved_shape(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  expect_saved_dims(what, m, rows, cols);
  // The product saturates where a plain one would wrap: 2^32 x 2^32 would come out as 0 and match
  // empty data.
  if (m.data.size() != saturating_mul(rows, cols))
    invalid_model_file(fmt("{} holds {} values, expected {}", what, m.data.size(), saturating_mul(rows, cols)));
}

void expect_theta_draws_shape(const Array3F32& t, std::uint64_t docs, std::uint64_t topics) {
  // The number of draws, d0, is free; only documents and topics are fixed from outside.
  if (t.d1 != docs || t.d2 != topics)
    invalid_model_file(fmt("theta_draws is {} x {} x {}, expected draws x {} x {}", t.d0, t.d1, t.d2, docs, topics));
  // 10 draws of 3 documents and 2 topics need 60 values.
  const std::uint64_t count = saturating_mul(saturating_mul(t.d0, t.d1), t.d2);
  if (t.data.size() != count) invalid_model_file(fmt("theta_draws holds {} values, expected {}", t.data.size(), count));
}

void expect_estimate_extents(std::uint64_t k, const std::optional<Corpus>& corpus,
                             const std::optional<Matrix>& topic_word, const std::optional<Matrix>& doc_topic,
                             const std::optional<Array3F32>& theta_draws) {
  // V and D stay empty until something supplies them; the corpus takes precedence over the arrays.
  std::optional<std::uint64_t> v, d;
  if (corpus) {
    v = corpus->vocabulary.size();
    d = corpus->docs.size();
  }
  // Without a corpus the matrix's own column count is the expected one, so only its K rows are
  // really tested.
  if (topic_word) expect_saved_dims("topic_word", *topic_word, k, v.value_or(topic_word->cols));
  if (doc_topic) {
    // Without a corpus doc_topic sets D, which the draws must then match: 5 rows here refuse draws
    // over 4 documents.
    if (!d) d = doc_topic->rows;
    expect_saved_dims("doc_topic", *doc_topic, *d, k);
  }
  if (theta_draws) {
    const auto& t = *theta_draws;
    // If neither a corpus nor doc_topic gave D, only the topic dimension is compared, and the
    // message repeats the draws' own document count.
    if ((d && t.d1 != *d) || t.d2 != k)
      invalid_model_file(
          fmt("theta_draws is {} x {} x {}, expected draws x {} x {}", t.d0, t.d1, t.d2, d.value_or(t.d1), k));
  }
}

}  // namespace merova
