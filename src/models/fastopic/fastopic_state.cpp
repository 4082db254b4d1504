#include "models/fastopic/fastopic_state.hpp"

#include <utility>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

FastopicState fastopic_state_of(const FastopicSettings& settings, const FastopicModel& m) {
  FastopicState r;
  r.settings = settings;
  r.fitted = true;
  r.topic_names = m.topic_names;
  r.vocabulary = m.vocabulary;
  r.corpus = m.corpus;
  const FastopicFit& f = m.fit;
  r.topic_word = f.topic_word;
  r.doc_topic = f.doc_topic;
  r.topic_embeddings = f.topic_embeddings;
  r.word_embeddings = f.word_embeddings;
  r.train_doc_embeddings = f.train_doc_embeddings;
  r.loss_history = f.loss_history;
  r.converged = f.converged;
  r.epochs_run = f.epochs_run;
  return r;
}

namespace {

void expect_shape(const char* what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  expect_rows(what, m, rows);
  expect_cols(what, m, cols);
}

}  // namespace

std::optional<FastopicModel> fastopic_fit_of(FastopicState&& state) {
  if (!state.fitted || !state.topic_word) return std::nullopt;
  FastopicModel m;
  m.topic_names = std::move(state.topic_names);
  m.vocabulary = std::move(state.vocabulary);
  m.corpus = std::move(state.corpus);
  FastopicFit& f = m.fit;
  f.topic_word = take_or_empty(state.topic_word);
  f.doc_topic = take_or_empty(state.doc_topic);
  f.topic_embeddings = take_or_empty(state.topic_embeddings);
  f.word_embeddings = take_or_empty(state.word_embeddings);
  f.train_doc_embeddings = take_or_empty(state.train_doc_embeddings);
  f.loss_history = take_or_empty(state.loss_history);
  f.converged = state.converged.value_or(false);
  f.epochs_run = state.epochs_run.value_or(0);
  f.num_topics = state.settings.num_topics;
  f.vocab_size = m.vocabulary.size();
  f.theta_temp = state.settings.theta_temp;

  const std::uint64_t k = f.num_topics, v = f.vocab_size, e = f.topic_embeddings.cols;
  if (m.corpus && m.corpus->vocabulary != m.vocabulary)
    invalid_model_file("the training corpus has another vocabulary than the model");
  const std::uint64_t n = m.corpus ? m.corpus->docs.size() : f.train_doc_embeddings.rows;
  // transform normalises each topic over the training rows: without any, every answer is NaN.
  if (n == 0) invalid_model_file("a fitted model without training documents");
  expect_length("topic_names", m.topic_names.size(), k);
  expect_shape("topic_word", f.topic_word, k, v);
  expect_rows("topic_embeddings", f.topic_embeddings, k);
  expect_shape("word_embeddings", f.word_embeddings, v, e);
  expect_shape("train_doc_embeddings", f.train_doc_embeddings, n, e);
  expect_shape("doc_topic", f.doc_topic, n, k);
  expect_length("loss_history", f.loss_history.size(), f.epochs_run);
  return m;
}

}  // namespace merova
