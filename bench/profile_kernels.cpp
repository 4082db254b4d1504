// A plain driver of the hot kernels for profilers (callgrind, perf) and for checking that a
// change keeps results bit-identical: it runs the LDA sparse sampler or NMF's multiplicative
// updates on a corpus file written by Corpus.save, prints the time per sweep or iteration and
// a fingerprint (FNV-1a over the final state's bits) that a faster kernel must reproduce.
//
//   cmake --build build/bench --target profile_kernels
//   build/bench/profile_kernels lda CORPUS.crp K THREADS SWEEPS [theta_draws]
//   build/bench/profile_kernels nmf CORPUS.crp K THREADS ITERS [frobenius|kl] [counts|tfidf]
//   build/bench/profile_kernels nmfcsr MATRIX.bin K THREADS ITERS [frobenius|kl]   (NNDSVD start)
//   build/bench/profile_kernels lda CORPUS.crp K THREADS SWEEPS DRAWS WARM   (WARM sweeps first)
//   valgrind --tool=callgrind --instr-atstart=no build/bench/profile_kernels lda ... DRAWS WARM
//   build/bench/profile_kernels lda CORPUS.crp K THREADS SWEEPS DRAWS WARM ALPHA   (alpha_k, default 0.1)
//   build/bench/profile_kernels hdp CORPUS.crp 0 1 SWEEPS [WARM]   (HDP at its defaults)
// With WARM > 0 the sampler first runs WARM sweeps (so the rows are as sparse as in a long
// fit), then instrumentation starts for the measured SWEEPS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/base/blas.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus_file.hpp"
#include "core/random/seed.hpp"
#include "models/factorisation/nmf.hpp"
#include "models/gibbs/init.hpp"
#include "models/hierarchical/hdp.hpp"
#include "models/lda/fit_sparse.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#endif

using namespace merova;

namespace {

struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <class T>
  void vec(const std::vector<T>& v) {
    bytes(v.data(), v.size() * sizeof(T));
  }
};

// CPU seconds of the whole process (all threads): on a shared machine a run's wall time includes
// the time others held its cores.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_lda(const Corpus& corpus, std::uint64_t k, int threads, std::uint64_t sweeps, std::uint64_t draws,
            std::uint64_t warm, double alpha) {
  NoProgress progress;
  std::size_t tokens = 0;
  for (const auto& d : corpus.docs) tokens += d.size();
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(13);
  LdaSettings st;
  st.num_topics = k;
  st.alpha_sum = alpha * static_cast<double>(k);
  st.optimize_interval = 0;
  LdaFitOptions o;
  o.num_threads = static_cast<std::uint64_t>(threads);
  o.check_every = 0;
  o.progress_interval = 0;
  TopicModel model = new_topic_model(k, corpus.vocabulary.size(), alpha * static_cast<double>(k), 0.01);
  init_topic_model_random(model, corpus.docs, rng);
  if (warm > 0) {
    LdaFitOptions w = o;
    w.iters = warm;
    w.num_samples = 0;
    w.keep_theta_draws = false;
    model = fit_lda_sparse(corpus.docs, std::move(model), rng, st, w, progress).model;
  }
  CALLGRIND_START_INSTRUMENTATION;
  o.iters = sweeps;
  o.num_samples = 1;
  o.sample_interval = 0;
  o.keep_theta_draws = draws > 0;
  o.num_theta_draws = draws;
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_seconds();
  SparseFitResult r = fit_lda_sparse(corpus.docs, std::move(model), rng, st, o, progress);
  const double secs = seconds_since(t0);
  const double cpu = process_cpu_seconds() - cpu0;
  Fnv f;
  for (const auto& z : r.model.assignments) f.vec(z);
  for (const auto& row : r.model.word_topics) f.vec(row);
  f.vec(r.model.topic_totals);
  f.vec(r.topic_word.data);
  f.vec(r.doc_topic.data);
  for (const auto& d : r.theta_draws) f.vec(d.values);
  std::printf("lda K=%llu threads=%d sweeps=%llu: %.3f s, %.2f Mtokens/s, fingerprint %016llx, cpu %.3f s\n",
              static_cast<unsigned long long>(k), threads, static_cast<unsigned long long>(sweeps), secs,
              static_cast<double>(tokens) * static_cast<double>(sweeps) / secs / 1e6,
              static_cast<unsigned long long>(f.h), cpu);
  return 0;
}

