// KeyNMF: each document is described by its best-scoring in-vocabulary words (embedding
// similarity of word and document, at most top_n positive scores), and the resulting sparse
// keyword matrix is factorised by the multiplicative-update NMF solver from NNDSVD.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"
#include "models/factorisation/nmf.hpp"

namespace merova {

using KeywordList = std::vector<std::pair<std::uint32_t, double>>;  // (vocabulary position, score)

struct VocabularyMapping {
  std::vector<std::vector<std::uint32_t>> candidates;  // per document: distinct positions, ascending
  std::vector<std::vector<std::uint32_t>> tokens;      // per document: every in-vocabulary token's position
};

// Tokens matched to positions as exact byte strings; a word listed twice maps to its last
// position; unknown tokens are skipped.
VocabularyMapping map_to_vocabulary(const std::vector<std::string>& vocabulary,
                                    const std::vector<std::vector<std::string>>& documents);

struct KeyNmfProblem {
  std::vector<std::vector<std::uint32_t>> candidates;  // D lists, positions < V
  std::vector<double> doc_embeddings;                  // D x E, row-major
  std::vector<double> word_embeddings;                 // V x E, row-major
  std::uint64_t num_docs = 0, vocab_size = 0, width = 0;
  std::uint64_t num_topics = 0;  // 1 <= K <= min(D, V)
  std::uint64_t top_n = 25;      // >= 1
  std::uint64_t iters = 200;
  double convergence_tol = 0.0;
  std::uint64_t seed = 13;
  bool dot = false;              // false: cosine
  int threads = 0;               // team size of the solver's products (0: default)
};

struct KeyNmfFit {
  NmfFit nmf;
  std::vector<KeywordList> keywords;  // per document, descending score, ties by the lower position
};

// Per document: the candidates' scores sorted descending (IEEE total order, ties to the lower
// position), the first top_n kept, then the kept scores that are not > 0 dropped.
std::vector<KeywordList> select_keywords(const KeyNmfProblem& problem);

// Consumes the problem. Polls `progress` once per solver sweep.
KeyNmfFit fit_key_nmf(KeyNmfProblem problem, Progress& progress);

}  // namespace merova
