#include "models/tensor_lda/tensor_state.hpp"

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

void validate_record(const TensorLdaState& s) {
  if (s.settings.num_topics == 0) invalid_model_file("num_topics is 0");
  if (s.settings.batch_size == 0) invalid_model_file("batch_size is 0");
  if (!s.fitted || !s.topic_word) return;  // no fit result is restored
  const std::uint64_t K = s.settings.num_topics;
  std::uint64_t V = s.vocab_size.value_or(0);
  if (s.corpus) {
    if (s.vocab_size && *s.vocab_size != s.corpus->num_words())
      invalid_model_file(fmt("vocab_size is {}, but the corpus has {} words", *s.vocab_size, s.corpus->num_words()));
    V = s.corpus->num_words();
  }
  const Matrix& tw = *s.topic_word;
  if (tw.rows != K || tw.cols != V)
    invalid_model_file(fmt("topic_word is {} x {}, expected {} x {}", tw.rows, tw.cols, K, V));
  expect_length("unwhitened_raw", s.unwhitened_raw ? s.unwhitened_raw->size() : 0, V * K);
  expect_length("weights", s.weights ? s.weights->size() : 0, K);
  if (s.doc_topic) {
    const Matrix& dt = *s.doc_topic;
    if (s.corpus) expect_rows("doc_topic", dt, s.corpus->num_docs());
    if (dt.rows > 0) expect_cols("doc_topic", dt, K);
  } else if (s.corpus && s.corpus->num_docs() > 0) {
    invalid_model_file(fmt("doc_topic has 0 rows, expected {}", s.corpus->num_docs()));
  }
}

std::optional<TensorFitResult> tensor_fit_of(TensorLdaState&& s) {
  if (!s.fitted || !s.topic_word) return std::nullopt;
  TensorFitResult fit;
  fit.topic_word = std::move(*s.topic_word);
  if (s.doc_topic) fit.doc_topic = std::move(*s.doc_topic);
  fit.weights = std::move(s.weights).value_or(std::vector<double>{});
  fit.fit_history = std::move(s.fit_history).value_or(std::vector<std::pair<std::uint64_t, double>>{});
  fit.unwhitened_raw = std::move(s.unwhitened_raw).value_or(std::vector<double>{});
  fit.vocab_size = s.vocab_size.value_or(0);
  fit.converged = s.converged.value_or(false);
  fit.num_topics = s.settings.num_topics;
  fit.alpha_0 = s.settings.alpha_0;
  return fit;
}

TensorLdaState tensor_state_of(const TensorSettings& settings, bool fitted, const std::vector<std::string>& topic_names,
                               const std::optional<Corpus>& corpus, const TensorFitResult& fit) {
  TensorLdaState s;
  s.settings = settings;
  s.fitted = fitted;
  s.topic_names = topic_names;
  s.corpus = corpus;
  s.vocab_size = fit.vocab_size;
  s.topic_word = fit.topic_word;
  s.doc_topic = fit.doc_topic;
  s.weights = fit.weights;
  s.fit_history = fit.fit_history;
  s.converged = fit.converged;
  s.unwhitened_raw = fit.unwhitened_raw;
  return s;
}

}  // namespace merova
