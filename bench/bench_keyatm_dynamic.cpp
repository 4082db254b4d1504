// Quality and speed of KeyATM's dynamic form on a corpus drawn from its own process, under the
// default information-theory token weights and unweighted. T time segments of D_t documents
// each follow a left-to-right path of S hidden states (the planted path: S equal runs); state s
// draws its documents' topic proportions from Dirichlet(alpha_s), alpha_s large on its own third
// of the topics (0.3) and smaller elsewhere (0.1). Topics are Zipf laws over words of their own; the first L
// are keyword topics whose ten keywords are their top words, drawn with rate 0.3 to 0.6 from
// their keywords. Every sixth document of each segment is held out. Arguments 3 and 4 set the
// documents per segment and their tokens (a timing run on a larger corpus). Scores:
//
//   path       the share of segments whose fitted state is the planted one (the states are
//              ordered left to right, so their labels are those of the planted path)
//   recovery   mean cosine similarity between the planted row of each keyword topic ((1 - pi)
//              phi + pi keyword distribution) and the fitted row of the same topic
//   alpha      mean over the states of the cosine similarity between the planted alpha_s and the
//              fitted state's alpha
//   perplexity held-out perplexity by document completion: theta of each held-out document by
//              EM (50 steps) on its first half with the fitted topic rows fixed, the second half
//              scored
//   s/sweep    seconds per sweep of the whole fit (sweep, theta draws off, regime steps)
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_keyatm_dynamic && build/bench/bench_keyatm_dynamic [sweeps [seeds [documents tokens]]]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/keyatm/keyatm_dynamic.hpp"
#include "models/keyatm/keyatm_estimates.hpp"
#include "planted_corpus.hpp"

using namespace merova;

namespace {

constexpr std::size_t kTopics = 12, kKeywordTopics = 4, kKeywords = 10, kSupport = 200, kV = 3000;
constexpr std::size_t kSegments = 24, kStates = 4;
std::size_t kDocsPerSegment = 6, kLength = 40;  // argv 3 and 4 for a timing run on a larger corpus

struct Planted {
  std::vector<DocIds> train, held;
  std::vector<std::uint64_t> train_segments;
  std::vector<std::vector<std::uint64_t>> keywords;
  std::vector<std::uint64_t> path;   // T
  std::vector<std::vector<double>> alpha;  // S x K
  std::vector<std::vector<double>> rows;   // the keyword topics' planted word distributions
};

Planted planted(std::uint64_t seed) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
  const bench::ZipfTopics zipf(kTopics, kSupport, kV, rng);
  Planted p;
  p.keywords.resize(kTopics);
  for (std::size_t k = 0; k < kKeywordTopics; ++k)
    for (std::size_t j = 0; j < kKeywords; ++j) p.keywords[k].push_back(zipf.words[k][j]);
  std::vector<double> rate(kKeywordTopics);
  for (std::size_t k = 0; k < kKeywordTopics; ++k) rate[k] = 0.3 + 0.3 * static_cast<double>(k) / (kKeywordTopics - 1);
  p.alpha.assign(kStates, std::vector<double>(kTopics, 0.1));
  for (std::size_t s = 0; s < kStates; ++s)
    for (std::size_t k = s; k < kTopics; k += kStates) p.alpha[s][k] = 0.3;
  for (std::size_t t = 0; t < kSegments; ++t) p.path.push_back(t * kStates / kSegments);
  // The planted rows of the keyword topics.
  p.rows.assign(kKeywordTopics, std::vector<double>(kV, 0.0));
  for (std::size_t k = 0; k < kKeywordTopics; ++k) {
    for (std::size_t r = 0; r < kSupport; ++r)
      p.rows[k][zipf.words[k][r]] += (1.0 - rate[k]) * (1.0 / (r + 1.0)) / zipf.total;
    for (std::uint64_t w : p.keywords[k]) p.rows[k][w] += rate[k] / kKeywords;
  }
  std::vector<double> theta(kTopics);
  for (std::size_t t = 0; t < kSegments; ++t)
    for (std::size_t i = 0; i < kDocsPerSegment; ++i) {
      double sum = 0.0;
      for (std::size_t k = 0; k < kTopics; ++k) sum += (theta[k] = sample_gamma(p.alpha[p.path[t]][k], rng) + 1e-300);
      DocIds doc(kLength);
      for (std::uint32_t& w : doc) {
        double u = uniform01(rng) * sum;
        std::size_t k = 0;
        while (k + 1 < kTopics && (u -= theta[k]) > 0.0) ++k;
        w = k < kKeywordTopics && uniform01(rng) < rate[k]
                ? static_cast<std::uint32_t>(p.keywords[k][uniform_below(rng, kKeywords)])
                : zipf.draw(k, rng);
      }
      if (i % 6 == 5) {
        p.held.push_back(std::move(doc));
      } else {
        p.train.push_back(std::move(doc));
        p.train_segments.push_back(t);
      }
    }
  return p;
}

