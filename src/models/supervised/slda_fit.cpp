#include "models/supervised/slda_fit.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/lda/sweep_batch.hpp"
#include "models/lda/warm_start.hpp"
#include "models/supervised/slda_estep.hpp"

namespace merova {

namespace {

// Documents per chunk of the parallel per-document work: up to 256, fewer when their regression
// terms (K (K + 1) / 2 values each) would pass 64 MiB. Results never depend on it.
std::size_t chunk_docs(std::size_t k) {
  const std::size_t term = k * (k + 1) / 2;
  return std::clamp<std::size_t>((std::size_t{1} << 23) / std::max<std::size_t>(term, 1), 16, 256);
}

// The team of the per-document work: the requested size, never more than the machine's
// threads (0 keeps the default team).
int team_of(std::uint64_t requested) {
  if (requested == 0) return 0;
  const std::uint64_t machine = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(requested, machine));
}

void check_sizes(const Corpus& corpus, std::span<const double> y, std::uint64_t k) {
  ensure(k >= 1, "supervised LDA needs at least one topic");
  ensure(y.size() == corpus.docs.size(), "one response per document");
  checked_size("num_topics", {corpus.num_words(), k});
  checked_size("num_topics", {corpus.docs.size(), k});
  checked_size("num_topics", {k, k});
}

// Adds `ridge` to the diagonal of the K x K `gram` and returns gram^-1 b, or nullopt when gram
// is not positive definite.
std::optional<std::vector<double>> ridge_solve(std::vector<double>& gram, std::span<const double> b, double ridge) {
  const std::size_t k = b.size();
  for (std::size_t i = 0; i < k; ++i) gram[i * k + i] += ridge;
  const auto inverse = spd_inverse(gram, k);
  if (!inverse) return std::nullopt;
  std::vector<double> eta(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    double e = 0.0;
    for (std::size_t j = 0; j < k; ++j) e += (*inverse)[i * k + j] * b[j];
    eta[i] = e;
  }
  return eta;
}

// Copies the lower triangle of a K x K matrix over its upper one.
void mirror_lower(std::vector<double>& gram, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) gram[i * k + j] = gram[j * k + i];
}

double dot(std::span<const double> a, const double* b) {
  double s = 0.0;
  for (std::size_t t = 0; t < a.size(); ++t) s += a[t] * b[t];
  return s;
}

}  // namespace

// ---- collapsed Gibbs ---------------------------------------------------------------------------

