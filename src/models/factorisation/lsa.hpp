// Latent semantic analysis: the K-component truncated SVD of the weighted document-term
// matrix, with a deterministic sign per component.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/progress.hpp"
#include "models/factorisation/matrices.hpp"

namespace merova {

struct LsaFit {
  Matrix topic_word;              // K x V signed right singular vectors
  Matrix doc_topic;               // D x K, U Sigma
  std::vector<double> singular_values; // K, non-increasing
  std::uint64_t num_topics = 0;
  std::uint64_t vocab_size = 0;
  double reconstruction_error = 0.0;   // sqrt(max(||X||_F^2 - sum sigma^2, 0))
};

// The sign rule on the factors (component c: row c of vt, column c of u).
void lsa_sign_rule(Matrix& u, Matrix& vt);

// Sign rule: each component is negated when the entry of largest magnitude of its V^T row
// (the lowest index among ties, NaN passed over) is negative. The SVD polls `progress` (it may
// throw to stop).
LsaFit fit_lsa(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size, std::uint64_t k,
               bool tfidf, std::uint64_t seed, Progress& progress, int threads = 0);

}  // namespace merova
