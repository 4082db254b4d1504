#include "models/ideal_point/ideal_point_state.hpp"

#include <limits>
#include <utility>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

bool holds_fit(const IdealPointRecordBase& s) { return s.fitted && s.alpha.has_value(); }

// Returns F, the width of the content. Only word embeddings can give a content of width 0,
// and then the fit had authors, whose positions (A x L values in the file) bound num_dims.
std::size_t validate_common(const IdealPointRecordBase& s, bool embeddings) {
  stored_settings_check([&] { checked_ideal_point_settings(s.settings); });
  const std::uint64_t K = s.settings.num_topics, L = s.settings.num_dims;
  const std::size_t V = s.vocabulary.size(), A = s.author_names.size();
  const Matrix& alpha = *s.alpha;
  const std::size_t F = alpha.cols;
  expect_matrix_shape("alpha", s.alpha, K, F);
  if (F == 0 && !(embeddings && A >= 1)) invalid_model_file("alpha has no columns");
  expect_length("topic_names", s.topic_names.size(), K);
  const Corpus& corpus = required_field("corpus", s.corpus);
  const std::size_t D = corpus.docs.size();
  expect_length("corpus vocabulary", corpus.vocabulary.size(), V);
  expect_count("vocab_size", s.vocab_size, V);
  expect_count("num_authors", s.num_authors, A);
  expect_blocks("loadings", required_field("loadings", s.loadings), K, L, F);
  expect_matrix_shape("author_positions", s.author_positions, A, L);
  const auto& doc_author = required_field("doc_author", s.doc_author);
  expect_length("doc_author", doc_author.size(), D);
  for (std::uint64_t a : doc_author) expect_below("doc_author entry", a, A);
  expect_matrix_shape("topic_word", s.topic_word, K, V);
  if (s.mu) expect_length("mu", s.mu->size(), K - 1);
  if (s.sigma) expect_length("sigma", s.sigma->size(), (K - 1) * (K - 1));
  expect_matrix_shape("doc_eta", s.doc_eta, D, K - 1);
  expect_history("fit_history", s.fit_history, s.iters_run, 0);
  return F;
}

IdealPointObjectState object_pieces(IdealPointRecordBase& s) {
  IdealPointObjectState o;
  o.settings = checked_ideal_point_settings(s.settings);
  o.fitted = s.fitted;
  o.topic_names = std::move(s.topic_names);
  o.author_names = std::move(s.author_names);
  o.vocabulary = std::move(s.vocabulary);
  o.corpus = std::move(s.corpus);
  return o;
}

void fill_common(IdealPointRecordBase& s, IdealPointFitCommon& f) {
  f.num_topics = s.settings.num_topics;
  f.num_dims = s.settings.num_dims;
  f.vocab_size = s.vocab_size.value_or(0);
  f.num_authors = s.num_authors.value_or(0);
  f.alpha = std::move(*s.alpha);
  f.loadings = rows_of_blocks(std::move(*s.loadings));
  f.author_positions = std::move(*s.author_positions);
  f.doc_author = std::move(*s.doc_author);
  f.topic_word = std::move(*s.topic_word);
  f.mu = take_or_empty(s.mu);
  f.sigma = take_or_empty(s.sigma);
  f.doc_eta = std::move(*s.doc_eta);
  f.bound = s.bound.value_or(std::numeric_limits<double>::quiet_NaN());
  f.fit_history = take_or_empty(s.fit_history);
  f.converged = s.converged.value_or(false);
  f.iters_run = s.iters_run.value_or(0);
}

void record_common(const IdealPointObjectState& o, const IdealPointFitCommon* f, IdealPointRecordBase& s) {
  s.settings = o.settings;
  s.fitted = o.fitted;
  s.topic_names = o.topic_names;
  s.author_names = o.author_names;
  s.vocabulary = o.vocabulary;
  s.corpus = o.corpus;
  if (!f) return;
  s.vocab_size = f->vocab_size;
  s.num_authors = f->num_authors;
  s.alpha = f->alpha;
  s.loadings = blocks_of_rows(f->loadings, f->num_topics);
  s.author_positions = f->author_positions;
  s.doc_author = f->doc_author;
  s.topic_word = f->topic_word;
  s.mu = f->mu;
  s.sigma = f->sigma;
  s.doc_eta = f->doc_eta;
  s.bound = f->bound;
  s.fit_history = f->fit_history;
  s.converged = f->converged;
  s.iters_run = f->iters_run;
}

}  // namespace

Matrix rows_of_blocks(Array3&& a) {
  Matrix m(0, 0);
  m.rows = a.d0 * a.d1;
  m.cols = a.d2;
  m.data = std::move(a.data);
  return m;
}

Array3 blocks_of_rows(const Matrix& m, std::size_t blocks) {
  Array3 a;
  a.d0 = blocks;
  a.d1 = blocks == 0 ? 0 : m.rows / blocks;
  a.d2 = m.cols;
  a.data = m.data;
  return a;
}

void expect_blocks(std::string_view what, const Array3& a, std::uint64_t d0, std::uint64_t d1, std::uint64_t d2) {
  if (a.d0 != d0 || a.d1 != d1 || a.d2 != d2)
    invalid_model_file(fmt("{} is {} x {} x {}, expected {} x {} x {}", what, a.d0, a.d1, a.d2, d0, d1, d2));
}

void validate_record(const IdealPointLdaState& s) {
  if (!holds_fit(s)) {
    stored_settings_check([&] { checked_ideal_point_settings(s.settings); });
    return;
  }
  const std::size_t F = validate_common(s, false);
  expect_length("alpha row", F, s.vocabulary.size());
}

void validate_record(const IdealPointState& s) {
  if (!holds_fit(s)) {
    stored_settings_check([&] { checked_ideal_point_settings(s.settings); });
    return;
  }
  validate_common(s, true);
  const std::uint64_t K = s.settings.num_topics, L = s.settings.num_dims, V = s.vocabulary.size();
  expect_matrix_shape("neutral_word_scores", s.neutral_word_scores, K, V);
  expect_blocks("loading_word_scores", required_field("loading_word_scores", s.loading_word_scores), K, L, V);
}

IdealPointLdaState ideal_point_lda_state_of(const IdealPointObjectState& o, const IdealPointCountsFit& fit) {
  IdealPointLdaState s;
  record_common(o, &fit, s);
  return s;
}

IdealPointState ideal_point_state_of(const IdealPointObjectState& o, const IdealPointEmbeddingFit* fit) {
  IdealPointState s;
  record_common(o, fit, s);
  if (fit) {
    s.neutral_word_scores = fit->neutral_word_scores;
    s.loading_word_scores = blocks_of_rows(fit->loading_word_scores, fit->num_topics);
  }
  return s;
}

IdealPointObjectState ideal_point_object_of(IdealPointLdaState&& s, IdealPointAnyFit& fit) {
  fit = std::monostate{};
  if (holds_fit(s)) {
    IdealPointCountsFit f;
    fill_common(s, f);
    fit = std::move(f);
  }
  return object_pieces(s);
}

IdealPointObjectState ideal_point_object_of(IdealPointState&& s, IdealPointAnyFit& fit) {
  fit = std::monostate{};
  if (holds_fit(s)) {
    IdealPointEmbeddingFit f;
    fill_common(s, f);
    f.neutral_word_scores = std::move(*s.neutral_word_scores);
    f.loading_word_scores = rows_of_blocks(std::move(*s.loading_word_scores));
    fit = std::move(f);
  }
  return object_pieces(s);
}

}  // namespace merova
