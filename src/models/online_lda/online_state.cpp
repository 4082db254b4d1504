#include "models/online_lda/online_state.hpp"

#include "core/base/checks.hpp"
#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {
namespace {

bool keeps_fit(const OnlineLdaState& s) { return s.fitted && s.lambda.has_value(); }

// The settings and their record fields side by side: copy(setting, field) for each.
template <class Settings, class State, class Copy>
void each_setting(Settings& c, State& s, Copy copy) {
  copy(c.num_topics, s.num_topics);
  copy(c.alpha_sum, s.alpha_sum);
  copy(c.beta, s.beta);
  copy(c.tau, s.tau);
  copy(c.kappa, s.kappa);
  copy(c.batch_size, s.batch_size);
  copy(c.inner_iters, s.inner_iters);
  copy(c.mean_change_tol, s.mean_change_tol);
  copy(c.total_docs, s.total_docs);
  copy(c.seed, s.seed);
}

}  // namespace

void validate_record(const OnlineLdaState& s) {
  // No constructor makes a model without topics; fitting one would break the drivers' invariant.
  if (s.num_topics < 1) invalid_model_file("num_topics is 0");
  if (!keeps_fit(s)) return;  // the fitted-state fields are dropped
  const std::uint64_t k = s.num_topics;
  const std::uint64_t v = s.vocab_size ? *s.vocab_size : s.lambda->cols;
  if (s.corpus && s.corpus->vocabulary.size() != v)
    invalid_model_file(fmt("vocab_size is {}, but the corpus has {} words", v, s.corpus->vocabulary.size()));
  expect_matrix_shape("lambda", s.lambda, k, v);
  if (s.topic_word) expect_matrix_shape("topic_word", s.topic_word, k, v);
  if (s.alpha) expect_length("alpha", s.alpha->size(), k);
  const std::size_t rows = s.doc_topic ? s.doc_topic->rows : 0;
  if (s.doc_topic) expect_cols("doc_topic", *s.doc_topic, k);
  expect_length("doc_lengths", s.doc_lengths ? s.doc_lengths->size() : 0, rows);
  if (!s.topic_names.empty()) expect_length("topic_names", s.topic_names.size(), k);
}

OnlineLdaState online_state_of(const OnlineLdaObject& o) {
  OnlineLdaState s;
  each_setting(o.settings, s, [](const auto& setting, auto& field) { field = setting; });
  s.fitted = o.fitted;
  s.topic_names = o.topic_names;
  s.corpus = o.corpus;
  if (o.fit) {
    const OnlineLdaFit& f = *o.fit;
    s.vocab_size = f.vocab_size;
    s.alpha = f.alpha;
    s.fit_beta = f.beta;
    s.lambda = f.lambda;
    s.updates = f.updates;
    s.fit_tau = f.tau;
    s.fit_kappa = f.kappa;
    s.fit_batch_size = f.batch_size;
    s.fit_inner_iters = f.inner_iters;
    s.fit_mean_change_tol = f.mean_change_tol;
    s.fit_total_docs = f.total_docs;
    s.topic_word = f.topic_word;
    s.doc_topic = f.doc_topic;
    s.doc_lengths = f.doc_lengths;
    s.fit_history = f.fit_history;
    s.converged = f.converged;
  }
  return s;
}

OnlineLdaObject online_object_of(OnlineLdaState&& s) {
  OnlineLdaObject o;
  each_setting(o.settings, s, [](auto& setting, const auto& field) { setting = field; });
  o.fitted = s.fitted;
  o.topic_names = std::move(s.topic_names);
  o.corpus = std::move(s.corpus);
  if (!keeps_fit(s)) return o;

  OnlineLdaFit f;
  f.num_topics = s.num_topics;
  f.lambda = std::move(*s.lambda);
  f.vocab_size = s.vocab_size ? *s.vocab_size : f.lambda.cols;
  f.alpha = s.alpha ? std::move(*s.alpha) : online_alpha(o.settings);
  f.beta = s.fit_beta.value_or(s.beta);
  f.updates = s.updates.value_or(0);
  f.tau = s.fit_tau.value_or(s.tau);
  f.kappa = s.fit_kappa.value_or(s.kappa);
  f.batch_size = s.fit_batch_size.value_or(s.batch_size);
  f.inner_iters = s.fit_inner_iters.value_or(s.inner_iters);
  f.mean_change_tol = s.fit_mean_change_tol.value_or(s.mean_change_tol);
  f.total_docs = s.fit_total_docs.value_or(1.0);
  if (s.topic_word) {
    f.topic_word = std::move(*s.topic_word);
  } else {
    refresh_topic_word(f);
  }
  if (s.doc_topic) f.doc_topic = std::move(*s.doc_topic);
  if (s.doc_lengths) f.doc_lengths = std::move(*s.doc_lengths);
  if (s.fit_history) f.fit_history = std::move(*s.fit_history);
  f.converged = s.converged.value_or(false);
  if (o.topic_names.empty()) o.topic_names = default_topic_names(f.num_topics);
  o.fit = std::move(f);
  return o;
}

}  // namespace merova
