#include "models/supervised/slda_fit.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/numeric/vector_ops.hpp"
#include "core/random/samplers.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/gibbs/schedule_of.hpp"
#include "models/gibbs/warm_start.hpp"
#include "models/supervised/slda_estep.hpp"
#include "models/supervised/slda_kernels.hpp"

namespace merova {
namespace {

// Documents that may wait between their E-step and their fold into the iteration's sums: up to
// 1024, fewer when their regression terms (K (K + 1) / 2 values each) would pass 32 MiB.
// Results never depend on it.
std::size_t chunk_docs(std::size_t k) {
  const std::size_t term = k * (k + 1) / 2;
  return std::clamp<std::size_t>((std::size_t{1} << 22) / std::max<std::size_t>(term, 1), 16, 1024);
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


}  // namespace

// ---- collapsed Gibbs ---------------------------------------------------------------------------

SldaGibbsCounts::SldaGibbsCounts(std::size_t num_words, std::size_t num_docs, std::size_t k, double topic_beta)
    : n_wk(num_words, k), n_dk(num_docs, k), n_k(k, 0.0), inv_den(k), p(slda_scratch_size(k)), slope(k), quad(k),
      beta(topic_beta), vbeta(topic_beta * static_cast<double>(num_words)) {}

void SldaGibbsCounts::move_token(double* nd, double* nw, std::uint32_t t, double by) {
  slda_move_token(nd, nw, n_k.data(), inv_den.data(), t, by, vbeta, n_k.size());
}

void SldaGibbsCounts::refresh_denominators() {
  for (std::size_t t = 0; t < n_k.size(); ++t) inv_den[t] = 1.0 / (n_k[t] + vbeta);
}

// Per token: weights p_k = (n_kw + beta)(n_dk + alpha) / (n_k + beta V) times
// exp(eta_k resid / N - eta_k^2 / (2 N^2)) with resid = y - eta . n_d / N over the other
// tokens, the response factor shifted by its largest exponent (the log-space weights shifted
// by their maximum, written without a logarithm per topic).
void slda_gibbs_sweep(const std::vector<std::vector<std::uint32_t>>& docs, std::span<const double> y,
                      std::span<const double> eta_k, double alpha, SldaGibbsCounts& c,
                      std::vector<std::vector<std::uint32_t>>& z, ChaCha8& rng) {
  const std::size_t k = c.n_k.size();
  const double* eta = eta_k.data();
  double *slope = c.slope.data(), *quad = c.quad.data(), *p = c.p.data();
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    if (doc.empty()) continue;
    const double n = static_cast<double>(doc.size()), yd = y[d];
    double* nd = c.n_dk.row(d).data();
    for (std::size_t t = 0; t < k; ++t) {
      slope[t] = eta[t] / n;
      quad[t] = eta[t] * eta[t] / (2.0 * (n * n));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const std::uint32_t old = z[d][i];
      double* nw = c.n_wk.row(doc[i]).data();
      if (i + 1 < doc.size()) {  // the next token's word row, which is rarely in cache
        const char* next = reinterpret_cast<const char*>(c.n_wk.row(doc[i + 1]).data());
        for (std::size_t off = 0; off < k * sizeof(double); off += 64) __builtin_prefetch(next + off);
      }
      c.move_token(nd, nw, old, -1.0);
      const double total = slda_token_weights(nw, nd, c.inv_den.data(), eta, slope, quad, yd, n, c.beta, alpha, p, k);
      const auto pick =
          static_cast<std::uint32_t>(pick_by_subtraction_strict(std::span<const double>(p, k), uniform01(rng) * total));
      z[d][i] = pick;
      c.move_token(nd, nw, pick, 1.0);
    }
  }
}

SldaFitResult fit_slda_gibbs(const Corpus& corpus, std::span<const double> y, const SldaSettings& settings,
                             const SldaFitOptions& o, ChaCha8& rng, Progress& progress) {
  check_sizes(corpus, y, settings.num_topics);
  constexpr double kBeta = 0.01, kRidge = 1.0;
  const double alpha = settings.alpha;
  const std::size_t k = settings.num_topics, v = corpus.num_words(), d_count = corpus.docs.size();
  const std::int64_t gram_team =
      thread_request(o.num_threads, static_cast<double>(d_count) * static_cast<double>(k * k) / 2.0, o.min_team_work);
  // Counts as doubles (exact for any corpus that fits in memory), word-major.
  SldaGibbsCounts counts(v, d_count, k, kBeta);
  Matrix &n_wk = counts.n_wk, &n_dk = counts.n_dk;
  std::vector<double>& n_k = counts.n_k;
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
  const double vbeta = counts.vbeta;

  SldaFitResult r;
  r.eta.assign(k, 0.0);
  r.coef_gram.assign(k * k, 0.0);
  std::vector<double> b(k);
  counts.refresh_denominators();
  Matrix zbar(d_count, k);
  const auto sweep_tokens = [&] { slda_gibbs_sweep(corpus.docs, y, r.eta, alpha, counts, z, rng); };
  // Regression of y on the topic frequencies of the non-empty documents, in document order.
  const auto regress = [&] {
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
        gram_team);
    mirror_lower(gram, k);
    auto eta_new = ridge_solve(gram, b, kRidge);
    r.coef_gram = std::move(gram);
    if (eta_new) r.eta = std::move(*eta_new);
  };
  // The response log-likelihood under the current coefficients.
  const auto response_ll = [&] {
    double sq = 0.0;
    for (std::size_t d = 0; d < d_count; ++d) {
      if (corpus.docs[d].empty()) continue;
      const double e = y[d] - dot(r.eta.data(), zbar.row(d).data(), r.eta.size());
      sq += e * e;
    }
    return -0.5 * sq - c;
  };
  struct Hooks {
    decltype(sweep_tokens)& tokens;
    decltype(regress)& regression;
    decltype(response_ll)& response;
    Progress& progress;
    std::uint64_t iters;
    void sweep(std::uint64_t) { tokens(); }
    void update(std::uint64_t) { regression(); }
    double trace_value(std::uint64_t) { return response(); }
    void report(std::uint64_t sweep) { progress.report(sweep, iters, {}); }
  } hooks{sweep_tokens, regress, response_ll, progress, o.iters};
  GibbsSchedule schedule = schedule_of(settings, o);
  schedule.convergence_tol = 0.0;  // the Gibbs fit traces but never stops early
  r.fit_history = trace_history(
      run_gibbs_schedule<GibbsStep::Update, GibbsStep::Trace, GibbsStep::Report>(schedule, hooks, progress).trace);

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

constexpr double kFloor = 1e-6;

// One document's share of an EM iteration, computed in the team: its E-step and the lower
// triangle of its term of the regression matrix, (S S^T - sum_l c_l phi_l phi_l^T + diag S)/N^2.
// A cache line of its own: neighbouring slots are written by different workers.
struct alignas(64) EmSlot {
  SldaEstep estep;
  std::vector<double> gram_term;  // K (K + 1) / 2, row i holding columns 0..i
  std::vector<double> gram_row;   // K scratch of the term's rows
  double prediction = 0.0;        // eta . zbar of the trace's E-step
};

// The EM state of one fit and its steps. Every sum over documents runs in document order: the
// E-steps run on the team, each document's result is folded into the sums as soon as the
// documents before it are (parallel_map_fold_ordered), so an iteration waits for its team once.
struct VariationalEm {
  const std::span<const double> y;
  const std::size_t k, v;
  const double alpha;
  const SldaFitOptions& o;
  std::vector<SparseDoc> docs;
  std::vector<double> lengths;
  std::vector<std::size_t> active;  // the documents with tokens, in order
  double sum_y2 = 0.0;
  Matrix log_beta;                  // V x K
  Matrix beta;                      // V x K, exp(log_beta)
  Matrix lambda;                    // V x K expected counts of the iteration
  std::vector<double> b, gram;      // the regression's right-hand side and K x K matrix
  std::vector<EmSlot> slots;        // the documents between their E-step and their fold
  std::size_t ranges;               // word ranges of the topics' update, one task each
  std::int64_t estep_team = 1, topics_team = 1;

