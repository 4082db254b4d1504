/*
 * Runs 50 collapsed Gibbs sweeps from a random start and returns raw word-by-topic counts, not
 * probabilities. Each token's topic in z is mirrored in the word, document and topic counts, and
 * each step updates them together, so they keep agreeing. One generator supplies both the start
 * and the sweeps, so the result depends on its state on entry.
 */
#include "models/lda/warm_start.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/random/uniform.hpp"

namespace merova {

Matrix lda_gibbs_warm_start(std::span<const std::vector<std::uint32_t>> docs, std::uint64_t v, std::uint64_t k,
                            ChaCha8& rng, Progress& progress) {
  constexpr int kSweeps = 50;
  constexpr double kAlpha = 0.1, kBeta = 0.1;
  checked_size("num_topics", {v, k});
  checked_size("num_topics", {docs.size(), k});
  Matrix nwk(v, k), ndk(docs.size(), k);
  std::vector<double> nk(k, 0.0), p(k, 0.0);
  std::vector<std::vector<std::uint32_t>> z(docs.size());
  const double vbeta = static_cast<double>(v) * kBeta;
  PollBudget budget(progress);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    budget.spend(docs[d].size() + 1);
    z[d].resize(docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i];
      ensure(k >= 1 && w < v, "warm start needs K >= 1 and word ids below V");
      const auto t = static_cast<std::uint32_t>(uniform_index_scaled(rng, k));
      z[d][i] = t;
      nwk(w, t) += 1, ndk(d, t) += 1, nk[t] += 1;
    }
  }
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    progress.poll();
    for (std::size_t d = 0; d < docs.size(); ++d) {
      budget.spend(docs[d].size() * k + 1);
      double* nd = ndk.row(d).data();
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        const std::uint32_t w = docs[d][i], o = z[d][i];
        double* nw = nwk.row(w).data();
        // Takes the token out of the counts first, so its old topic does not favour itself.
        nw[o] -= 1, nd[o] -= 1, nk[o] -= 1;
        double total = 0.0;
        for (std::size_t t = 0; t < k; ++t) total += (p[t] = (nd[t] + kAlpha) * ((nw[t] + kBeta) / (nk[t] + vbeta)));
        double x = total * uniform01(rng);
        // Walks the cumulative weights: p = 0.2, 0.5, 0.3 and x = 0.6 leave 0.4, then -0.1, so
        // topic 1 is picked. The last topic is the fallback, which also absorbs rounding.
        std::uint32_t pick = static_cast<std::uint32_t>(k - 1);
        for (std::size_t t = 0; t + 1 < k; ++t) {
          x -= p[t];
          if (x <= 0.0) {
            pick = static_cast<std::uint32_t>(t);
            break;
          }
        }
        z[d][i] = pick;
        nw[pick] += 1, nd[pick] += 1, nk[pick] += 1;
      }
    }
  }
  return nwk;
}

}  // namespace merova
