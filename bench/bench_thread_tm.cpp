// Throughput of the reply-thread EM's two parallel parts against the CTM engine on one corpus:
// E-step documents per second at 1, 2, 4 and 8 threads (the reply-coupled E-step, and CTM's
// E-step on the same documents with the same topic rows and a standard prior), reply-tree field
// likelihood evaluations per second inside one tree step (a Nelder-Mead fit from the EM's
// start, on the E-step's means), and that step's share of an iteration (tree step / (tree step +
// E-step)), with the fitted field and one likelihood in full precision (hexadecimal) to compare
// builds and thread counts. The corpus (18k threads, about 54k documents of 50 tokens over
// 3000 words, K = 20 by default) is drawn from the reply-tree process. Used by
// bench/bench_thread_tm.py; run alone with
//
//   cmake -S . -B build/bench -G Ninja -DMEROVA_BUILD_BENCH=ON -DMEROVA_BUILD_PYTHON=OFF
//   cmake --build build/bench --target bench_thread_tm && build/bench/bench_thread_tm [threads] [max_threads]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/progress.hpp"
#include "core/numeric/softmax.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/ctm/estep.hpp"
#include "models/thread_tm/estep.hpp"
#include "models/thread_tm/tree_field.hpp"

using namespace merova;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Forest {
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::int64_t> parents;
  std::vector<std::uint64_t> groups;
  Matrix topics;
};

std::size_t draw(const std::vector<double>& cdf, double u) {
  return std::min<std::size_t>(static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u * cdf.back()) -
                                                        cdf.begin()),
                               cdf.size() - 1);
}

Forest planted(std::size_t threads, std::size_t k = 20, std::size_t v = 3000, std::size_t length = 50) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  Forest f;
  f.topics = Matrix(k, v);
  std::vector<std::vector<double>> cdf(k, std::vector<double>(v));
  for (std::size_t t = 0; t < k; ++t) {
    double acc = 0.0;
    for (std::size_t w = 0; w < v; ++w) {
      const double x = (w % k == t ? 20.0 : 1.0) * (0.2 + uniform01(rng));
      f.topics(t, w) = x;
      cdf[t][w] = (acc += x);
    }
    for (std::size_t w = 0; w < v; ++w) f.topics(t, w) /= acc;
  }
  const std::size_t k1 = k - 1;
  std::vector<std::vector<double>> eta;
  std::vector<std::size_t> depth;
  std::vector<double> tc(k);
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t first = f.docs.size(), size = 1 + static_cast<std::size_t>(uniform01(rng) * 5.0);
    for (std::size_t i = 0; i < size; ++i) {
      std::int64_t parent = -1;
      if (i > 0) {
        std::size_t p = first + static_cast<std::size_t>(uniform01(rng) * static_cast<double>(i));
        while (depth[p] >= 4) p = static_cast<std::size_t>(f.parents[p]);
        parent = static_cast<std::int64_t>(p);
      }
      std::vector<double> e(k1);
      for (std::size_t j = 0; j < k1; ++j)
        e[j] = (parent < 0 ? 0.0 : 0.7 * eta[static_cast<std::size_t>(parent)][j]) + sample_normal_chacha(rng);
      const std::vector<double> theta = softmax_with_reference(e);
      double acc = 0.0;
      for (std::size_t t2 = 0; t2 < k; ++t2) tc[t2] = (acc += theta[t2]);
      std::vector<std::uint32_t> doc(length);
      for (auto& w : doc) w = static_cast<std::uint32_t>(draw(cdf[draw(tc, uniform01(rng))], uniform01(rng)));
      f.docs.push_back(std::move(doc));
      f.parents.push_back(parent);
      f.groups.push_back(t % 2);
      depth.push_back(parent < 0 ? 0 : depth[static_cast<std::size_t>(parent)] + 1);
      eta.push_back(std::move(e));
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 18000;
  const int max_threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const Forest f = planted(threads);
  const std::size_t n = f.docs.size(), k = f.topics.rows, k1 = k - 1;
  std::vector<SparseDoc> sparse;
  for (const auto& d : f.docs) sparse.push_back(sparse_doc_from_tokens(d));
  std::vector<double> identity(k1 * k1, 0.0);
  for (std::size_t i = 0; i < k1; ++i) identity[i * k1 + i] = 1.0;
  const Matrix anchors(2, k1, 0.0), zeros(n, k1, 0.0);
  std::printf("corpus: %zu documents, K = %zu, V = %zu\n", n, k, f.topics.cols);
  std::printf("%-8s %12s %12s %7s %12s %8s %6s %10s %9s\n", "threads", "tt docs/s", "ctm docs/s", "ratio",
              "evals/s", "tree s", "evals", "E-step s", "tree/it");
  std::vector<ThreadDocPosterior> records;
  for (int t = 1; t <= max_threads; t *= 2) {
    ThreadEstepInputs in;
    in.docs = sparse;
    in.parents = f.parents;
    in.groups = f.groups;
    in.group_anchor = &anchors;
    in.doc_eta = &zeros;
    in.root_precision = identity;
    in.edge_precision = identity;
    in.coupling.kappa = 0.3;
    in.topic_word = f.topics;
    in.num_threads = t;
    auto t0 = Clock::now();
    records = estep_docs_thread_tm(in, 0, n);
    const double tt = seconds_since(t0);

    EstepInputs ci;
    ci.num_topics = k;
    const std::vector<double> mu(k1, 0.0);
    ci.mu = mu;
    ci.topic_word = f.topics;
    ci.eta_mean = &zeros;
    ci.sigma_inv = identity;
    ci.num_threads = t;
    t0 = Clock::now();
    const auto ctm = estep_docs_ctm(sparse, 0, ci);
    const double ct = seconds_since(t0);

    // One tree step (the EM's first, from its start) on the E-step's anchor-centred means.
    std::vector<std::vector<double>> columns(k1, std::vector<double>(n));
    std::vector<double> noise(n);
    for (const auto& r : records) {
      double s = 0.0;
      for (std::size_t a = 0; a < k1; ++a) {
        columns[a][r.index] = r.lambda[a];
        s += r.nu[a * k1 + a];
      }
      noise[r.index] = std::max(s / static_cast<double>(k1), 1e-6);
    }
    const TreeFieldData data{f.parents, columns, noise};
    NoProgress progress;
    t0 = Clock::now();
    const TreeFieldFit fit = fit_tree_field(data, {0.7, 1.0, 0.0, 1.0}, progress, t);
    const double step = seconds_since(t0);
    std::printf("%-8d %12.0f %12.0f %7.2f %12.0f %8.3f %6llu %10.3f %8.1f%%\n", t, static_cast<double>(n) / tt,
                static_cast<double>(n) / ct, ct / tt, static_cast<double>(fit.evaluations) / step, step,
                static_cast<unsigned long long>(fit.evaluations), tt, 100.0 * step / (step + tt));
    // The fitted field and one likelihood in full precision, to compare builds and thread counts.
    const double at_start = tree_field_log_likelihood(build_reply_tree(f.parents), data, {0.7, 1.0, 0.0, 1.0}, t);
    std::printf("         field a %a sigma2 %a p0 %a ln p %a (start %a)\n", fit.a, fit.sigma2, fit.p0,
                fit.log_likelihood, at_start);
  }
  return 0;
}
