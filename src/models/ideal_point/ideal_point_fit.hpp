// The ideal-point topic model (IdealPointTM): a logistic-normal topic model in which every
// document has one author, every author a position x_a on L latent axes, and the word
// distribution of topic k for author a is softmax_v(ell_k(x_a)) (content.hpp). Fitted by
// variational EM, one driver for both representations of the topic content:
//   counts      alpha_k, W_kj over the vocabulary (F = V);
//   embeddings  alpha_k, W_kj in the space of the caller's word embeddings rho (F = E),
//               scored through S_kv = rho_v . alpha_k and Dl_kjv = rho_v . W_kj.
// Each iteration: the CTM/STM engine's per-document Laplace E-step (in chunks, polling for a
// stop before each), the bound and its relative-change stop, then the prior (mu, Sigma), the
// content by L-BFGS, every author's position, the standardisation of the positions and the
// anchor orientation of axis 0.
//
// Memory stays near the size of the data: an author's topic-word rows are kept as one
// maximum and one normaliser per (author, topic), each document's slice of them computed when
// its E-step runs; the expected counts of an author are kept over the words it uses only.
//
// The fit runs on the calling thread; its loops over authors, documents and topics go to the
// team and every sum over documents is taken in document order, so the result depends only on
// the inputs and the seed, never on the number of threads. A stop throws out of the call and
// nothing is returned.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"

namespace merova {

// The constructor's settings.
struct IdealPointSettings {
  std::uint64_t num_topics = 0;
  std::uint64_t num_dims = 1;
  double convergence_tol = 1e-4;
  double sigma_shrink = 0.0;
  double prior_variance = 1e6;
  double w_prior_variance = 10.0;
  double x_prior_variance = 1.0;
  std::uint64_t max_inner = 15;
  std::uint64_t min_count = 1;
  std::uint64_t seed = 13;
};

// ValueError for the first setting out of range, in the constructor's order: "num_topics must
// be >= 2", "num_dims must be >= 1", the joint variance message, "sigma_shrink must be in
// [0, 1) (got {})", then check_finite_nonnegative on convergence_tol. Raises min_count 0 to 1.
IdealPointSettings checked_ideal_point_settings(IdealPointSettings s);

// What one fit is given besides the documents.
struct IdealPointOptions {
  std::size_t num_topics = 0;  // K >= 2, at most V
  std::size_t num_dims = 1;    // L >= 1
  std::vector<std::pair<std::uint64_t, double>> anchors;  // (author, value); authors >= A are ignored
  std::uint64_t iters = 50;
  double convergence_tol = 1e-4;  // <= 0 or NaN: no early stop
  double sigma_shrink = 0.0;
  double prior_variance = 1e6;
  double w_prior_variance = 10.0;
  double x_prior_variance = 1.0;
  std::uint64_t max_inner = 15;
  int num_threads = 0;  // team of the parallel loops (0: the default)
};

// Authors up to which the positions start from the leading directions of the authors'
// centred word profiles; above, from uniform draws.
inline constexpr std::size_t kSpectralStartAuthors = 1500;

// What both representations return. F = V (counts) or E (embeddings).
struct IdealPointFitCommon {
  Matrix alpha;                           // K x F
  Matrix loadings;                        // K*L x F, row k*L + j = W_kj
  Matrix author_positions;                // A x L
  std::vector<std::uint64_t> doc_author;  // D
  Matrix topic_word;                      // K x V at the neutral position
  std::vector<double> mu;                 // K-1
  std::vector<double> sigma;              // (K-1)^2 row-major
  Matrix doc_eta;                         // D x (K-1)
  std::vector<double> fit_history;        // the bound of every iteration
  std::uint64_t num_topics = 0, vocab_size = 0, num_dims = 0, num_authors = 0;
  double bound = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t iters_run = 0;
  bool converged = false;
};
struct IdealPointCountsFit : IdealPointFitCommon {};
struct IdealPointEmbeddingFit : IdealPointFitCommon {
  Matrix neutral_word_scores;  // S: K x V
  Matrix loading_word_scores;  // Dl: K*L x V
};

// In place, per dimension: positions to mean 0 and population deviation 1 (a dimension whose
// deviation is at most 1e-8 only centred), alpha and W compensated so that alpha_k +
// sum_j x_aj W_kj is unchanged for every author. Returns the deviations divided out (1 where
// a dimension was only centred).
std::vector<double> standardize_positions(Matrix& positions, Matrix& alpha, Matrix& loadings);

// The L leading directions (A x L, one column each) of G = M M' for the rows of M (A x W), by
// power iteration from uniform starts in [-0.5, 0.5) (A draws per direction, in order): at
// most 100 passes, each orthogonal to the earlier directions, stopping when |G v| < 1e-12.
// G v is taken as M (M' v), so G is never formed.
Matrix leading_directions(const Matrix& m, std::size_t L, ChaCha8& rng, int num_threads);

// Flips axis 0 of the positions and of every W_k0 when sum value * x_(author, 0) over the
// anchors with author < A is negative.
void orient_positions(Matrix& positions, Matrix& loadings,
                      std::span<const std::pair<std::uint64_t, double>> anchors);

// Documents of word ids below V; doc_author one author below num_authors per document.
IdealPointCountsFit fit_ideal_point_counts(std::span<const std::vector<std::uint32_t>> documents,
                                           std::span<const std::uint64_t> doc_author, std::size_t num_authors,
                                           std::size_t num_words, const IdealPointOptions& options, ChaCha8& rng,
                                           Progress& progress);
// The same over word_embeddings (V x E, one row per word id).
IdealPointEmbeddingFit fit_ideal_point_embeddings(std::span<const std::vector<std::uint32_t>> documents,
                                                  std::span<const std::uint64_t> doc_author,
                                                  std::size_t num_authors, const Matrix& word_embeddings,
                                                  const IdealPointOptions& options, ChaCha8& rng,
                                                  Progress& progress);

}  // namespace merova