  VariationalEm(const Corpus& corpus, std::span<const double> responses, std::size_t num_topics, double a,
                const SldaFitOptions& options, Matrix warm_counts)
      : y(responses), k(num_topics), v(corpus.num_words()), alpha(a), o(options), docs(corpus.docs.size()),
        lengths(corpus.docs.size(), 0.0), log_beta(v, k), beta(std::move(warm_counts)), lambda(v, k), b(k),
        gram(k * k),
        slots(chunk_docs(k)), ranges(std::min<std::size_t>(std::max<std::size_t>(v, 1), 64)) {
    double pairs = 0.0;
    for (std::size_t d = 0; d < docs.size(); ++d) {
      docs[d] = sparse_doc_from_tokens(corpus.docs[d]);
      for (double c : docs[d].counts) lengths[d] += c;
      if (!docs[d].ids.empty()) active.push_back(d);
      pairs += static_cast<double>(docs[d].ids.size());
      sum_y2 += y[d] * y[d];
    }
    // Each region's team from its work: the E-steps of all documents, the topics' update.
    const double kd = static_cast<double>(k), passes = static_cast<double>(std::max<std::uint64_t>(o.var_iters, 1));
    estep_team = thread_request(o.num_threads, pairs * kd * passes, o.min_team_work);
    topics_team = thread_request(o.num_threads, static_cast<double>(v) * kd, o.min_team_work);
    // Starting topics: the warm start's counts smoothed by 1e-6, normalised per topic.
    std::vector<double> totals(k, 0.0);
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) totals[t] += beta(w, t);
    for (double& x : totals) x += static_cast<double>(v) * kFloor;
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) log_beta(w, t) = std::log(beta(w, t) = (beta(w, t) + kFloor) / totals[t]);
  }

  SldaParams params(std::span<const double> eta, double sigma2) const {
    return SldaParams{&log_beta, &beta, eta, sigma2, alpha};
  }

  // The E-steps of all non-empty documents with the response, and the M-step's sums: gamma rows,
  // lambda, b and the regression matrix (mirrored from its lower triangle).
  void e_step(const SldaParams& params, Matrix& gamma) {
    std::fill(lambda.data.begin(), lambda.data.end(), kFloor);
    std::fill(b.begin(), b.end(), 0.0);
    std::fill(gram.begin(), gram.end(), 0.0);
    parallel_map_fold_ordered(
        active.size(), slots, estep_team,
        [&](std::size_t j, EmSlot& slot) {
          const std::size_t d = active[j];
          slda_doc_estep(docs[d], params, y[d], o.var_iters, slot.estep);
          slot.gram_term.resize(k * (k + 1) / 2);
          slot.gram_row.resize(k);
          slda_gram_term(slot.estep.phi.data(), docs[d].counts.data(), docs[d].ids.size(),
                         slot.estep.expected.data(), lengths[d], slot.gram_term.data(), slot.gram_row.data(), k);
          std::copy(slot.estep.gamma.begin(), slot.estep.gamma.end(), gamma.row(d).begin());
        },
        [&](std::size_t j, const EmSlot& slot) { fold_estep(active[j], slot); });
    mirror_lower(gram, k);
  }

  // Document d's terms of b, lambda and the lower triangle of the regression matrix.
  void fold_estep(std::size_t d, const EmSlot& slot) {
    const SldaEstep& e = slot.estep;
    for (std::size_t t = 0; t < k; ++t) b[t] += y[d] * (e.expected[t] / lengths[d]);
    const SparseDoc& doc = docs[d];
    for (std::size_t l = 0; l < doc.ids.size(); ++l) {
      double* row = lambda.row(doc.ids[l]).data();
      const double* p = e.phi.data() + l * k;
      for (std::size_t t = 0; t < k; ++t) row[t] += doc.counts[l] * p[t];
    }
    const double* term = slot.gram_term.data();
    for (std::size_t i = 0; i < k; ++i) {
      double* row = gram.data() + i * k;
      for (std::size_t c = 0; c <= i; ++c) row[c] += *term++;
    }
  }

  // beta and log_beta from lambda, each topic normalised over the words.
  void update_topics() {
    std::vector<double> totals(k, 0.0);
    for (std::size_t w = 0; w < v; ++w)
      for (std::size_t t = 0; t < k; ++t) totals[t] += lambda(w, t);
    parallel_for(
        ranges,
        [&](std::size_t range) {
          const std::size_t w1 = even_range_begin(v, ranges, range + 1);
          for (std::size_t w = even_range_begin(v, ranges, range); w < w1; ++w)
            for (std::size_t t = 0; t < k; ++t) log_beta(w, t) = std::log(beta(w, t) = lambda(w, t) / totals[t]);
        },
        topics_team);
  }

  // The response log-likelihood of the trace: E-steps without the response under `params`.
  double trace(const SldaParams& params) {
    double sq = 0.0;
    parallel_map_fold_ordered(
        active.size(), slots, estep_team,
        [&](std::size_t j, EmSlot& slot) {
          const std::size_t d = active[j];
          slda_doc_estep(docs[d], params, std::nullopt, o.var_iters, slot.estep);
          double pred = 0.0;
          for (std::size_t t = 0; t < k; ++t) pred += params.eta[t] * (slot.estep.expected[t] / lengths[d]);
          slot.prediction = pred;
        },
        [&](std::size_t j, const EmSlot& slot) {
          const double e = y[active[j]] - slot.prediction;
          sq += e * e;
        });
    const double d = static_cast<double>(docs.size());
    return -(sq / (2.0 * params.sigma2)) - d / 2.0 * std::log(kTwoPi * params.sigma2);
  }
};

}  // namespace

