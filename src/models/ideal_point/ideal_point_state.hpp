// The IdealPointTM model files: kind 33 (IdealPointLdaState) for a fit in the count
// representation, kind 31 (IdealPointState) for a fit with word embeddings and for a model
// without a fit. Both hold the settings, the `fitted` flag, the name lists, the training
// corpus, then the fit fields as optional values, all present for a fit and all absent without
// one. IdealPointState has no `min_count` field of its own; it travels in an extension after
// the last field, so files without it still load (with 1) and older readers skip it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/records.hpp"
#include "models/ideal_point/ideal_point_fit.hpp"

namespace merova {

// The fields both layouts share.
struct IdealPointRecordBase {
  IdealPointSettings settings;  // min_count: its own field in kind 33, the extension in kind 31
  bool fitted = false;
  std::vector<std::string> topic_names, author_names, vocabulary;
  std::optional<Corpus> corpus;
  std::optional<std::uint64_t> vocab_size, num_authors;
  std::optional<Matrix> alpha;              // K x F
  std::optional<Array3> loadings;           // K x L x F
  std::optional<Matrix> author_positions;   // A x L
  std::optional<std::vector<std::uint64_t>> doc_author;  // D
  std::optional<Matrix> topic_word;         // K x V
  std::optional<std::vector<double>> mu;    // K-1
  std::optional<std::vector<double>> sigma;  // (K-1)^2
  std::optional<Matrix> doc_eta;            // D x (K-1)
  std::optional<double> bound;
  std::optional<std::vector<double>> fit_history;
  std::optional<bool> converged;
  std::optional<std::uint64_t> iters_run;
};

struct IdealPointLdaState : IdealPointRecordBase {};
struct IdealPointState : IdealPointRecordBase {
  std::optional<Matrix> neutral_word_scores;  // K x V
  std::optional<Array3> loading_word_scores;  // K x L x V
};

namespace ideal_point_detail {
template <class Archive>
void head_fields(Archive& a, IdealPointRecordBase& s, bool with_min_count) {
  IdealPointSettings& c = s.settings;
  a(c.num_topics, c.num_dims, c.convergence_tol, c.sigma_shrink, c.prior_variance, c.w_prior_variance,
    c.x_prior_variance, c.max_inner);
  if (with_min_count) a(c.min_count);
  a(c.seed, s.fitted, s.topic_names, s.author_names, s.vocabulary, s.corpus, s.vocab_size, s.num_authors, s.alpha,
    s.loadings, s.author_positions, s.doc_author, s.topic_word);
}
template <class Archive>
void tail_fields(Archive& a, IdealPointRecordBase& s) {
  a(s.mu, s.sigma, s.doc_eta, s.bound, s.fit_history, s.converged, s.iters_run);
}
}  // namespace ideal_point_detail

template <class Archive>
void fields(Archive& a, IdealPointLdaState& s) {
  ideal_point_detail::head_fields(a, s, true);
  ideal_point_detail::tail_fields(a, s);
}

template <class Archive>
void fields(Archive& a, IdealPointState& s) {
  ideal_point_detail::head_fields(a, s, false);
  a(s.neutral_word_scores, s.loading_word_scores);
  ideal_point_detail::tail_fields(a, s);
  a.extension("IPTMMINC", s.settings.min_count);
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `alpha` present), every field against K, L, F (the width of alpha: V in kind 33), V, A (the
// author names) and D (the corpus's documents): the arrays a fit's results read must be
// present, ids and authors in range, the history as long as iters_run. Faults are DecodeErrors.
void validate_record(const IdealPointLdaState& s);
void validate_record(const IdealPointState& s);

// Loadings-shaped data between its in-memory form (K*L rows of F, row k*L + j) and its file
// form (K blocks of L rows of F), and the check of a file's blocks: "{what} is {} x {} x {},
// expected {} x {} x {}".
Matrix rows_of_blocks(Array3&& a);
Array3 blocks_of_rows(const Matrix& m, std::size_t blocks);
void expect_blocks(std::string_view what, const Array3& a, std::uint64_t d0, std::uint64_t d1, std::uint64_t d2);

// What a model object holds besides its settings.
struct IdealPointObjectState {
  IdealPointSettings settings;
  bool fitted = false;
  std::vector<std::string> topic_names, author_names, vocabulary;
  std::optional<Corpus> corpus;
};

// The records of an object: a count fit gives kind 33, a word-embedding fit or none kind 31.
IdealPointLdaState ideal_point_lda_state_of(const IdealPointObjectState& o, const IdealPointCountsFit& fit);
IdealPointState ideal_point_state_of(const IdealPointObjectState& o, const IdealPointEmbeddingFit* fit);

// A validated record back into an object's pieces; `fit` is filled only when the record holds
// a fit (absent scalar fields take their defaults: 0 counts, NaN bound, not converged).
using IdealPointAnyFit = std::variant<std::monostate, IdealPointCountsFit, IdealPointEmbeddingFit>;
IdealPointObjectState ideal_point_object_of(IdealPointLdaState&& s, IdealPointAnyFit& fit);
IdealPointObjectState ideal_point_object_of(IdealPointState&& s, IdealPointAnyFit& fit);

}  // namespace merova
