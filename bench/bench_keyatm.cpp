// Throughput of the KeyATM core: tokens per second per sweep of the keyword-assisted sampler at
// K = 20 and 100 with 1, 2, 4 and 8 document blocks, the alpha slice sampler's share of a sweep
// at stride 1 and 4, the CVB0 path, and the peak memory of each run. The reference is LDA's
// sparse sampler on the same corpus and K (one thread). The corpus (1 million tokens by
// default) is drawn from the model's own process: 10 keyword topics of 10 keywords each with
// switch rates 0.2 to 0.8, the other topics Zipf laws over 300 words of their own, document
// proportions from Dirichlet(0.1), information-theory token weights. Each configuration runs
// in its own child process so that its peak resident size is its own.
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_keyatm && build/bench/bench_keyatm [tokens [run [max threads]]]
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
#include "models/keyatm/keyatm_fit.hpp"
#include "models/lda/fit_sparse.hpp"
#include "planted_corpus.hpp"

using namespace merova;

namespace {

constexpr std::size_t kKeywordTopics = 10, kKeywords = 10, kSupport = 300, kLength = 100;

struct Data {
  Corpus corpus;
  std::vector<std::vector<std::uint64_t>> keywords;  // for the largest K; cut to K lists per run
};

Data synthetic(std::size_t tokens, std::size_t V = 20000, std::size_t topics = 100) {
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(2024);
  const bench::ZipfTopics zipf(topics, kSupport, V, rng);
  Data data;
  data.keywords.resize(kKeywordTopics);
  for (std::size_t k = 0; k < kKeywordTopics; ++k)
    for (std::size_t j = 0; j < kKeywords; ++j) data.keywords[k].push_back(zipf.words[k][j]);  // its top words
  data.corpus = bench::planted_corpus(tokens / kLength, kLength, V, topics, rng, [&](std::size_t k, MultiplicativePcg128& r) {
    const double rate = 0.2 + 0.6 * static_cast<double>(k) / (kKeywordTopics - 1);
    if (k < kKeywordTopics && uniform01(r) < rate)
      return static_cast<std::uint32_t>(data.keywords[k][uniform_below(r, kKeywords)]);
    return zipf.draw(k, r);
  });
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Config {
  std::string run;  // "kernel" (fixed alpha), "slice" (estimated alpha), "cvb0", "lda-sparse"
  std::uint64_t K;
  int threads;
  std::uint64_t stride = 1;
  std::uint64_t iters = 5;
};

// The seconds of `iters` sweeps (the sampler build and the first sweep excluded: one sweep is
// run as a warm-up and subtracted).
double run(const Data& data, const Config& c, std::uint64_t iters) {
  NoProgress progress;
  const auto t0 = std::chrono::steady_clock::now();
  if (c.run == "lda-sparse") {
    auto rng = seed_rng_from_u64<MultiplicativePcg128>(13);
    LdaSettings st;
    st.num_topics = c.K;
    st.alpha_sum = 0.1 * c.K;
    st.optimize_interval = 0;
    LdaFitOptions o;
    o.iters = iters;
    o.num_samples = 1;
    o.sample_interval = 0;
    o.keep_theta_draws = false;
    o.check_every = 0;
    o.progress_interval = 0;
    o.num_threads = static_cast<std::uint64_t>(c.threads);
    TopicModel model = new_topic_model(c.K, data.corpus.vocabulary.size(), 0.1 * c.K, 0.01);
    init_topic_model_random(model, data.corpus.docs, rng);
    fit_lda_sparse(data.corpus.docs, std::move(model), rng, st, o, progress);
    return seconds_since(t0);
  }
  KeyAtmFitOptions o;
  o.corpus = data.corpus;
  o.keyword_ids = data.keywords;
  o.keyword_ids.resize(c.K);
  o.vocab_size = data.corpus.vocabulary.size();
  o.num_topics = c.K;
  o.alpha = 0.1;
  o.estimate_alpha = c.run == "slice";
  o.use_cvb0 = c.run == "cvb0";
  o.iters = iters;
  o.progress_interval = 0;
  o.num_threads = static_cast<std::uint64_t>(c.threads);
  o.turbo_alpha_stride = c.stride;
  o.rng = seed_rng_from_u64<MultiplicativePcg128>(13);
  fit_key_atm(std::move(o), progress);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tokens = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";  // one run kind, e.g. "kernel"
  const int max_threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const auto t0 = std::chrono::steady_clock::now();
  const Data data = synthetic(tokens);
  const double n = static_cast<double>(data.corpus.docs.size() * kLength);
  std::printf("corpus: %zu documents, %.0f tokens, V = %zu, %zu keyword topics (built in %.1f s)\n",
              data.corpus.docs.size(), n, data.corpus.vocabulary.size(), kKeywordTopics, seconds_since(t0));
  std::printf("%-11s %5s %7s %6s %12s %17s %10s\n", "run", "K", "threads", "stride", "Mtokens/s", "Mtokens/s/thread",
              "peak MiB");
  std::vector<Config> configs;
  for (std::uint64_t K : {20, 100}) {
    for (int t : {1, 2, 4, 8}) configs.push_back({"kernel", K, t});
    configs.push_back({"slice", K, 1, 1});
    configs.push_back({"slice", K, 1, 4});
    configs.push_back({"slice", K, 4, 1});
    configs.push_back({"cvb0", K, 1, 1, 3});
    configs.push_back({"lda-sparse", K, 1});
  }
  for (const Config& c : configs) {
    if ((!only.empty() && c.run != only) || c.threads > max_threads) continue;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      omp_set_num_threads(c.threads);
      const double warm = run(data, c, 1);
      const double secs = run(data, c, c.iters + 1) - warm;
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const double rate = n * static_cast<double>(c.iters) / secs / 1e6;
      std::printf("%-11s %5llu %7d %6llu %12.2f %17.2f %10.0f\n", c.run.c_str(), static_cast<unsigned long long>(c.K),
                  c.threads, static_cast<unsigned long long>(c.stride), rate, rate / c.threads,
                  usage.ru_maxrss / 1024.0);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
