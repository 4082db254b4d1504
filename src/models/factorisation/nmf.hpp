// Multiplicative-update NMF: X (D x V, non-negative) ~ W (D x K) H (K x V) under the
// Frobenius loss or the generalised Kullback-Leibler divergence.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "models/factorisation/matrices.hpp"

namespace merova {

enum class NmfLoss : std::uint8_t { Frobenius = 0, KullbackLeibler = 1 };
enum class NmfInit : std::uint8_t { Nndsvd = 0, Random = 1 };

struct NmfFit {
  Matrix topic_rows;  // K x V, rows of H normalised to sum 1 (1/V when the sum is not > 0)
  Matrix doc_rows;    // D x K, W[d, k] * rowsum_k(H) normalised (1/K when not > 0)
  Matrix h;           // K x V, raw
  Matrix w;           // D x K, raw
  std::vector<double> error_history;  // before the first sweep, then after each
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  double final_error = 0.0;
  std::uint64_t iterations_run = 0;
  bool converged = false;
};

struct NmfOptions {
  std::uint64_t num_topics = 0;
  NmfLoss loss = NmfLoss::Frobenius;
  NmfInit init = NmfInit::Nndsvd;
  std::uint64_t iters = 200;       // a budget only
  double convergence_tol = 1e-4;   // 0, negative or non-finite: no stop rule
  std::uint64_t seed = 13;
  int threads = 0;                 // team size of the parallel products (0: default)
};

// Consumes X. K >= 1 and V >= 1 are preconditions (NNDSVD also needs K <= min(D, V)). Polls
// `progress` before every update sweep and in the NNDSVD start (it may throw to stop).
NmfFit nmf_multiplicative(CsrMatrix x, std::uint64_t vocab_size, const NmfOptions& options, Progress& progress);

double nmf_loss(NmfLoss loss, const CsrMatrix& x, const Matrix& w, const Matrix& h, int threads = 0);

}  // namespace merova