SldaFitResult fit_slda_variational(const Corpus& corpus, std::span<const double> y, const SldaSettings& settings,
                                   const SldaFitOptions& o, ChaCha8& rng, Progress& progress) {
  check_sizes(corpus, y, settings.num_topics);
  const std::size_t k = settings.num_topics;
  const double alpha = settings.alpha;
  VariationalEm em(corpus, y, k, alpha, o, gibbs_warm_start(corpus.docs, corpus.num_words(), k, rng, progress));

  SldaFitResult r;
  r.gamma = Matrix(corpus.docs.size(), k, alpha + 1.0);
  r.eta.assign(k, 0.0);
  r.sigma2 = 1.0;
  r.coef_gram.assign(k * k, 0.0);
  struct Hooks {
    VariationalEm& em;
    SldaFitResult& r;
    const SldaFitOptions& o;
    std::size_t num_docs;
    Progress& progress;
    void sweep(std::uint64_t) {
      em.e_step(em.params(r.eta, r.sigma2), r.gamma);
      em.update_topics();
      // Regression and residual variance (kept from the last iteration when M is not invertible).
      auto eta = ridge_solve(em.gram, em.b, kFloor);
      r.coef_gram = em.gram;
      if (eta) {
        r.eta = std::move(*eta);
        const double s2 = (em.sum_y2 - dot(r.eta.data(), em.b.data(), r.eta.size())) / static_cast<double>(num_docs);
        r.sigma2 = s2 >= kFloor ? s2 : kFloor;  // NaN goes to the floor too
      }
    }
    double trace_value(std::uint64_t) { return em.trace(em.params(r.eta, r.sigma2)); }
    void converged(std::uint64_t it, double) {
      if (o.report) progress.report(it, it, {});
    }
    void report(std::uint64_t it) { progress.report(it, o.iters, {}); }
  } hooks{em, r, o, corpus.docs.size(), progress};
  const GibbsRun run =
      run_gibbs_schedule<GibbsStep::Trace, GibbsStep::Report>(schedule_of(settings, o), hooks, progress);
  r.fit_history = trace_history(run.trace);
  r.converged = run.converged;

  r.log_beta = Matrix(k, em.v);
  for (std::size_t w = 0; w < em.v; ++w)
    for (std::size_t t = 0; t < k; ++t) r.log_beta(t, w) = em.log_beta(w, t);
  return r;
}

