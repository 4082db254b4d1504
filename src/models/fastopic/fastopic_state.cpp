/*
 * Turns a decoded record into a usable fit, or refuses it. Settings are checked first, then
 * whether a fit is present at all, then the shapes against K, V, E and n, and last the finiteness
 * of the values, so a record with several defects reports the earliest one in that order.
 */
#include "models/fastopic/fastopic_state.hpp"

#include <utility>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

void expect_shape(const char* what, const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  expect_rows(what, m, rows);
  expect_cols(what, m, cols);
}

}  // namespace

void check_fastopic_settings(const FastopicSettings& s) {
  if (s.num_topics < 2) throw_value_error("need at least 2 topics");
  check_finite_positive("theta_temp", s.theta_temp);
  check_finite_positive("dt_alpha", s.dt_alpha);
  check_finite_positive("tw_alpha", s.tw_alpha);
  check_finite_positive("lr", s.lr);
  check_finite_nonnegative("convergence_tol", s.convergence_tol);
  check_finite_nonnegative("sinkhorn_tol", s.sinkhorn_tol);
}

std::optional<FastopicState> fastopic_fit_of(FastopicState&& s) {
  stored_settings_check([&] { check_fastopic_settings(s.settings); });
  FastopicFit& f = s.fit;
  // An unfitted record, or one without topic_word, gives an empty result and not an error, and its
  // other parts go unchecked.
  if (!s.fitted || !s.held(f.topic_word)) return std::nullopt;
  // The fit's own theta_temp is not among the archived fields, so it is refilled from the
  // settings.
  f.theta_temp = s.settings.theta_temp;

  // E is read off topic_embeddings, so only its rows can be checked below; the word and document
  // embeddings are then held to its width.
  const std::uint64_t k = s.settings.num_topics, v = s.vocabulary.size(), e = f.topic_embeddings.cols;
  if (s.corpus && s.corpus->vocabulary != s.vocabulary)
    invalid_model_file("the training corpus has another vocabulary than the model");
  // Without a corpus, n comes from train_doc_embeddings itself, and doc_topic is the matrix really
  // tested against it.
  const std::uint64_t n = s.corpus ? s.corpus->docs.size() : f.train_doc_embeddings.rows;
  // transform normalises each topic over the training rows: without any, every answer is NaN.
  if (n == 0) invalid_model_file("a fitted model without training documents");
  expect_length("topic_names", s.topic_names.size(), k);
  expect_shape("topic_word", f.topic_word, k, v);
  expect_rows("topic_embeddings", f.topic_embeddings, k);
  expect_shape("word_embeddings", f.word_embeddings, v, e);
  expect_shape("train_doc_embeddings", f.train_doc_embeddings, n, e);
  expect_shape("doc_topic", f.doc_topic, n, k);
  expect_length("loss_history", f.loss_history.size(), f.epochs_run);
  // A fit keeps its estimates only when they are finite, and its document embeddings are the
  // finite input; a settled run ends on finite embeddings too.
  expect_finite("topic_word", f.topic_word);
  expect_finite("doc_topic", f.doc_topic);
  expect_finite("train_doc_embeddings", f.train_doc_embeddings);
  if (settled_training(f.loss_history, s.settings.lr)) {
    expect_finite("topic_embeddings", f.topic_embeddings);
    expect_finite("word_embeddings", f.word_embeddings);
  }
  s.held.set_all(true);
  return std::move(s);
}

}  // namespace merova
