// Consistency checks for decoded records. A model file is untrusted input: after a record
// is read, its sizes, ids and counts are checked against each other before anything uses
// them. Every failure is a DecodeError ("not a valid merova model file: {detail}").
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/saved_array.hpp"

namespace merova {

// Runs a check on stored values and returns what it returns; an Error it raises becomes the
// file's fault "{prefix}{message}" (a DecodeError, already a file's fault, passes unchanged).
template <class F>
decltype(auto) stored_check(std::string_view prefix, F&& check) {
  try {
    return check();
  } catch (const DecodeError&) {
    throw;
  } catch (const Error& e) {
    invalid_model_file(std::string(prefix) + e.what());
  }
}

// Each class checks its settings once, in one function of its model code
// (`checked_lda_settings`), which the constructor runs on its converted keywords and the load on
// the settings a file held. The load runs it through stored_settings_check, which words a
// refusal as the file's fault "{prefix}{message}": "settings: {message}" (kSettingsFault), or the
// constructor's message alone for the records whose files have always said it so
// (kBareSettingsFault). A fault a class's files have always worded otherwise keeps its wording:
// the check refuses it through refuse_setting.
inline constexpr std::string_view kSettingsFault = "settings: ";
inline constexpr std::string_view kBareSettingsFault = "";
template <class F>
decltype(auto) stored_settings_check(F&& check, std::string_view prefix = kSettingsFault) {
  return stored_check(prefix, std::forward<F>(check));
}

// Where a settings check runs: on a constructor's keywords or on the settings a file held.
enum class SettingsFrom { Keywords, File };
// A setting the check refuses: ValueError(message) on keywords, the file's fault `file_message`
// on a file.
[[noreturn]] void refuse_setting(SettingsFrom from, std::string_view message, std::string_view file_message);
// 0 < value < inf (NaN fails).
inline bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }
// The topic count and symmetric priors of a model whose alpha defaults to 50 / K, refused in this
// order: num_topics below 1, alpha, beta (not positive finite). Returns alpha, given or default.
double checked_topic_priors(std::uint64_t num_topics, std::optional<double> alpha, double beta, SettingsFrom from);

// A field a fitted state must hold: "a fitted state has no {what}".
template <class T>
const T& required_field(std::string_view what, const std::optional<T>& field) {
  if (!field) invalid_model_file(std::string("a fitted state has no ") + std::string(what));
  return *field;
}

// A stored count that must equal what the record holds: "{what} is {}, but the record holds {}".
void expect_count(std::string_view what, const std::optional<std::uint64_t>& stored, std::size_t actual);
// A history of iters_run + extra entries: "{what} has {} entries for {} iterations".
void expect_history(std::string_view what, const std::optional<std::vector<double>>& history,
                    const std::optional<std::uint64_t>& iters_run, std::uint64_t extra);

