// Throughput of the LDA samplers: tokens per second per sweep for each sampler at K = 20,
// 100 and 1000, at 1, 2, 4 and 8 threads for the parallel sparse sampler, with the peak
// memory of each run. The corpus (2 million tokens by default) is drawn from an LDA
// generative process. Each configuration runs in its own child process so that its peak
// resident size is its own.
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_lda_engines && build/bench/bench_lda_engines [tokens]
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/init.hpp"
#include "models/lda/fit_cvb0.hpp"
#include "models/lda/fit_mh.hpp"
#include "models/lda/fit_sparse.hpp"
#include "planted_corpus.hpp"

using namespace merova;

namespace {

// D documents of `length` tokens over V words from `topics` planted topics, each a Zipf law
// over its own 300 words, with document proportions drawn from Dirichlet(0.1).
Corpus synthetic_corpus(std::size_t tokens, std::size_t V = 20000, std::size_t topics = 50, std::size_t length = 100) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2024);
  const bench::ZipfTopics zipf(topics, 300, V, rng);
  return bench::planted_corpus(tokens / length, length, V, topics, rng,
                               [&](std::size_t k, MultiplicativePcg128& r) { return zipf.draw(k, r); });
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `iters` sweeps of `sampler` and returns the seconds of the fit (initialisation included).
double run(const Corpus& corpus, const std::string& sampler, std::uint64_t K, int threads, std::uint64_t iters) {
  NoProgress progress;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(13);
  const auto t0 = std::chrono::steady_clock::now();
  LdaSettings st;
  st.num_topics = K;
  st.alpha_sum = 0.1 * K;
  st.num_threads = static_cast<std::uint64_t>(threads);
  st.optimize_interval = 0;
  LdaFitOptions o;
  o.iters = iters;
  o.num_samples = 1;
  o.sample_interval = 0;
  o.keep_theta_draws = false;
  o.check_every = 0;
  o.progress_interval = 0;
  o.num_threads = st.num_threads;
  if (sampler == "sparse") {
    TopicModel model = new_topic_model(K, corpus.vocabulary.size(), 0.1 * K, 0.01);
    init_topic_model_random(model, corpus.docs, rng);
    fit_lda_sparse(corpus.docs, std::move(model), rng, st, o, progress);
  } else if (sampler == "cvb0") {
    st.sampler = GibbsSampler::Cvb0;
    fit_lda_cvb0(corpus, rng, st, o, progress);
  } else {
    st.sampler = sampler == "warp" ? GibbsSampler::Warp : GibbsSampler::LightLda;
    fit_lda_mh(corpus, rng, st, o, progress);
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tokens = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const auto t0 = std::chrono::steady_clock::now();
  const Corpus corpus = synthetic_corpus(tokens);
  const double n = static_cast<double>(corpus.docs.size() * corpus.docs[0].size());
  std::printf("corpus: %zu documents, %.0f tokens, V = %zu (built in %.1f s)\n", corpus.docs.size(), n,
              corpus.vocabulary.size(), seconds_since(t0));
  std::printf("%-8s %6s %7s %14s %16s %12s\n", "sampler", "K", "threads", "Mtokens/s", "Mtokens/s/thread",
              "peak MiB");
  struct Config {
    const char* sampler;
    std::uint64_t K;
    int threads;
    std::uint64_t iters;
  };
  std::vector<Config> configs;
  for (std::uint64_t K : {20, 100, 1000}) {
    for (int t : {1, 2, 4, 8}) configs.push_back({"sparse", K, t, 6});
    configs.push_back({"warp", K, 1, 6});
    configs.push_back({"light", K, 1, 4});
    // CVB0 keeps K floats per token: 2M tokens at K = 1000 would need 16 GB.
    if (K <= 100) configs.push_back({"cvb0", K, 1, 3});
  }
  for (const Config& c : configs) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      omp_set_num_threads(c.threads);
      // One short warm-up fit, then the measured one; the rate is per sweep.
      run(corpus, c.sampler, c.K, c.threads, 1);
      const double secs = run(corpus, c.sampler, c.K, c.threads, c.iters);
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const double rate = n * static_cast<double>(c.iters) / secs / 1e6;
      std::printf("%-8s %6llu %7d %14.2f %16.2f %12.0f\n", c.sampler, static_cast<unsigned long long>(c.K), c.threads,
                  rate, rate / c.threads, usage.ru_maxrss / 1024.0);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
