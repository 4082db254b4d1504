// Semantic signal separation: topics as independent signed axes of a document-embedding space.
// The document embeddings are centred and whitened through a randomized eigen-decomposition
// (range finder of width min(K + 10, E, n), seven power steps), symmetric FastICA with the
// tanh contrast finds K independent axes, and every vocabulary word is scored by projecting
// its centred embedding onto them. Embeddings are the caller's arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/modelfile/held.hpp"
#include "core/random/chacha.hpp"
#include "models/corex_s3/s3_model.hpp"

namespace merova {

struct S3Problem {
  std::uint64_t num_topics = 1;  // 1 <= K <= min(n, E)
  FeatureImportance feature_importance = FeatureImportance::Combined;
  std::uint64_t iters = 200;       // >= 1
  double convergence_tol = 1e-4;   // finite, > 0
  std::vector<std::uint8_t> missing_words;  // V flags (1: word without an embedding), or empty
  int threads = 0;  // team of the dense products (0: the default); results do not depend on it
};

// `docs` n x E, `vocab` V x E, both finite (the caller checks). Draws one seed and 2 K^2
// outputs from `rng`. Polls `progress` once per FastICA iteration. Non-finite results are not
// trapped; the caller rejects them.
SemanticSignalSeparationModel fit_semantic_signal_separation(const Matrix& docs, const Matrix& vocab,
                                                             const S3Problem& problem, ChaCha8& rng,
                                                             Progress& progress);

// (W W^T)^(-1/2) W, through the eigen-decomposition of the Gram matrix.
Matrix symmetric_decorrelation(const Matrix& w);
// Q of the thin modified Gram-Schmidt QR (columns of norm <= 1e-12 left zero).
Matrix qr_q_factor(const Matrix& a);
// Each row's entries not > 0 set to 0, then the row divided by its sum, or 1/len when the sum
// is not > 0.
Matrix positive_pole_rows(const Matrix& m);

// SemanticSignalSeparation's constructor settings.
struct S3Settings {
  std::uint64_t num_topics = 1;
  std::string feature_importance = "combined";
  std::uint64_t iters = 200;
  double convergence_tol = 1e-4;
  std::uint64_t seed = 13;
};

// A SemanticSignalSeparation object's fit as its file keeps it (model kind 45): the settings,
// the `fitted` flag, the fitted model (an optional value; `held` says whether the file holds
// it) and the training vocabulary and documents.
struct S3State {
  S3Settings settings;
  bool fitted = false;
  SemanticSignalSeparationModel model;
  std::vector<std::string> vocabulary;
  std::vector<std::vector<std::uint32_t>> docs;
  HeldFields held;  // not stored
};

// The constructor's checks of the settings, which a load runs too: ValueError "num_topics must be
// >= 1", "feature_importance must be one of 'combined', 'axial', 'angular'", "iters must be >= 1",
// "convergence_tol must be a finite value > 0".
S3Settings checked_s3_settings(S3Settings s);
// A decoded record's settings pass checked_s3_settings ("settings: {message}").
void validate_record(const S3State& s);

template <class Archive>
void fields(Archive& a, S3State& s) {
  S3Settings& o = s.settings;
  Held<SemanticSignalSeparationModel> model{&s.model, &s.held};
  a(o.num_topics, o.feature_importance, o.iters, o.convergence_tol, o.seed, s.fitted, model, s.vocabulary, s.docs);
}

// Empty when the model agrees with `num_topics` and a vocabulary of `vocab_words` words,
// otherwise what disagrees.
std::string s3_shape_error(const SemanticSignalSeparationModel& m, std::uint64_t num_topics, std::size_t vocab_words);

}  // namespace merova