SldaFitResult fit_slda_gibbs(const Corpus& corpus, std::span<const double> y, std::uint64_t num_topics,
                             double alpha, const SldaFitOptions& o, ChaCha8& rng, Progress& progress) {
  check_sizes(corpus, y, num_topics);
  constexpr double kBeta = 0.01, kRidge = 1.0;
  const std::size_t k = num_topics, v = corpus.num_words(), d_count = corpus.docs.size();
  const int team = team_of(o.num_threads);
  const double vbeta = kBeta * static_cast<double>(v);
  // Counts as doubles (exact for any corpus that fits in memory), word-major.
  Matrix n_wk(v, k), n_dk(d_count, k);
  std::vector<double> n_k(k, 0.0);
  std::vector<std::vector<std::uint32_t>> z(d_count);
  for (std::size_t d = 0; d < d_count; ++d) {
    const auto& doc = corpus.docs[d];
    z[d].resize(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
      ensure(doc[i] < v, "word ids lie in the vocabulary");
      const auto t = static_cast<std::uint32_t>(uniform_below(rng, k));
      z[d][i] = t;
      n_wk(doc[i], t) += 1.0, n_dk(d, t) += 1.0, n_k[t] += 1.0;
    }
  }
  const double c = static_cast<double>(d_count) / 2.0 * std::log(kTwoPi);

  SldaFitResult r;
  r.eta.assign(k, 0.0);
  r.coef_gram.assign(k * k, 0.0);
  std::vector<double> logw(k), quad(k), b(k);
  Matrix zbar(d_count, k);
  for (std::uint64_t sweep = 1; sweep <= o.iters; ++sweep) {
    progress.poll();
    const double* eta = r.eta.data();
    for (std::size_t d = 0; d < d_count; ++d) {
      const auto& doc = corpus.docs[d];
      if (doc.empty()) continue;
      const double n = static_cast<double>(doc.size()), yd = y[d];
      double* nd = n_dk.row(d).data();
      for (std::size_t t = 0; t < k; ++t) quad[t] = eta[t] * eta[t] / (2.0 * (n * n));
      for (std::size_t i = 0; i < doc.size(); ++i) {
        const std::uint32_t old = z[d][i];
        double* nw = n_wk.row(doc[i]).data();
        nd[old] -= 1.0, nw[old] -= 1.0, n_k[old] -= 1.0;
        const double resid = yd - dot(r.eta, nd) / n;
        double m = -INFINITY;
        for (std::size_t t = 0; t < k; ++t) {
          logw[t] = std::log((nw[t] + kBeta) * (nd[t] + alpha) / (n_k[t] + vbeta)) + eta[t] * resid / n - quad[t];
          if (logw[t] > m) m = logw[t];
        }
        double total = 0.0;
        for (std::size_t t = 0; t < k; ++t) total += (logw[t] = std::exp(logw[t] - m));
        double u = uniform01(rng) * total;
        auto pick = static_cast<std::uint32_t>(k - 1);
        for (std::size_t t = 0; t + 1 < k; ++t) {
          u -= logw[t];
          if (u < 0.0) {
            pick = static_cast<std::uint32_t>(t);
            break;
          }
        }
        z[d][i] = pick;
        nd[pick] += 1.0, nw[pick] += 1.0, n_k[pick] += 1.0;
      }
    }

    // Regression of y on the topic frequencies of the non-empty documents, in document order.
    std::fill(b.begin(), b.end(), 0.0);
    for (std::size_t d = 0; d < d_count; ++d) {
      if (corpus.docs[d].empty()) continue;
      const double n = static_cast<double>(corpus.docs[d].size());
      for (std::size_t t = 0; t < k; ++t) {
        zbar(d, t) = n_dk(d, t) / n;
        b[t] += y[d] * zbar(d, t);
      }
    }
    std::vector<double> gram(k * k, 0.0);
    parallel_for(
        k,
        [&](std::size_t i) {
          double* row = gram.data() + i * k;
          for (std::size_t d = 0; d < d_count; ++d) {
            if (corpus.docs[d].empty()) continue;
            const double* zd = zbar.row(d).data();
            for (std::size_t j = 0; j <= i; ++j) row[j] += zd[i] * zd[j];
          }
        },
        team);
    mirror_lower(gram, k);
    auto eta_new = ridge_solve(gram, b, kRidge);
    r.coef_gram = std::move(gram);
    if (eta_new) r.eta = std::move(*eta_new);

    if (o.check_every > 0 && sweep % o.check_every == 0) {
      double sq = 0.0;
      for (std::size_t d = 0; d < d_count; ++d) {
        if (corpus.docs[d].empty()) continue;
        const double e = y[d] - dot(r.eta, zbar.row(d).data());
        sq += e * e;
      }
      r.fit_history.emplace_back(sweep, -0.5 * sq - c);
    }
    if (o.report) progress.report(sweep, o.iters, {});
  }

  r.log_beta = Matrix(k, v);
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t w = 0; w < v; ++w) r.log_beta(t, w) = std::log((n_wk(w, t) + kBeta) / (n_k[t] + vbeta));
  r.gamma = std::move(n_dk);
  for (double& g : r.gamma.data) g += alpha;
  r.sigma2 = 1.0;
  return r;
}

// ---- variational EM ----------------------------------------------------------------------------

