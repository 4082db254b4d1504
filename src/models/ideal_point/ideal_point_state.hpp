// The IdealPointTM model files: kind 33 (IdealPointLdaState) for a fit in the count
// representation, kind 31 (IdealPointState) for a fit with word embeddings and for a model
// without a fit. Both hold the settings, the `fitted` flag, the name lists, the training
// corpus, then the fit's members as optional values, all present for a fit and all absent
// without one. Kind 31 has no `min_count` field of its own; it travels in an extension after
// the last field, so files without it still load (with 1) and older readers skip it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/held.hpp"
#include "core/modelfile/records.hpp"
#include "models/ideal_point/ideal_point_fit.hpp"

namespace merova {

// Loadings-shaped data between its in-memory form (K*L rows of F, row k*L + j) and its file
// form (K blocks of L rows of F).
Matrix rows_of_blocks(Array3&& a);
Array3 blocks_of_rows(const Matrix& m, std::size_t blocks);

// The extents of a file's blocks, and their check: "{what} is {} x {} x {}, expected {} x {} x {}".
using BlockShape = std::array<std::uint64_t, 3>;
void expect_blocks(std::string_view what, const BlockShape& shape, std::uint64_t d0, std::uint64_t d1,
                   std::uint64_t d2);

// A member of a fit held as rows of blocks (a K*L x F matrix of `blocks` = K blocks) and kept in
// a file as an optional Array3 (a copy of the rows as they are saved), written only with a fit
// (`*with_fit`); read back with `held` told whether the file held it and `*shape` set to the
// blocks' extents, for the record's checks.
struct StoredBlocks {
  using Stored = std::optional<Array3>;
  Matrix* value;
  std::uint64_t blocks;
  const bool* with_fit;
  HeldFlag held;
  BlockShape* shape;
  Stored stored() const { return *with_fit ? Stored(blocks_of_rows(*value, blocks)) : Stored(); }
  void restore(Stored&& s) {
    held.put(value, s.has_value());
    if (!s) return;
    *shape = {s->d0, s->d1, s->d2};
    *value = rows_of_blocks(std::move(*s));
  }
};

// An IdealPointTM object's record: the fit in either representation (the word scores only with
// word embeddings), the constructor's settings, the `fitted` flag, the topic, author and word
// names and the training corpus. A record without a fit keeps the settings, the flag and the
// topic names.
struct IdealPointState : IdealPointEmbeddingFit {
  IdealPointSettings settings;  // min_count: its own field in kind 33, the extension in kind 31
  bool fitted = false;
  std::vector<std::string> topic_names, author_names, vocabulary;
  Corpus corpus;
  bool counts = false;    // not stored: a fit in the count representation, saved as kind 33
  bool with_fit = false;  // not stored: whether the record holds its fit
  HeldFields held;        // not stored: which of the fit's members the file held (a fit holds them all)
  BlockShape loadings_shape{}, loading_word_scores_shape{};  // not stored: the blocks a file held
};

// A record read from a kind-33 file.
struct IdealPointLdaState : IdealPointState {
  IdealPointLdaState() { counts = true; }
};

// Both layouts, by `counts`.
template <class Archive>
void fields(Archive& a, IdealPointState& s) {
  IdealPointSettings& c = s.settings;
  HeldFields* h = &s.held;
  const bool* f = &s.with_fit;
  FitField<Corpus> corpus{&s.corpus, f, h};
  FitField<std::uint64_t> vocab_size{&s.vocab_size, f, h}, num_authors{&s.num_authors, f, h};
  FitField<Matrix> alpha{&s.alpha, f, h};
  StoredBlocks loadings{&s.loadings, s.num_topics, f, h, &s.loadings_shape};
  FitField<Matrix> author_positions{&s.author_positions, f, h};
  FitField<std::vector<std::uint64_t>> doc_author{&s.doc_author, f, h};
  FitField<Matrix> topic_word{&s.topic_word, f, h};
  FitField<std::vector<double>> mu{&s.mu, f, h}, sigma{&s.sigma, f, h};
  FitField<Matrix> doc_eta{&s.doc_eta, f, h};
  FitField<double> bound{&s.bound, f};
  FitField<std::vector<double>> fit_history{&s.fit_history, f, h};
  FitField<bool> converged{&s.converged, f};
  FitField<std::uint64_t> iters_run{&s.iters_run, f, h};
  a(c.num_topics, c.num_dims, c.convergence_tol, c.sigma_shrink, c.prior_variance, c.w_prior_variance,
    c.x_prior_variance, c.max_inner);
  if (s.counts) a(c.min_count);
  a(c.seed, s.fitted, s.topic_names, s.author_names, s.vocabulary, corpus, vocab_size, num_authors, alpha, loadings,
    author_positions, doc_author, topic_word);
  if (!s.counts) {
    FitField<Matrix> neutral_word_scores{&s.neutral_word_scores, f, h};
    StoredBlocks loading_word_scores{&s.loading_word_scores, s.num_topics, f, h, &s.loading_word_scores_shape};
    a(neutral_word_scores, loading_word_scores);
  }
  a(mu, sigma, doc_eta, bound, fit_history, converged, iters_run);
  if (!s.counts) a.extension("IPTMMINC", c.min_count);
}

// What a record of either ideal-point model keeps without its fit: its settings, its `fitted`
// flag and its topic names.
template <class State>
State settings_and_topic_names(State&& s) {
  State kept;
  kept.settings = s.settings;
  kept.fitted = s.fitted;
  kept.topic_names = std::move(s.topic_names);
  return kept;
}

// The settings by the constructor's rules; and, when the record holds a fit (`fitted` set and
// `alpha` present), every field against K, L, F (the width of alpha: V in kind 33), V, A (the
// author names) and D (the corpus's documents): the arrays a fit's results read must be
// present, ids and authors in range, the history as long as iters_run. Faults are DecodeErrors.
void validate_record(const IdealPointState& s);

// A validated record as an object keeps it: its settings by the constructor's rules, and its fit
// (with_fit) when it holds one (absent fields at their defaults: 0 counts, NaN bound, not
// converged); without one, the settings, the flag and the topic names only, kept in the
// word-embedding layout.
IdealPointState ideal_point_fit_of(IdealPointState&& s);

}  // namespace merova