// Starts the instrumentation and the clock at the poll after the WARM-th sweep.
class WarmPolls final : public Progress {
 public:
  explicit WarmPolls(std::uint64_t warm) : warm_(warm) {}
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override {
    if (polls_++ == warm_) {
      CALLGRIND_START_INSTRUMENTATION;
      start = std::chrono::steady_clock::now();
    }
  }
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

 private:
  std::uint64_t warm_, polls_ = 0;
};

// HDP at the class's defaults: SWEEPS sweeps in all, the last SWEEPS - WARM of them timed (and
// instrumented under callgrind).
int run_hdp(const Corpus& corpus, std::uint64_t sweeps, std::uint64_t warm) {
  const HdpSettings settings;
  auto rng = seed_rng_from_u64<MultiplicativePcg128>(settings.seed);
  WarmPolls polls(std::min(warm, sweeps));
  const HdpSamplerState s = fit_hdp(corpus, settings, HdpFitOptions{sweeps, 0}, rng, polls);
  const double secs = seconds_since(polls.start);
  Fnv f;
  for (const auto& z : s.assignments) f.vec(z);
  f.vec(s.topic_counts);
  f.vec(s.root_weights);
  const std::uint64_t timed = sweeps - std::min(warm, sweeps);
  std::printf("hdp sweeps=%llu (timed %llu): %.3f s, %.3f s a sweep, K=%zu alpha=%.4g gamma=%.4g, fingerprint %016llx\n",
              static_cast<unsigned long long>(sweeps), static_cast<unsigned long long>(timed), secs,
              secs / static_cast<double>(std::max<std::uint64_t>(timed, 1)), s.num_topics, s.alpha, s.gamma,
              static_cast<unsigned long long>(f.h));
  if (std::getenv("HDP_TRACE"))
    for (const HdpTracePoint& t : s.trace)
      if (t.iteration % 30 < 6 || t.iteration < 30) std::printf("  sweep %llu K %llu alpha %.3f gamma %.1f\n",
                                             static_cast<unsigned long long>(t.iteration),
                                             static_cast<unsigned long long>(t.num_topics), t.alpha, t.gamma);
  return 0;
}

// Records the time of every poll, so the iterations are timed apart from the start (the
// solvers poll once at the top of each iteration).
class PollClock final : public Progress {
 public:
  std::vector<std::chrono::steady_clock::time_point> polls;
  void report(std::uint64_t, std::uint64_t, std::initializer_list<Metric>) override {}
  void poll() override { polls.push_back(std::chrono::steady_clock::now()); }
  // The median and the shortest of the intervals from each poll to the next (the last one to `end`).
  std::pair<double, double> iteration_seconds(std::chrono::steady_clock::time_point end) const {
    std::vector<double> d;
    for (std::size_t i = 0; i < polls.size(); ++i)
      d.push_back(std::chrono::duration<double>((i + 1 < polls.size() ? polls[i + 1] : end) - polls[i]).count());
    if (d.empty()) return {0.0, 0.0};
    std::sort(d.begin(), d.end());
    return {d[d.size() / 2], d.front()};
  }
};