// `what` holds `got` entries; `want` are required: "{what} has {got} entries, expected {want}".
void expect_length(std::string_view what, std::size_t got, std::uint64_t want);
// A matrix with `rows` rows; "{what} has {got} rows, expected {rows}".
void expect_rows(std::string_view what, const Matrix& m, std::uint64_t rows);
// A matrix whose rows (if any) have `cols` values: "{what} has {got} columns, expected {cols}".
void expect_cols(std::string_view what, const Matrix& m, std::uint64_t cols);
// An id or index below its bound: "{what} {value} is out of range (must be below {bound})".
void expect_below(std::string_view what, std::uint64_t value, std::uint64_t bound);
// A finite value > 0 (a prior, a variance): "{what} {value} is not a positive finite number"
// (not_positive_finite).
void expect_positive_finite(std::string_view what, double value);
std::string not_positive_finite(std::string_view what, double value);
// Values a fit only ever leaves finite (weights, estimates, the parameters a transform reads):
// "{what} holds a non-finite value ({value} at entry {i})", or "... at row {r}, col {c})" for
// a matrix and for rows.
void expect_finite(std::string_view what, std::span<const double> values);
// Whether every value is finite, for the checks that hold only while their inputs are.
bool all_finite(std::span<const double> values);
void expect_finite(std::string_view what, std::span<const float> values);
void expect_finite(std::string_view what, const Matrix& m);
void expect_finite(std::string_view what, const std::vector<std::vector<double>>& rows);
// The same for one row of a matrix (the rows a fit always leaves finite, beside rows it may not).
void expect_finite_row(std::string_view what, const Matrix& m, std::size_t row);
// Values a fit never leaves negative (probabilities, proportions), NaN left to expect_finite:
// "{what} holds a negative value ({value} at row {r}, col {c})".
void expect_nonnegative(std::string_view what, const Matrix& m);
void expect_nonnegative(std::string_view what, std::span<const double> values);  // "... at entry {i})"
// A bound on a stored prior or scale below which a fit's arithmetic cannot overflow: the
// checks of arrays that only a setting within reach of the largest double could make
// non-finite apply while the setting stays below it.
inline constexpr double kModeratePrior = 1e100;
// Whether every value is at most kModeratePrior in size (NaN is not), for the checks of arrays
// computed from stored inputs (sums and means of embeddings) that overflow only near the
// largest double.
bool all_moderate(std::span<const double> values);
// Whether a positive setting lies in [1 / kModeratePrior, kModeratePrior]: a prior precision
// 1 / sd^2 made from it neither overflows nor vanishes.
bool moderate_prior(double value);
// Learning rates up to this one move a weight trained by Adam (or plain gradient steps on
// bounded gradients) by at most a few times the rate per step, far from overflow.
inline constexpr double kModerateLearningRate = 1e3;
// Whether a gradient-trained fit must have left its parameters finite: every value of its
// trace (the bound or loss of each epoch) is finite and its learning rate is at most
// kModerateLearningRate. A step too large for the data drives the parameters to infinity or
// NaN and the trace with them; a diverged fit is stored as it ended.
bool settled_training(std::span<const double> trace, double lr);
// The estimates of a sampled topic model (topic_word K x V, doc_topic D x K, the theta draws)
// are smoothed count ratios, finite whatever the counts: expect_finite on each one it holds.
void expect_finite_estimates(const std::optional<Matrix>& topic_word, const std::optional<Matrix>& doc_topic,
                             const std::optional<Array3F32>& theta_draws = std::nullopt);
// The same for a record that is its fit, holding topic_word and doc_topic as plain matrices.
template <class Record>
void expect_finite_count_estimates(const Record& s) {
  expect_finite("topic_word", s.topic_word);
  expect_finite("doc_topic", s.doc_topic);
}
// A matrix a fitted state must hold, of rows x cols (any columns when it has no rows):
// "a fitted state has no {what}", "{what} is {} x {}, expected {} x {}".
void expect_matrix_shape(std::string_view what, const std::optional<Matrix>& m, std::uint64_t rows,
                         std::uint64_t cols);
// The same for a matrix a record holds as a plain value, `held` saying whether its file held it.
void expect_matrix_shape(std::string_view what, const Matrix& m, bool held, std::uint64_t rows, std::uint64_t cols);
// A matrix kept flat of exactly rows x cols values: "{what} is {} x {}, expected {} x {}" or
// "{what} holds {} values, expected {}".
void expect_saved_shape(std::string_view what, const Matrix& m, std::uint64_t rows, std::uint64_t cols);
// Theta draws (draws, docs, topics) with their values: "theta_draws is {} x {} x {}, expected
// draws x {docs} x {topics}" or "theta_draws holds {} values, expected {}".
void expect_theta_draws_shape(const Array3F32& t, std::uint64_t docs, std::uint64_t topics);
// The estimates of a topic model by their extents alone (value counts are left to
// check_held_matrix, "corrupt saved 2-D array: ..."): topic_word K x V, doc_topic D x K and
// theta draws (draws, D, K), with V and D from the training corpus when there is one, else from
// the arrays themselves: "{what} is {} x {}, expected {} x {}", "theta_draws is {} x {} x {},
// expected draws x {} x {}".
void expect_estimate_extents(std::uint64_t num_topics, const std::optional<Corpus>& corpus,
                             const std::optional<Matrix>& topic_word, const std::optional<Matrix>& doc_topic,
                             const std::optional<Array3F32>& theta_draws);

}  // namespace merova