double cosine(const double* a, const double* b, std::size_t n) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

// Document completion: theta by EM on the first half, the second half's perplexity.
double completion_perplexity(const Matrix& phi, const std::vector<DocIds>& held) {
  const std::size_t K = phi.rows;
  double ll = 0.0, n = 0.0;
  std::vector<double> theta(K), next(K), r(K);
  for (const DocIds& doc : held) {
    const std::size_t half = doc.size() / 2;
    std::fill(theta.begin(), theta.end(), 1.0 / K);
    for (int step = 0; step < 50; ++step) {
      std::fill(next.begin(), next.end(), 0.0);
      for (std::size_t i = 0; i < half; ++i) {
        double z = 0.0;
        for (std::size_t k = 0; k < K; ++k) z += (r[k] = theta[k] * phi(k, doc[i]));
        for (std::size_t k = 0; k < K; ++k) next[k] += r[k] / z;
      }
      for (std::size_t k = 0; k < K; ++k) theta[k] = (next[k] + 0.01) / (half + 0.01 * K);
    }
    for (std::size_t i = half; i < doc.size(); ++i) {
      double p = 0.0;
      for (std::size_t k = 0; k < K; ++k) p += theta[k] * phi(k, doc[i]);
      ll += std::log(p);
      n += 1.0;
    }
  }
  return std::exp(-ll / n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t sweeps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const std::uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;
  if (argc > 4) kDocsPerSegment = std::strtoull(argv[3], nullptr, 10), kLength = std::strtoull(argv[4], nullptr, 10);
  omp_set_num_threads(1);
  std::printf("%zu segments x %zu documents x %zu tokens, %zu states, K = %zu (%zu keyword topics), %llu sweeps\n",
              kSegments, kDocsPerSegment, kLength, kStates, kTopics, kKeywordTopics,
              static_cast<unsigned long long>(sweeps));
  std::printf("%-10s %4s %7s %9s %7s %11s %8s\n", "weights", "seed", "path", "recovery", "alpha", "perplexity",
              "s/sweep");
  for (const KeyAtmWeighting weighting : {KeyAtmWeighting::InformationTheory, KeyAtmWeighting::Unweighted})
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      const Planted p = planted(100 + seed);
      KeyAtmFitOptions o;
      o.corpus.docs = p.train;
      o.corpus.vocabulary.resize(kV);
      o.keyword_ids = p.keywords;
      o.vocab_size = kV;
      o.num_topics = kTopics;
      o.weighting = weighting;
      o.iters = sweeps;
      o.progress_interval = sweeps;
      o.rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
      NoProgress none;
      const auto t0 = std::chrono::steady_clock::now();
      const KeyAtmFit fit = fit_key_atm_dynamic(std::move(o), {p.train, p.train_segments, kStates}, none);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const KeyAtmTimeState& time = *fit.final_sampler.time_model;
      double path = 0.0;
      for (std::size_t t = 0; t < kSegments; ++t) path += time.time_state[t] == p.path[t];
      const Matrix phi = key_atm_topic_word(fit.final_sampler);
      double recovery = 0.0;
      for (std::size_t k = 0; k < kKeywordTopics; ++k) recovery += cosine(p.rows[k].data(), phi.row(k).data(), kV);
      double alpha = 0.0;
      for (std::size_t s = 0; s < kStates; ++s) alpha += cosine(p.alpha[s].data(), time.state_alpha.row(s).data(), kTopics);
      std::printf("%-10s %4llu %7.3f %9.3f %7.3f %11.1f %8.4f\n",
                  weighting == KeyAtmWeighting::Unweighted ? "none" : "info", static_cast<unsigned long long>(seed),
                  path / kSegments, recovery / kKeywordTopics, alpha / kStates, completion_perplexity(phi, p.held),
                  seconds / static_cast<double>(sweeps));
      std::fflush(stdout);
    }
  return 0;
}
