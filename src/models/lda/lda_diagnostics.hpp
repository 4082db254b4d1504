// The per-topic diagnostics of a fitted LDA, from its whole state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "models/lda/lda_state.hpp"

namespace merova {

struct TopicDiagnostics {
  std::uint64_t topic = 0;
  std::uint64_t tokens = 0;
  double coherence = 0.0;
  double exclusivity = 0.0;
  double effective_words = 1.0;
  double document_entropy = 0.0;
  double uniform_dist = 0.0;
  double corpus_dist = 0.0;
  std::uint64_t rank1_docs = 0;
  double alpha = 0.0;
  std::vector<std::uint32_t> top_words;
};
// One summary per topic (top lists of n words). Needs every part of a fitted state.
std::vector<TopicDiagnostics> lda_diagnostics(const LdaState& s, std::uint64_t n, Progress* progress = nullptr);

}  // namespace merova
