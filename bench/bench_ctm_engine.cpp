// Throughput of the logistic-normal batch EM: E-step documents per second (cold start, on a
// slice of the corpus) at K = 20, 50 and 100, full and diagonal covariances, 1, 2, 4 and 8
// threads; seconds per EM iteration (the warm second iteration) on the whole corpus; and the
// peak memory of a fit with keep_eta_cov on and off. The corpus (60k documents of 60 tokens
// over 5000 words by default) is drawn from a logistic-normal model with 20 planted topics.
// Each fit runs in its own process so that its peak resident size is its own.
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_ctm_engine && build/bench/bench_ctm_engine [docs] [em]
// `em` 0 skips the whole-corpus EM timings (the E-step rates and memory still run).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/progress.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"

using namespace merova;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Corpus {
  std::vector<std::vector<std::uint32_t>> docs;
  Matrix topics;  // 20 x V planted rows
};

Corpus planted(std::size_t d_count, std::size_t v = 5000, std::size_t length = 60, std::size_t k = 20) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2024);
  Corpus c;
  c.topics = Matrix(k, v);
  std::vector<std::vector<double>> cdf(k, std::vector<double>(v));
  for (std::size_t t = 0; t < k; ++t) {
    double acc = 0;
    for (std::size_t w = 0; w < v; ++w) {
      const double x = (w % k == t ? 20.0 : 1.0) * (0.2 + uniform01(rng)) / (1.0 + 0.01 * (w / k));
      c.topics(t, w) = x;
      cdf[t][w] = (acc += x);
    }
    for (std::size_t w = 0; w < v; ++w) c.topics(t, w) /= acc;
  }
  const std::size_t k1 = k - 1;
  std::vector<double> sigma(k1 * k1, 0.0);
  for (std::size_t i = 0; i < k1; ++i)
    for (std::size_t j = 0; j < k1; ++j) sigma[i * k1 + j] = i == j ? 1.0 : (i / 2 == j / 2 ? 0.5 : 0.0);
  const std::vector<double> l = cholesky_jittered(sigma, k1);
  std::vector<double> z(k1), eta(k1), tc(k);
  c.docs.resize(d_count);
  for (auto& doc : c.docs) {
    for (auto& x : z) x = sample_normal(rng);
    for (std::size_t i = 0; i < k1; ++i) {
      eta[i] = 0;
      for (std::size_t j = 0; j <= i; ++j) eta[i] += l[i * k1 + j] * z[j];
    }
    const auto theta = softmax_with_reference(eta);
    double acc = 0;
    for (std::size_t t = 0; t < k; ++t) tc[t] = (acc += theta[t]);
    doc.resize(length);
    for (auto& id : doc) {
      std::size_t t = std::lower_bound(tc.begin(), tc.end(), uniform01(rng) * acc) - tc.begin();
      t = std::min(t, k - 1);
      const auto& row = cdf[t];
      std::size_t w = std::lower_bound(row.begin(), row.end(), uniform01(rng) * row.back()) - row.begin();
      id = static_cast<std::uint32_t>(std::min(w, v - 1));
    }
  }
  return c;
}

// K rows for the E-step timing: the planted rows, cycled and perturbed so that none repeats.
Matrix topic_rows(const Corpus& c, std::size_t k) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(k);
  Matrix rows(k, c.topics.cols);
  for (std::size_t t = 0; t < k; ++t) {
    double s = 0;
    for (std::size_t w = 0; w < rows.cols; ++w) s += (rows(t, w) = c.topics(t % c.topics.rows, w) * (0.5 + uniform01(rng)));
    for (double& x : rows.row(t)) x /= s;
  }
  return rows;
}

double estep_rate(const std::vector<SparseDoc>& docs, const Matrix& rows, std::size_t k, bool diagonal, int threads) {
  const std::size_t k1 = k - 1;
  std::vector<double> mu(k1, 0.0), sinv(k1 * k1, 0.0);
  for (std::size_t i = 0; i < k1; ++i) sinv[i * k1 + i] = 1.0;
  Matrix eta(docs.size(), k1, 0.0);
  EstepInputs in;
  in.num_topics = k;
  in.mu = mu;
  in.topic_word = rows;
  in.eta_mean = &eta;
  in.sigma_inv = sinv;
  in.diagonal = diagonal;
  in.num_threads = threads;
  const auto t0 = Clock::now();
  const std::size_t chunk = ctm_estep_chunk_size(k, docs.size());
  for (std::size_t start = 0; start < docs.size(); start += chunk) {
    const std::size_t len = std::min(chunk, docs.size() - start);
    volatile std::size_t n = estep_docs_ctm(std::span(docs).subspan(start, len), start, in).size();
    (void)n;
  }
  return static_cast<double>(docs.size()) / seconds_since(t0);
}

class Timer final : public Progress {
 public:
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override { marks.push_back(Clock::now()); }
  std::vector<Clock::time_point> marks;
};

