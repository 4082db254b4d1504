#include "core/inspect/semantic_coherence.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/inspect/ranking.hpp"

namespace merova {

std::vector<double> semantic_coherence(const Rows& beta, const std::vector<std::vector<std::uint32_t>>& docs,
                                       std::uint64_t m) {
  const std::size_t K = beta.size();
  std::vector<std::vector<std::uint32_t>> tops(K);
  std::size_t id_limit = 0;
  for (std::size_t k = 0; k < K; ++k) {
    tops[k] = top_indices(beta[k], m);
    for (std::uint32_t id : tops[k]) id_limit = std::max<std::size_t>(id_limit, std::size_t{id} + 1);
  }

  // Compact numbers in order of first appearance over the top lists; they fix which word
  // of a pair is the denominator, so they follow this walk and nothing else.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> compact(id_limit, kNone);
  std::size_t W = 0;
  for (const auto& top : tops)
    for (std::uint32_t id : top)
      if (compact[id] == kNone) compact[id] = static_cast<std::uint32_t>(W++);

  // D is symmetric and only its diagonal and lower triangle (row number above column
  // number) are ever read, so only those are counted.
  const std::size_t cells = checked_size("semantic coherence co-document matrix", {W, W});
  std::vector<double> D(cells, 0.0);
  std::vector<std::size_t> seen(W, 0);  // 1 + index of the last document that held the word
  std::vector<std::uint32_t> present;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    present.clear();
    for (std::uint32_t id : docs[d]) {
      if (id >= id_limit) continue;
      const std::uint32_t c = compact[id];
      if (c == kNone || seen[c] == d + 1) continue;
      seen[c] = d + 1;
      present.push_back(c);
    }
    std::sort(present.begin(), present.end());
    for (std::size_t j = 0; j < present.size(); ++j) {
      double* row = D.data() + std::size_t{present[j]} * W;
      row[present[j]] += 1.0;
      for (std::size_t i = 0; i < j; ++i) row[present[i]] += 1.0;
    }
  }

  std::vector<double> result(K, 0.0);
  for (std::size_t k = 0; k < K; ++k) {
    double score = 0.0;
    for (std::uint32_t a : tops[k]) {
      const std::size_t ca = compact[a];
      for (std::uint32_t b : tops[k]) {
        const std::size_t cb = compact[b];
        if (cb < ca) score += std::log(D[ca * W + cb] + 0.01) - std::log(D[cb * W + cb] + 0.01);
      }
    }
    result[k] = score;
  }
  return result;
}

}  // namespace merova