int run_nmf_matrix(CsrMatrix x, std::uint64_t k, int threads, std::uint64_t iters, bool kl, const char* what) {
  PollClock progress;
  const std::size_t v = x.cols;
  NmfOptions o;
  o.num_topics = k;
  o.loss = kl ? NmfLoss::KullbackLeibler : NmfLoss::Frobenius;
  o.iters = iters;
  o.convergence_tol = 0.0;
  o.threads = threads;
  const auto t0 = std::chrono::steady_clock::now();
  NmfFit fit = nmf_multiplicative(std::move(x), v, o, progress);
  const auto t1 = std::chrono::steady_clock::now();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const auto [median, fastest] = progress.iteration_seconds(t1);
  Fnv f;
  f.vec(fit.w.data);
  f.vec(fit.h.data);
  f.vec(fit.error_history);
  std::printf(
      "nmf K=%llu threads=%d iters=%llu %s %s: %.3f s, %.4f s/iter, error %.6f, fingerprint %016llx, "
      "iteration median %.5f s min %.5f s\n",
      static_cast<unsigned long long>(k), threads, static_cast<unsigned long long>(iters), kl ? "kl" : "frobenius",
      what, secs, secs / static_cast<double>(iters), fit.final_error,
      static_cast<unsigned long long>(f.h), median, fastest);
  return 0;
}

int run_nmf(const Corpus& corpus, std::uint64_t k, int threads, std::uint64_t iters, bool kl, bool tfidf) {
  const std::size_t v = corpus.vocabulary.size();
  return run_nmf_matrix(tfidf ? tfidf_matrix(corpus.docs, v) : count_matrix(corpus.docs, v), k, threads, iters, kl,
                        tfidf ? "tfidf" : "counts");
}

// A matrix file: rows, cols, nnz (u64), then row_ptr (rows + 1 u64), col_idx (nnz u64), values
// (nnz f64), e.g. a KeyNMF keyword matrix dumped from Python.
CsrMatrix read_csr_file(const char* path) {
  CsrMatrix x;
  std::FILE* f = std::fopen(path, "rb");
  std::uint64_t head[3] = {};
  if (!f || std::fread(head, sizeof head, 1, f) != 1) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  x.rows = head[0];
  x.cols = head[1];
  x.row_ptr.resize(x.rows + 1);
  x.col_idx.resize(head[2]);
  x.values.resize(head[2]);
  const bool ok = std::fread(x.row_ptr.data(), 8, x.row_ptr.size(), f) == x.row_ptr.size() &&
                  std::fread(x.col_idx.data(), 8, x.col_idx.size(), f) == x.col_idx.size() &&
                  std::fread(x.values.data(), 8, x.values.size(), f) == x.values.size();
  std::fclose(f);
  if (!ok || x.row_ptr.back() != head[2]) {
    std::fprintf(stderr, "%s is not a matrix file\n", path);
    std::exit(2);
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s lda|nmf CORPUS K THREADS ITERS [...]\n", argv[0]);
    return 2;
  }
  blas_init_single_threaded();
  const std::string mode = argv[1];
  if (mode == "nmfcsr")
    return run_nmf_matrix(read_csr_file(argv[2]), std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]),
                          std::strtoull(argv[5], nullptr, 10), argc > 6 && std::strcmp(argv[6], "kl") == 0, "matrix");
  const Corpus corpus = read_corpus_file(argv[2]).corpus;
  const std::uint64_t k = std::strtoull(argv[3], nullptr, 10);
  const int threads = std::atoi(argv[4]);
  const std::uint64_t iters = std::strtoull(argv[5], nullptr, 10);
  if (mode == "lda")
    return run_lda(corpus, k, threads, iters, argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0,
                   argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 0, argc > 8 ? std::strtod(argv[8], nullptr) : 0.1);
  if (mode == "hdp") return run_hdp(corpus, iters, argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0);
  if (mode == "nmf")
    return run_nmf(corpus, k, threads, iters, argc > 6 && std::strcmp(argv[6], "kl") == 0,
                   argc > 7 && std::strcmp(argv[7], "tfidf") == 0);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