// ---- results -----------------------------------------------------------------------------------

std::optional<Array3F32> slda_theta_draws(const Matrix& gamma, std::uint64_t draws, std::uint64_t seed,
                                               Progress& progress) {
  if (draws == 0) return std::nullopt;
  const std::size_t d_count = gamma.rows, k = gamma.cols;
  checked_size("num_theta_draws", {draws, d_count, k});
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  std::vector<ThetaDraw> kept;
  std::vector<double> g(k);
  PollBudget budget(progress);
  for (std::uint64_t r = 0; r < draws; ++r) {
    budget.spend((d_count * k + 1) * kVariatePollUnits);  // the +1: the draw's own allocation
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
  return saved_theta_draws(std::move(kept), d_count, k);
}

SldaState fit_supervised_lda(Corpus corpus, std::span<const double> y, const SldaSettings& settings,
                             const SldaFitOptions& options, Progress& progress) {
  const std::size_t k = settings.num_topics, v = corpus.num_words(), d_count = corpus.docs.size();
  // The fit's own tables (topic-word statistics and per-document proportions) come first, so a
  // huge num_topics is named as such rather than through the draws it would also inflate.
  MemoryPlan().add("num_topics", {k, v}, 4 * sizeof(double)).add("num_topics", {d_count, k}, 2 * sizeof(double)).check();
  if (options.keep_theta_draws && options.num_theta_draws > 0) {
    checked_size("num_theta_draws", {options.num_theta_draws, d_count, k});
    // The draws are made after the fit: a count beyond memory fails now, not after the sweeps.
    MemoryPlan()
        .add("num_theta_draws", {options.num_theta_draws, d_count, k}, sizeof(float))
        .add("num_theta_draws", {options.num_theta_draws}, sizeof(ThetaDraw))
        .check();
  }
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(settings.seed);
  SldaFitResult r = settings.inference == SldaInference::Gibbs
                        ? fit_slda_gibbs(corpus, y, settings, options, rng, progress)
                        : fit_slda_variational(corpus, y, settings, options, rng, progress);

  SldaState s;
  s.settings = settings;
  s.fitted = true;
  s.sigma2 = r.sigma2;
  s.eta = r.eta;
  Matrix tw(k, v);
  std::vector<std::vector<double>> log_beta(k);
  for (std::size_t t = 0; t < k; ++t) {
    const auto row = r.log_beta.row(t);
    log_beta[t].assign(row.begin(), row.end());
    for (std::size_t w = 0; w < v; ++w) tw.data[t * v + w] = std::exp(row[w]);
  }
  s.topic_word = std::move(tw);
  if (options.keep_theta_draws) s.theta_draws = slda_theta_draws(r.gamma, options.num_theta_draws, settings.seed + 1, progress);
  Matrix doc_topic = r.gamma;
  for (std::size_t d = 0; d < d_count; ++d) {
    auto row = doc_topic.row(d);
    double total = 0.0;
    for (double x : row) total += x;
    for (double& x : row) x /= total;
  }
  s.doc_topic = std::move(doc_topic);
  s.log_beta = std::move(log_beta);
  s.corpus = std::move(corpus);
  s.topic_names = default_topic_names(k);
  s.fit_history = std::move(r.fit_history);
  s.converged = r.converged;
  s.coef_gram = std::move(r.coef_gram);
  return s;
}

}  // namespace merova
