#include "models/gibbs/warm_start.hpp"

#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/vector_clones.hpp"
#include "core/random/uniform.hpp"

namespace merova {

namespace {

constexpr double kAlpha = 0.1, kBeta = 0.1;

// The counts of one sweep: word-major topic counts, the current document's counts plus alpha,
// and the topic totals plus V beta, the last two kept beside the counts they come from so that
// a token's weights read them ready-made (each entry is recomputed from its count whenever the
// count changes, so it holds exactly the sum the weights would form).
struct WarmCounts {
  Matrix& nwk;
  double* nd;               // the current document's row of the document-topic counts
  std::vector<double> nk, nd_alpha, nk_vbeta;
  double vbeta;

  void move(double* nw, std::uint32_t t, double by) {
    nw[t] += by, nd[t] += by, nk[t] += by;
    nd_alpha[t] = nd[t] + kAlpha;
    nk_vbeta[t] = nk[t] + vbeta;
  }
};

// p_t = (n_dt + alpha) ((n_wt + beta) / (n_t + V beta)) for every topic, four topics at a time
// where the CPU has AVX2 (the same operations lane by lane, so the same bits), and their sum in
// topic order.
MEROVA_AVX2_CLONES double warm_weights(const double* nd_alpha, const double* nw, const double* nk_vbeta, double* p,
                                       std::size_t k) {
  for (std::size_t t = 0; t < k; ++t) p[t] = nd_alpha[t] * ((nw[t] + kBeta) / nk_vbeta[t]);
  double total = 0.0;
  for (std::size_t t = 0; t < k; ++t) total += p[t];
  return total;
}

}  // namespace

Matrix gibbs_warm_start(std::span<const std::vector<std::uint32_t>> docs, std::uint64_t v, std::uint64_t k,
                        ChaCha8& rng, Progress& progress) {
  constexpr int kSweeps = 50;
  checked_size("num_topics", {v, k});
  checked_size("num_topics", {docs.size(), k});
  Matrix nwk(v, k), ndk(docs.size(), k);
  std::vector<double> p(k, 0.0);
  std::vector<std::vector<std::uint32_t>> z(docs.size());
  WarmCounts c{nwk, nullptr, std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), std::vector<double>(k, 0.0),
               static_cast<double>(v) * kBeta};
  PollBudget budget(progress);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    budget.spend(docs[d].size() + 1);
    z[d].resize(docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const std::uint32_t w = docs[d][i];
      ensure(k >= 1 && w < v, "warm start needs K >= 1 and word ids below V");
      const auto t = static_cast<std::uint32_t>(uniform_index_scaled(rng, k));
      z[d][i] = t;
      nwk(w, t) += 1, ndk(d, t) += 1, c.nk[t] += 1;
    }
  }
  for (std::size_t t = 0; t < k; ++t) c.nk_vbeta[t] = c.nk[t] + c.vbeta;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    progress.poll();
    for (std::size_t d = 0; d < docs.size(); ++d) {
      budget.spend(docs[d].size() * k + 1);
      c.nd = ndk.row(d).data();
      for (std::size_t t = 0; t < k; ++t) c.nd_alpha[t] = c.nd[t] + kAlpha;
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        const std::uint32_t w = docs[d][i], o = z[d][i];
        double* nw = nwk.row(w).data();
        if (i + 1 < docs[d].size()) {  // the next token's word row, which is rarely in cache
          const char* next = reinterpret_cast<const char*>(nwk.row(docs[d][i + 1]).data());
          for (std::size_t off = 0; off < k * sizeof(double); off += 64) __builtin_prefetch(next + off);
        }
        c.move(nw, o, -1);
        double x = warm_weights(c.nd_alpha.data(), nw, c.nk_vbeta.data(), p.data(), k) * uniform01(rng);
        std::uint32_t pick = static_cast<std::uint32_t>(k - 1);
        for (std::size_t t = 0; t + 1 < k; ++t) {
          x -= p[t];
          if (x <= 0.0) {
            pick = static_cast<std::uint32_t>(t);
            break;
          }
        }
        z[d][i] = pick;
        c.move(nw, pick, 1);
      }
    }
  }
  return nwk;
}

}  // namespace merova
