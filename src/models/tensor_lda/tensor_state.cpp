#include "models/tensor_lda/tensor_state.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const TensorLdaState& s) {
  stored_settings_check([&] { checked_tensor_settings(s.settings, SettingsFrom::File); });
  if (!s.fitted || !s.held(s.topic_word)) return;  // no fit result is restored
  const std::uint64_t K = s.settings.num_topics;
  std::uint64_t V = s.held(s.vocab_size) ? s.vocab_size : 0;
  if (s.corpus) {
    if (s.held(s.vocab_size) && s.vocab_size != s.corpus->num_words())
      invalid_model_file(fmt("vocab_size is {}, but the corpus has {} words", s.vocab_size, s.corpus->num_words()));
    V = s.corpus->num_words();
  }
  const Matrix& tw = s.topic_word;
  if (tw.rows != K || tw.cols != V)
    invalid_model_file(fmt("topic_word is {} x {}, expected {} x {}", tw.rows, tw.cols, K, V));
  expect_length("unwhitened_raw", s.unwhitened_raw.size(), V * K);
  expect_length("weights", s.weights.size(), K);
  // A file without doc_topic holds no rows of it.
  const Matrix& dt = s.doc_topic;
  if (s.corpus) expect_rows("doc_topic", dt, s.corpus->num_docs());
  if (dt.rows > 0) expect_cols("doc_topic", dt, K);
  // The fit cuts the factors' loadings at 0 and normalises them; the counts of a document
  // (below 2^32 each) squared, summed over up to 2^32 words and scaled by (1 + alpha_0) twice
  // stay far below the largest double unless alpha_0 is astronomically large.
  if (s.settings.alpha_0 <= kModeratePrior) {
    expect_finite("topic_word", tw);
    expect_finite("unwhitened_raw", s.unwhitened_raw);
    expect_finite("weights", s.weights);
    expect_finite("doc_topic", dt);
  }
}

std::optional<TensorLdaState> tensor_fit_of(TensorLdaState&& s) {
  if (!s.fitted || !s.held(s.topic_word)) return std::nullopt;
  s.held.set(s.vocab_size, true);
  s.num_topics = s.settings.num_topics;
  s.alpha_0 = s.settings.alpha_0;
  return std::move(s);
}

}  // namespace merova
