#include "models/ideal_point/ideal_point_state.hpp"

#include <utility>

#include "core/base/format.hpp"
#include "core/modelfile/body.hpp"
#include "core/modelfile/validate.hpp"

namespace merova {

namespace {

// A member a fitted record must hold: "a fitted state has no {what}".
void require_held(std::string_view what, bool held) {
  if (!held) invalid_model_file(fmt("a fitted state has no {}", what));
}

// Returns F, the width of the content. Only word embeddings can give a content of width 0,
// and then the fit had authors, whose positions (A x L values in the file) bound num_dims.
std::size_t validate_common(const IdealPointState& s, bool embeddings) {
  stored_settings_check([&] { checked_ideal_point_settings(s.settings); });
  const HeldFields& h = s.held;
  const std::uint64_t K = s.settings.num_topics, L = s.settings.num_dims;
  const std::size_t V = s.vocabulary.size(), A = s.author_names.size();
  const std::size_t F = s.alpha.cols;
  expect_matrix_shape("alpha", s.alpha, true, K, F);
  if (F == 0 && !(embeddings && A >= 1)) invalid_model_file("alpha has no columns");
  expect_length("topic_names", s.topic_names.size(), K);
  require_held("corpus", h(s.corpus));
  const std::size_t D = s.corpus.docs.size();
  expect_length("corpus vocabulary", s.corpus.vocabulary.size(), V);
  if (h(s.vocab_size)) expect_count("vocab_size", s.vocab_size, V);
  if (h(s.num_authors)) expect_count("num_authors", s.num_authors, A);
  require_held("loadings", h(s.loadings));
  expect_blocks("loadings", s.loadings_shape, K, L, F);
  expect_matrix_shape("author_positions", s.author_positions, h(s.author_positions), A, L);
  require_held("doc_author", h(s.doc_author));
  expect_length("doc_author", s.doc_author.size(), D);
  for (std::uint64_t a : s.doc_author) expect_below("doc_author entry", a, A);
  expect_matrix_shape("topic_word", s.topic_word, h(s.topic_word), K, V);
  if (h(s.mu)) expect_length("mu", s.mu.size(), K - 1);
  if (h(s.sigma)) expect_length("sigma", s.sigma.size(), (K - 1) * (K - 1));
  expect_matrix_shape("doc_eta", s.doc_eta, h(s.doc_eta), D, K - 1);
  if (h(s.fit_history) && h(s.iters_run)) expect_history("fit_history", s.fit_history, s.iters_run, 0);
  return F;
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

void expect_blocks(std::string_view what, const BlockShape& shape, std::uint64_t d0, std::uint64_t d1,
                   std::uint64_t d2) {
  if (shape != BlockShape{d0, d1, d2})
    invalid_model_file(fmt("{} is {} x {} x {}, expected {} x {} x {}", what, shape[0], shape[1], shape[2], d0, d1, d2));
}

void validate_record(const IdealPointState& s) {
  if (!(s.fitted && s.held(s.alpha))) {
    stored_settings_check([&] { checked_ideal_point_settings(s.settings); });
    return;
  }
  const std::size_t F = validate_common(s, !s.counts);
  if (s.counts) {
    expect_length("alpha row", F, s.vocabulary.size());
    // The topics are softmaxes of alpha's rows, finite while alpha is.
    if (all_finite(s.alpha.data)) expect_finite("topic_word", s.topic_word);
    // The content step (over alpha and the loadings) and each author's position step are
    // L-BFGS minimisations from a finite start, which take only points of finite value; the
    // positions' standardisation then moves them by finite shifts and scales.
    expect_finite("alpha", s.alpha);
    expect_finite("loadings", s.loadings);
    expect_finite("author_positions", s.author_positions);
    return;
  }
  const std::uint64_t K = s.settings.num_topics, L = s.settings.num_dims, V = s.vocabulary.size();
  expect_matrix_shape("neutral_word_scores", s.neutral_word_scores, s.held(s.neutral_word_scores), K, V);
  require_held("loading_word_scores", s.held(s.loading_word_scores));
  expect_blocks("loading_word_scores", s.loading_word_scores_shape, K, L, V);
}

IdealPointState ideal_point_fit_of(IdealPointState&& s) {
  s.settings = checked_ideal_point_settings(s.settings);
  s.with_fit = s.fitted && s.held(s.alpha);
  if (!s.with_fit) return settings_and_topic_names(std::move(s));
  s.held.set_all(true);  // the fields it lacked now hold their defaults
  s.num_topics = s.settings.num_topics;
  s.num_dims = s.settings.num_dims;
  return std::move(s);
}

}  // namespace merova
