// Seed-guided NMF: X (D x V) ~ A S while a seed matrix Y (G x V) ~ B S shares the topics S,
// minimising ||X - A S||^2 + guidance ||Y - B S||^2 by multiplicative updates of A, B and S.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "core/random/seed.hpp"
#include "models/factorisation/matrices.hpp"

namespace merova {

enum class GuidedNmfStart : std::uint8_t { Random, Nndsvd, Given };

struct GuidedNmfProblem {
  GuidedNmfStart start = GuidedNmfStart::Random;
  Matrix init_a, init_s, init_b;  // D x K, K x V, G x K for the given start
  std::uint64_t vocab_size = 0;        // V
  Matrix seed_rows;               // Y, G x V
  std::uint64_t num_topics = 0;        // K
  double guidance = 3.0;
  bool tfidf = true;
  std::uint64_t iters = 50;            // a budget only
  double convergence_tol = 0.0;        // used as given: only a value > 0 stops early
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);  // drawn from only by the random start
  int threads = 0;                     // team size of the products (0: default)
};

struct GuidedNmfFit {
  Matrix topic_rows;  // K x V, rows of S normalised (zero rows stay zero)
  Matrix doc_rows;    // D x K, A[d, k] * rowsum_k(S) normalised (zero rows stay zero)
  Matrix a, s, b;     // raw factors
  std::vector<std::uint64_t> seed_topic_indices;  // per group: argmax_k B[g, k] * rowsum_k(S), ties to the highest k
  std::vector<double> objective_history;          // before the first sweep, then after each
  std::uint64_t num_topics = 0, vocab_size = 0, num_groups = 0;
  double reconstruction_error = 0.0;  // ||X - A S||_F
  std::uint64_t iterations_run = 0;
  bool converged = false;
};

// (u >> 11) 2^-53 for a fresh 64-bit output u per entry, row-major.
Matrix uniform_matrix(std::size_t rows, std::size_t cols, ChaCha8& rng);
// Rows divided by their sums; a row whose sum is not > 0 becomes zeros.
Matrix normalized_rows(const Matrix& m);

// Needs D >= 1, K >= 1, G >= 1, V >= 1, K <= min(D, V) for NNDSVD and given factors of the
// right shapes (InternalError otherwise). Polls `progress` before every sweep.
GuidedNmfFit fit_guided_nmf(const std::vector<std::vector<std::uint32_t>>& documents, GuidedNmfProblem problem,
                            Progress& progress);

}  // namespace merova