namespace {

// One document's share of an EM iteration, computed in the team: its E-step and the lower
// triangle of its term of the regression matrix, (S S^T - sum_l c_l phi_l phi_l^T + diag S)/N^2.
struct EmSlot {
  SldaEstep estep;
  std::vector<double> gram_term;  // K (K + 1) / 2, row i holding columns 0..i
  double prediction = 0.0;        // eta . zbar of the trace's E-step
};

void gram_term(const SparseDoc& doc, double n, const SldaEstep& e, std::size_t k, std::vector<double>& out) {
  out.assign(k * (k + 1) / 2, 0.0);
  const double* s = e.expected.data();
  for (std::size_t l = 0; l < doc.ids.size(); ++l) {
    const double c = doc.counts[l];
    const double* p = e.phi.data() + l * k;
    double* cell = out.data();
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j <= i; ++j) *cell++ += c * (p[i] * p[j]);
  }
  const double n2 = n * n;
  double* cell = out.data();
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j, ++cell) {
      double x = s[i] * s[j] - *cell;
      if (i == j) x += s[i];
      *cell = x / n2;
    }
  }
}

}  // namespace

SldaFitResult fit_slda_variational(const Corpus& corpus, std::span<const double> y, std::uint64_t num_topics,
                                   double alpha, const SldaFitOptions& o, ChaCha8& rng, Progress& progress) {
  check_sizes(corpus, y, num_topics);
  constexpr double kFloor = 1e-6;
  const std::size_t k = num_topics, v = corpus.num_words(), d_count = corpus.docs.size();
  const int team = team_of(o.num_threads);

  // Starting topics from the warm start's counts, word-major.
  Matrix log_beta = lda_gibbs_warm_start(corpus.docs, v, k, rng, progress);
  {
    std::vector<double> totals(k, 0.0);
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) totals[t] += log_beta(w, t);
    for (double& x : totals) x += static_cast<double>(v) * kFloor;
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) log_beta(w, t) = std::log((log_beta(w, t) + kFloor) / totals[t]);
  }

  SldaFitResult r;
  r.gamma = Matrix(d_count, k, alpha + 1.0);
  r.eta.assign(k, 0.0);
  r.sigma2 = 1.0;
  r.coef_gram.assign(k * k, 0.0);
  std::vector<SparseDoc> docs(d_count);
  std::vector<double> lengths(d_count, 0.0);
  std::vector<std::size_t> active;  // the documents with tokens, in order
  double sum_y2 = 0.0;
  for (std::size_t d = 0; d < d_count; ++d) {
    docs[d] = sparse_doc_from_tokens(corpus.docs[d]);
    for (double c : docs[d].counts) lengths[d] += c;
    if (!docs[d].ids.empty()) active.push_back(d);
    sum_y2 += y[d] * y[d];
  }

  const double d_real = static_cast<double>(d_count);
  std::vector<EmSlot> slots(chunk_docs(k));
  // Word ranges of the expected-count accumulation: each range's rows are summed by one task.
  const std::size_t ranges = std::min<std::size_t>(std::max<std::size_t>(v, 1), 64);
  Matrix lambda(v, k);
  std::vector<double> b(k), gram(k * k);
  for (std::uint64_t it = 1; it <= o.iters; ++it) {
    progress.poll();
    std::fill(lambda.data.begin(), lambda.data.end(), kFloor);
    std::fill(b.begin(), b.end(), 0.0);
    std::fill(gram.begin(), gram.end(), 0.0);
    const SldaParams params{&log_beta, r.eta, r.sigma2, alpha};

    for_each_doc_chunk(
        active.size(), slots, team,
        [&](std::size_t j, EmSlot& slot) {
          const std::size_t d = active[j];
          slda_doc_estep(docs[d], params, y[d], o.var_iters, slot.estep);
          gram_term(docs[d], lengths[d], slot.estep, k, slot.gram_term);
        },
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t j = begin; j < end; ++j) {
            const std::size_t d = active[j];
            const SldaEstep& e = slots[j - begin].estep;
            std::copy(e.gamma.begin(), e.gamma.end(), r.gamma.row(d).begin());
            for (std::size_t t = 0; t < k; ++t) b[t] += y[d] * (e.expected[t] / lengths[d]);
          }
          // Tasks below `ranges` add the chunk's expected counts to their words' rows, the others
          // one row of the regression matrix each; every cell sums its documents in order.
          parallel_for(
              ranges + k,
              [&](std::size_t task) {
                if (task < ranges) {
                  const std::size_t w0 = even_range_begin(v, ranges, task), w1 = even_range_begin(v, ranges, task + 1);
                  for (std::size_t j = begin; j < end; ++j) {
                    const SparseDoc& doc = docs[active[j]];
                    const SldaEstep& e = slots[j - begin].estep;
                    auto l = static_cast<std::size_t>(std::lower_bound(doc.ids.begin(), doc.ids.end(), w0) - doc.ids.begin());
                    for (; l < doc.ids.size() && doc.ids[l] < w1; ++l) {
                      double* row = lambda.row(doc.ids[l]).data();
                      const double* p = e.phi.data() + l * k;
                      for (std::size_t t = 0; t < k; ++t) row[t] += doc.counts[l] * p[t];
                    }
                  }
                  return;
                }
                const std::size_t i = task - ranges;
                double* row = gram.data() + i * k;
                const std::size_t offset = i * (i + 1) / 2;
                for (std::size_t j = begin; j < end; ++j) {
                  const double* term = slots[j - begin].gram_term.data() + offset;
                  for (std::size_t c = 0; c <= i; ++c) row[c] += term[c];
                }
              },
              team);
        });
    mirror_lower(gram, k);

    // Topics from the expected counts.
    {
      std::vector<double> totals(k, 0.0);
      for (std::size_t w = 0; w < v; ++w)
        for (std::size_t t = 0; t < k; ++t) totals[t] += lambda(w, t);
      parallel_for(
          ranges,
          [&](std::size_t task) {
            const std::size_t w1 = even_range_begin(v, ranges, task + 1);
            for (std::size_t w = even_range_begin(v, ranges, task); w < w1; ++w)
              for (std::size_t t = 0; t < k; ++t) log_beta(w, t) = std::log(lambda(w, t) / totals[t]);
          },
          team);
    }

    // Regression and residual variance.
    auto eta_new = ridge_solve(gram, b, kFloor);
    r.coef_gram = gram;
    if (eta_new) {
      r.eta = std::move(*eta_new);
      const double s2 = (sum_y2 - dot(r.eta, b.data())) / d_real;
      r.sigma2 = s2 >= kFloor ? s2 : kFloor;  // NaN goes to the floor too
    }

    if (o.check_every > 0 && it % o.check_every == 0) {
      const SldaParams fitted{&log_beta, r.eta, r.sigma2, alpha};
      double sq = 0.0;
      for_each_doc_chunk(
          active.size(), slots, team,
          [&](std::size_t j, EmSlot& slot) {
            const std::size_t d = active[j];
            slda_doc_estep(docs[d], fitted, std::nullopt, o.var_iters, slot.estep);
            double pred = 0.0;
            for (std::size_t t = 0; t < k; ++t) pred += r.eta[t] * (slot.estep.expected[t] / lengths[d]);
            slot.prediction = pred;
          },
          [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
              const double e = y[active[j]] - slots[j - begin].prediction;
              sq += e * e;
            }
          });
      const double ll = -(sq / (2.0 * r.sigma2)) - d_real / 2.0 * std::log(kTwoPi * r.sigma2);
      r.fit_history.emplace_back(it, ll);
      if (o.convergence_tol > 0.0 && r.fit_history.size() >= 2) {
        const double prev = r.fit_history[r.fit_history.size() - 2].second;
        if (std::fabs(ll - prev) / (std::fabs(prev) + 1e-12) < o.convergence_tol) {
          if (o.report) progress.report(it, it, {});
          r.converged = true;
          break;
        }
      }
    }
    if (o.report) progress.report(it, o.iters, {});
  }

  r.log_beta = Matrix(k, v);
  for (std::size_t w = 0; w < v; ++w)
    for (std::size_t t = 0; t < k; ++t) r.log_beta(t, w) = log_beta(w, t);
  return r;
}

