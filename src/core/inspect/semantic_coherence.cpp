#include "core/inspect/semantic_coherence.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/inspect/ranking.hpp"

namespace merova {

std::vector<double> semantic_coherence(const Rows& beta, const std::vector<std::vector<std::uint32_t>>& docs,
                                       std::uint64_t m, Progress* progress) {
  PollBudget polls = progress ? PollBudget(*progress) : PollBudget::idle();
  const std::size_t K = beta.size();
  std::vector<std::vector<std::uint32_t>> tops(K);
  std::size_t id_limit = 0;
  for (std::size_t k = 0; k < K; ++k) {
    polls.spend(16 * beta[k].size() + 1);  // a sort of the row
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
  // number) are ever read, so only those are counted and stored, row by row: cell (r, c),
  // c <= r, at r (r + 1) / 2 + c. Zeroed in pieces, so that a large one stays stoppable.
  checked_size("semantic coherence co-document matrix", {W, W});
  const std::size_t cells = W * (W + 1) / 2;
  std::vector<double> D;
  D.reserve(cells);
  while (D.size() < cells) {
    const std::size_t piece = std::min<std::size_t>(cells - D.size(), std::size_t{1} << 20);
    polls.spend(piece);
    D.insert(D.end(), piece, 0.0);
  }
  const auto cell = [&](std::size_t r, std::size_t c) -> double& { return D[r * (r + 1) / 2 + c]; };
  std::vector<std::size_t> seen(W, 0);  // 1 + index of the last document that held the word
  std::vector<std::uint32_t> present;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    polls.spend(docs[d].size() + 1);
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
      polls.spend(j + 1);
      double* row = &cell(present[j], 0);
      row[present[j]] += 1.0;
      for (std::size_t i = 0; i < j; ++i) row[present[i]] += 1.0;
    }
  }

  std::vector<double> result(K, 0.0);
  for (std::size_t k = 0; k < K; ++k) {
    double score = 0.0;
    for (std::uint32_t a : tops[k]) {
      polls.spend(4 * tops[k].size());  // two logarithms per pair
      const std::size_t ca = compact[a];
      for (std::uint32_t b : tops[k]) {
        const std::size_t cb = compact[b];
        if (cb < ca) score += std::log(cell(ca, cb) + 0.01) - std::log(cell(cb, cb) + 0.01);
      }
    }
    result[k] = score;
  }
  return result;
}

}  // namespace merova
