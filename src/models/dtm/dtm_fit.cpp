#include "models/dtm/dtm_fit.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/numeric/spectral.hpp"
#include "models/dtm/dtm_estep.hpp"
#include "models/gibbs/warm_start.hpp"

namespace merova {

namespace {

// Vocabulary size above which the spectral start projects its co-occurrence statistics.
constexpr std::size_t kSpectralProjectionThreshold = 10000;
// Word-posterior values (rows x K) an E-step block holds at once: the blocks only bound the
// memory of one iteration's posteriors; every document is still estimated and accumulated
// in document order.
constexpr std::size_t kBlockValues = std::size_t{1} << 22;

// The V x K starting weights and the route taken.
std::pair<Matrix, std::string> initial_word_topic(std::span<const std::vector<std::uint32_t>> docs, std::size_t V,
                                                  std::size_t K, bool spectral, Progress& progress, ChaCha8& rng) {
  if (spectral) {
    if (std::optional<Matrix> rows = spectral_init(docs, K, V, kSpectralProjectionThreshold, progress)) {
      ensure(rows->rows == K && rows->cols == V, "spectral_init: unexpected shape");
      Matrix m(V, K);
      m.data = transpose(rows->data, K, V);
      return {std::move(m), "spectral"};
    }
    return {gibbs_warm_start(docs, V, K, rng, progress), "random-fallback"};
  }
  return {gibbs_warm_start(docs, V, K, rng, progress), "random"};
}

// Document ranges [begin, end) whose word posteriors fit in kBlockValues (a longer document
// gets a block of its own).
std::vector<std::size_t> block_starts(std::span<const SparseDoc> docs, std::size_t K) {
  std::vector<std::size_t> starts{0};
  std::size_t values = 0;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::size_t v = docs[d].ids.size() * K;
    if (values > 0 && values + v > kBlockValues) {
      starts.push_back(d);
      values = 0;
    }
    values += v;
  }
  starts.push_back(docs.size());
  return starts;
}

}  // namespace

DtmFit fit_dtm(std::span<const std::vector<std::uint32_t>> docs, std::span<const std::uint64_t> times,
               std::uint64_t num_words, std::uint64_t num_topics, std::uint64_t num_times, const DtmOptions& o,
               Progress& progress, ChaCha8& rng) {
  const std::size_t D = docs.size(), V = num_words, K = num_topics, T = num_times;
  ensure(D >= 1 && times.size() == D && K >= 2 && V >= 1 && T >= 1, "fit_dtm: invalid inputs");
  for (std::uint64_t t : times) ensure(t < T, "fit_dtm: slice index out of range");
  // The chains' four V x (T+1) matrices, their observations and log-probabilities, and the
  // snapshot and expected counts of an iteration.
  checked_size("DTM word chains", {4, K, V, T + 1});
  checked_size("DTM expected counts", {4, K, V, T});
  // Each topic's chain holds V x (6T + 4) values and its counts and snapshot V x 2T more, in
  // many small buffers: a num_topics the machine cannot hold fails here as MemoryError, before
  // the first of them is allocated and touched.
  MemoryPlan plan;
  plan.add("num_topics", {K, V, 8 * T + 4}, sizeof(double));
  plan.add("num_topics", {K, D + V}, sizeof(double));
  plan.check();
  const double chi = o.chain_variance, sigma2 = o.obs_variance, alpha = o.alpha;

  DtmFit fit;
  fit.num_topics = K;
  fit.num_times = T;
  fit.vocab_size = V;
  fit.alpha = alpha;
  {
    auto [start, route] = initial_word_topic(docs, V, K, o.init_spectral, progress, rng);
    fit.initialization = std::move(route);
    fit.chains.resize(K);
    parallel_for(
        K,
        [&](std::size_t k) {
          std::vector<double> column(V);
          for (std::size_t w = 0; w < V; ++w) column[w] = start(w, k);
          fit.chains[k] = init_word_chain(column, T, chi, sigma2);
        },
        threads_for_work(o.num_threads, static_cast<double>(K) * static_cast<double>(V) * static_cast<double>(T)));
  }

  std::vector<SparseDoc> bags(D);
  for (std::size_t d = 0; d < D; ++d) bags[d] = sparse_doc_from_tokens(docs[d]);
  const std::vector<std::size_t> starts = block_starts(bags, K);
  Matrix gamma(D, K, alpha);
  ElpSnapshot snapshot;
  std::vector<Matrix> counts(K, Matrix(V, T));
  std::vector<double> topic_bounds(K);
  const double mstep_work = static_cast<double>(K) * static_cast<double>(V) * static_cast<double>(T) *
                            static_cast<double>(T + 1) * 100.0;

  double total = 0.0;
  for (std::uint64_t i = 0; i < o.iters; ++i) {
    progress.poll();
    const double previous = total;
    total = 0.0;
    take_snapshot(fit.chains, snapshot);
    for (Matrix& m : counts) std::fill(m.data.begin(), m.data.end(), 0.0);

    // E-step, block by block; each block's results are folded in document order.
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
      const PosteriorBlock post =
          estimate_documents(bags, times, starts[b], starts[b + 1], snapshot, alpha, kDtmPassCap, o.num_threads);
      const std::size_t n = post.end - post.begin;
      parallel_for(
          K,
          [&](std::size_t k) {
            Matrix& c = counts[k];
            for (std::size_t j = 0; j < n; ++j) {
              const SparseDoc& doc = bags[post.begin + j];
              const std::size_t t = static_cast<std::size_t>(times[post.begin + j]);
              const double* phi = post.phi.data() + post.phi_offset[j] * K;
              for (std::size_t h = 0; h < doc.ids.size(); ++h)
                c(static_cast<std::size_t>(doc.ids[h]), t) += doc.counts[h] * phi[h * K + k];
            }
          },
          threads_for_work(o.num_threads, static_cast<double>(post.phi.size())));
      for (std::size_t j = 0; j < n; ++j) {
        total += post.bound[j];
        std::copy_n(post.gamma.begin() + static_cast<std::ptrdiff_t>(j * K), K, gamma.row(post.begin + j).begin());
      }
    }

    // M-step: the topics are independent; their bounds are added in topic order.
    parallel_for(
        K, [&](std::size_t k) { topic_bounds[k] = fit_word_chain(fit.chains[k], counts[k]); },
        threads_for_work(o.num_threads, mstep_work));
    for (double b : topic_bounds) total += b;

    fit.history.emplace_back(i + 1, total);
    progress.report(i + 1, o.iters, {{"ll", total}});
    if (i + 1 >= kDtmMinIterations && previous != 0.0 && std::fabs((total - previous) / previous) < kDtmTolerance) {
      progress.report(i + 1, i + 1, {{"ll", total}});
      fit.converged = true;
      break;
    }
  }
  fit.bound = total;

  fit.doc_topic = Matrix(D, K);
  for (std::size_t d = 0; d < D; ++d) {
    const std::span<const double> g = std::as_const(gamma).row(d);
    double sum = 0.0;
    for (double x : g) sum += x;
    for (std::size_t k = 0; k < K; ++k) fit.doc_topic(d, k) = sum > 0.0 ? g[k] / sum : 1.0 / static_cast<double>(K);
  }
  return fit;
}

}  // namespace merova