// ---- results -----------------------------------------------------------------------------------

std::optional<SavedArray3F32> slda_theta_draws(const Matrix& gamma, std::uint64_t draws, std::uint64_t seed) {
  if (draws == 0) return std::nullopt;
  const std::size_t d_count = gamma.rows, k = gamma.cols;
  checked_size("num_theta_draws", {draws, d_count, k});
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<ThetaDraw> kept;
  std::vector<double> g(k);
  for (std::uint64_t r = 0; r < draws; ++r) {
    ThetaDraw draw{d_count, k, std::vector<float>(d_count * k)};
    for (std::size_t d = 0; d < d_count; ++d) {
      double total = 0.0;
      for (std::size_t t = 0; t < k; ++t) {
        const double shape = gamma(d, t) > 1e-12 ? gamma(d, t) : 1e-12;  // NaN takes the floor
        total += (g[t] = sample_gamma_chacha(shape, rng));
      }
      if (total > 0.0)
        for (double& x : g) x /= total;
      for (std::size_t t = 0; t < k; ++t) draw.values[d * k + t] = static_cast<float>(g[t]);
    }
    push_theta_draw(kept, std::move(draw), draws);
  }
  return saved_theta_draws(kept, d_count, k);
}

SldaState fit_supervised_lda(Corpus corpus, std::span<const double> y, const SldaSettings& settings,
                             const SldaFitOptions& options, Progress& progress) {
  const std::size_t k = settings.num_topics, v = corpus.num_words(), d_count = corpus.docs.size();
  if (options.keep_theta_draws && options.num_theta_draws > 0)
    checked_size("num_theta_draws", {options.num_theta_draws, d_count, k});
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  SldaFitResult r = settings.inference == SldaInference::Gibbs
                        ? fit_slda_gibbs(corpus, y, k, settings.alpha, options, rng, progress)
                        : fit_slda_variational(corpus, y, k, settings.alpha, options, rng, progress);

  SldaState s;
  s.num_topics = k;
  s.alpha = settings.alpha;
  s.seed = settings.seed;
  s.fitted = true;
  s.sigma2 = r.sigma2;
  s.eta = r.eta;
  SavedArray2 tw{k, v, std::vector<double>(k * v)};
  std::vector<std::vector<double>> log_beta(k);
  for (std::size_t t = 0; t < k; ++t) {
    const auto row = r.log_beta.row(t);
    log_beta[t].assign(row.begin(), row.end());
    for (std::size_t w = 0; w < v; ++w) tw.data[t * v + w] = std::exp(row[w]);
  }
  s.topic_word = std::move(tw);
  if (options.keep_theta_draws) s.theta_draws = slda_theta_draws(r.gamma, options.num_theta_draws, settings.seed + 1);
  Matrix doc_topic = r.gamma;
  for (std::size_t d = 0; d < d_count; ++d) {
    auto row = doc_topic.row(d);
    double total = 0.0;
    for (double x : row) total += x;
    for (double& x : row) x /= total;
  }
  s.doc_topic = matrix_to_saved(std::move(doc_topic));
  s.log_beta = std::move(log_beta);
  s.corpus = std::move(corpus);
  s.topic_names = default_topic_names(k);
  s.fit_history = std::move(r.fit_history);
  s.converged = r.converged;
  s.coef_gram = std::move(r.coef_gram);
  s.inference = slda_inference_name(settings.inference);
  return s;
}

}  // namespace merova