struct FitStats {
  double first = 0, second = 0, peak_mib = 0;
};

// Two EM iterations (iteration seconds) and the peak resident size, in a fresh process: an
// OpenMP runtime does not survive fork(), so the benchmark runs itself again in "fit" mode.
FitStats fit_in_child(const char* self, std::size_t d_count, std::size_t k, bool diagonal, int threads, bool keep,
                      std::uint64_t iters) {
  const std::string cmd = std::string(self) + " fit " + std::to_string(d_count) + " " + std::to_string(k) + " " +
                          (diagonal ? "1" : "0") + " " + std::to_string(threads) + " " + (keep ? "1" : "0") + " " +
                          std::to_string(iters);
  FitStats s;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr || std::fscanf(pipe, "%lf %lf %lf", &s.first, &s.second, &s.peak_mib) != 3)
    std::fprintf(stderr, "child failed: %s\n", cmd.c_str());
  if (pipe != nullptr) pclose(pipe);
  return s;
}

int run_fit(char** argv) {
  const Corpus c = planted(std::strtoul(argv[2], nullptr, 10));
  CtmBatchOptions o;
  o.num_topics = std::strtoul(argv[3], nullptr, 10);
  o.num_words = c.topics.cols;
  o.diagonal = std::atoi(argv[4]) != 0;
  o.num_threads = std::atoi(argv[5]);
  o.keep_eta_cov = std::atoi(argv[6]) != 0;
  o.iters = std::strtoull(argv[7], nullptr, 10);
  o.em_tol = 0;
  o.init_spectral = false;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  Timer timer;
  const auto t0 = Clock::now();
  fit_ctm_batch(c.docs, o, rng, timer);
  FitStats s;
  if (!timer.marks.empty()) s.first = std::chrono::duration<double>(timer.marks[0] - t0).count();
  if (timer.marks.size() > 1) s.second = std::chrono::duration<double>(timer.marks[1] - timer.marks[0]).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%f %f %f\n", s.first, s.second, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "fit") return run_fit(argv);
  const std::size_t d_count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60000;
  const bool em = argc > 2 ? std::atoi(argv[2]) != 0 : true;
  const Corpus c = planted(d_count);
  std::vector<SparseDoc> slice;
  for (std::size_t d = 0; d < std::min<std::size_t>(4096, d_count); ++d) slice.push_back(sparse_doc_from_tokens(c.docs[d]));
  std::printf("corpus: %zu documents, 60 tokens each, V = %zu\n\n", d_count, c.topics.cols);
  std::fflush(stdout);

  std::printf("E-step, cold start, %zu documents (docs/s; per-thread efficiency vs 1 thread)\n", slice.size());
  std::printf("%-4s %-9s %12s %12s %12s %12s %8s\n", "K", "form", "1 thr", "2 thr", "4 thr", "8 thr", "eff@8");
  for (std::size_t k : {20, 50, 100})
    for (bool diagonal : {false, true}) {
      const Matrix rows = topic_rows(c, k);
      double rate[4];
      const int threads[4] = {1, 2, 4, 8};
      for (int i = 0; i < 4; ++i) rate[i] = estep_rate(slice, rows, k, diagonal, threads[i]);
      std::printf("%-4zu %-9s %12.0f %12.0f %12.0f %12.0f %7.0f%%\n", k, diagonal ? "diagonal" : "full", rate[0], rate[1],
                  rate[2], rate[3], 100.0 * rate[3] / (8.0 * rate[0]));
      std::fflush(stdout);
    }

  if (em) {
    std::printf("\nEM iteration on the whole corpus, seconds (first: cold; second: warm starts)\n");
    std::printf("%-4s %-9s %-4s %10s %10s %10s\n", "K", "form", "thr", "first", "second", "peak MiB");
    for (std::size_t k : {20, 50, 100})
      for (bool diagonal : {false, true})
        for (int threads : {1, 2, 4, 8}) {
          const FitStats s = fit_in_child(argv[0], d_count, k, diagonal, threads, false, 2);
          std::printf("%-4zu %-9s %-4d %10.2f %10.2f %10.0f\n", k, diagonal ? "diagonal" : "full", threads, s.first,
                      s.second, s.peak_mib);
          std::fflush(stdout);
        }
  }

  std::printf("\nPeak memory of a one-iteration fit at 8 threads, keep_eta_cov off / on (MiB)\n");
  std::printf("%-4s %-9s %10s %10s\n", "K", "form", "off", "on");
  for (std::size_t k : {20, 50, 100}) {
    const FitStats off = fit_in_child(argv[0], d_count, k, true, 8, false, 1);
    const FitStats on = fit_in_child(argv[0], d_count, k, true, 8, true, 1);
    std::printf("%-4zu %-9s %10.0f %10.0f\n", k, "diagonal", off.peak_mib, on.peak_mib);
    std::fflush(stdout);
  }
  return 0;
}
