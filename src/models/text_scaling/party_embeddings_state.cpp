/*
 * Takes a loaded record to an object's state in two steps: validate_record checks it, then
 * party_embeddings_fit_of keeps what the object holds. Both put the settings through the same
 * check and count a training result as present only when `fitted` is set and the word vectors were
 * held. The second step repeats no size check, so it must follow the first.
 */
#include "models/text_scaling/party_embeddings_state.hpp"

#include <algorithm>
#include <limits>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"
#include "models/text_scaling/scaling_state.hpp"

namespace merova {

namespace {

// `what` holds rows x cols values (rows x cols may exceed every size a file can hold).
void expect_values(std::string_view what, std::size_t got, std::uint64_t rows, std::uint64_t cols) {
  // Dividing tests the product without forming it; zero rows are let through first, as they would
  // divide by zero. Without this, 2^33 rows of 2^31 values would wrap to 0 and match an empty
  // vector.
  if (rows != 0 && cols > std::numeric_limits<std::uint64_t>::max() / rows)
    invalid_model_file(fmt("{} cannot hold {} x {} values", what, rows, cols));
  if (got != rows * cols) invalid_model_file(fmt("{} holds {} values, expected {} x {}", what, got, rows, cols));
}

}  // namespace

PartyEmbeddingsSettings checked_party_embeddings_settings(PartyEmbeddingsSettings s) {
  s.min_count = std::max<std::uint64_t>(s.min_count, 1);
  if (s.num_dims == 0) throw_value_error("num_dims must be >= 1");
  if (s.vector_size < 2) throw_value_error("vector_size must be >= 2");
  if (s.window == 0) throw_value_error("window must be >= 1");
  if (s.negative == 0) throw_value_error("negative must be >= 1");
  check_finite_positive("learning_rate", s.learning_rate);
  check_finite_nonnegative("sample", s.sample);
  return s;
}

void validate_record(const PartyEmbeddingsState& s) {
  stored_settings_check([&] { checked_party_embeddings_settings(s.settings); });
  if (!(s.fitted && s.held(s.word_vectors))) return;
  const std::size_t v = s.vocabulary.size(), g = s.author_names.size();
  const std::uint64_t d = s.settings.vector_size;
  expect_count("num_words", s.num_words, v);  // an absent size reads as 0
  expect_count("num_groups", s.num_groups, g);
  const std::uint64_t c = s.num_controls;
  // Keeps the row count g + c below from wrapping to a small number.
  if (c > std::numeric_limits<std::uint64_t>::max() - g) invalid_model_file(fmt("num_controls {} is too large", c));
  expect_values("word_vectors", s.word_vectors.size(), v, d);
  expect_values("label_vectors", s.label_vectors.size(), g + c, d);
  if (s.author_positions) {
    expect_length("author_positions", s.author_positions->size(), g);
    for (const auto& row : *s.author_positions)
      expect_length("an author_positions row", row.size(), s.settings.num_dims);
  }
}

PartyEmbeddingsState party_embeddings_fit_of(PartyEmbeddingsState&& s) {
  s.settings = checked_party_embeddings_settings(s.settings);  // validated: only the count floor applies
  // The losses are a member of the base that take_fit is given, so they are moved out first and
  // put back afterwards.
  std::vector<double> history = std::move(s.epoch_losses);  // the object's, with or without the result
  const bool holds = take_fit<PartyEmbeddingsModel>(s, s.fitted && s.held(s.word_vectors));
  s.epoch_losses = std::move(history);
  // The file stores this size only among the settings, so the model's own copy is filled from
  // there.
  if (holds) s.vector_size = s.settings.vector_size;
  return std::move(s);
}

}  // namespace merova
