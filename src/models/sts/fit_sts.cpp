/*
 * Fits the STS model by alternating a parallel E-step over documents with M-steps on the calling
 * thread, and applies fitted globals to other documents. A latent row has L = 2K-1 components: K-1
 * topic components, then K sentiment levels. In fit_sts the workers read the *_estep copies of
 * Sigma and kappa and write only their own record; the merge then rebuilds the counts, topic mass
 * and means that the M-steps read. StsDocTeam gives each worker its own workspace, and the two
 * functions at the end reuse it for a single pass.
 */
#include "models/sts/fit_sts.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/linalg.hpp"
#include "core/numeric/softmax.hpp"
#include "models/ctm/estep.hpp"
#include "models/ctm/fit_batch.hpp"
#include "models/ctm/logistic_normal.hpp"
#include "models/ctm/prevalence.hpp"
#include "models/sts/sts_doc.hpp"

namespace merova {

namespace {

// Smoothed log frequency of each word. The added 1 keeps an unseen word finite: with V = 4 and 6
// tokens, a word seen twice gets ln(3 / 10) and an unseen one ln(1 / 10).
std::vector<double> sts_background(std::span<const SparseDoc> docs, std::size_t v) {
  std::vector<double> n(v, 0.0);
  double total = 0.0;
  for (const SparseDoc& d : docs)
    for (std::size_t i = 0; i < d.ids.size(); ++i) {
      n[d.ids[i]] += d.counts[i];
      total += d.counts[i];
    }
  std::vector<double> m(v);
  for (std::size_t w = 0; w < v; ++w) m[w] = std::log((1.0 + n[w]) / (static_cast<double>(v) + total));
  return m;
}

// The sentiment of each (level, topic) the kappa estimator regresses on.
Matrix aggregate_sentiment(const Matrix& eta_mean, const SeedLevels& levels, std::size_t k, const Matrix& mass,
                           const KappaEstimator& est) {
  // The adjusted estimator weights each document's sentiment by its topic mass; the other case
  // takes the unweighted group mean and ignores mass.
  if (est.kind == KappaEstimatorKind::Adjusted)
    return group_sentiment_weighted_mean(eta_mean, levels.group_of_doc, levels.values.size(), k, mass);
  return group_sentiment_mean(eta_mean, levels.group_of_doc, levels.values.size(), k);
}

// Elementwise and in place, so previous must hold at least as many entries as fresh.
void average_into(Matrix& fresh, const Matrix& previous) {
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh.data[i] = (fresh.data[i] + previous.data[i]) / 2.0;
}

// The team that runs a per-document step over `num_docs` documents, with one workspace per
// worker: set up once, run as often as the caller needs.
class StsDocTeam {
 public:
  // The team size is asked for at least one item, so an empty document set still gets a valid
  // request.
  StsDocTeam(std::size_t num_docs, int num_threads)
      : num_docs_(num_docs),
        threads_(team_size(num_threads, std::max<std::size_t>(num_docs, 1))),
        workspaces_(static_cast<std::size_t>(threads_)) {}

  // body(d, workspace, budget) for every document d, on the calling worker's workspace.
  template <class Body>
  void run(PollBudget& polls, Body&& body) {
    // The worker index selects the workspace, so two documents running at once never share scratch
    // buffers.
    parallel_for_polled(
        num_docs_, polls,
        [&](std::size_t d, int worker, PollBudget& budget) {
          body(d, workspaces_[static_cast<std::size_t>(worker)], budget);
        },
        threads_);
  }

 private:
  // Members are initialised in this order, and workspaces_ is sized from threads_, so threads_
  // must stay declared before it.
  std::size_t num_docs_;
  int threads_;
  std::vector<StsDocWorkspace> workspaces_;
};

}  // namespace

StsFitResult fit_sts(std::span<const std::vector<std::uint32_t>> documents, const StsFitOptions& o, ChaCha8& rng,
                     Progress& progress) {
  const std::size_t k = o.num_topics, v = o.num_words, d_count = documents.size();
  ensure(k >= 2, "STS: fewer than two topics");
  ensure(o.seeds.size() == d_count, "STS: one sentiment seed per document");
  ensure(!o.design || o.design->rows == d_count, "STS: one design row per document");
  // For K = 3 a row has 5 components: 0 and 1 for topics, 2 to 4 for sentiment. The last topic has
  // no component of its own, as it is the reference.
  const std::size_t l = 2 * k - 1;
  const std::vector<SparseDoc> docs = sparse_docs_of(documents, v, o.num_threads);

  StsFitResult r;
  r.num_topics = k;
  r.num_words = v;
  r.background = sts_background(docs, v);
  // This is the one place where the generator is used; the EM loop draws nothing from it.
  auto [beta0, route] = initial_topic_word(documents, k, v, o.init_spectral, std::nullopt,
                                           o.spectral_projection_threshold, rng, progress);
  r.initialization = std::move(route);
  // Documents are grouped by seed level, and the expected counts below are kept per level rather
  // than per document.
  const SeedLevels levels = sts_seed_levels(o.seeds);
  const std::size_t g_count = levels.values.size();

  r.eta_mean = Matrix(d_count, l);
  double seed_mean = 0.0;
  for (double s : o.seeds) seed_mean += s;
  if (d_count > 0) seed_mean /= static_cast<double>(d_count);
  // Every topic of a document starts at the same centred seed: seeds 1, 0 and 2 have mean 1 and
  // start at 0, -1 and 1.
  for (std::size_t d = 0; d < d_count; ++d)
    for (std::size_t t = 0; t < k; ++t) r.eta_mean(d, k - 1 + t) = o.seeds[d] - seed_mean;

  // Expected counts C (G x V x K) and topic mass T (D x K), first from beta0 with equal weights.
  Array3 counts(g_count, v, k);
  Matrix mass(d_count, k);
  for (std::size_t d = 0; d < d_count; ++d) {
    const SparseDoc& doc = docs[d];
    const std::size_t g = levels.group_of_doc[d];
    for (std::size_t i = 0; i < doc.ids.size(); ++i) {
      const std::size_t w = doc.ids[i];
      double col = 0.0;
      for (std::size_t t = 0; t < k; ++t) col += beta0(t, w);
      // The floor prevents 0 / 0 for a word to which beta0 gives no weight in any topic; such a
      // word then adds no counts.
      col = std::max(col, 1e-12);
      for (std::size_t t = 0; t < k; ++t) {
        // Splits the word's count in proportion to beta0: a count of 2 with column values 0.03 and
        // 0.01 gives 1.5 and 0.5.
        const double phi = doc.counts[i] * beta0(t, w) / col;
        counts(g, w, t) += phi;
        mass(d, t) += phi;
      }
    }
  }
  PollBudget polls(progress);
  {
    auto kappa = estimate_sts_kappa(counts, aggregate_sentiment(r.eta_mean, levels, k, mass, o.kappa), r.background,
                                    o.kappa, polls, o.num_threads);
    r.kappa_topic = std::move(kappa.first);
    r.kappa_sentiment = std::move(kappa.second);
    // There is no earlier estimate yet, so averaging with zeros halves the first one: 0.8 becomes
    // 0.4.
    if (o.cran_damping) {
      const Matrix zeros(k, v);
      average_into(r.kappa_topic, zeros);
      average_into(r.kappa_sentiment, zeros);
    }
  }
  // Sigma starts diagonal, with variance 20 for each component and no covariance between them.
  r.sigma.assign(l * l, 0.0);
  for (std::size_t i = 0; i < l; ++i) r.sigma[i * l + i] = 20.0;
  std::vector<double> mu(l, 0.0);
  // The presence of gamma selects the regression branch for the prior mean, so with a design it
  // must exist before the first E-step; until the first regression it gives a zero mean.
  if (o.design) r.gamma = Matrix(o.design->cols, l);
  if (o.keep_eta_cov) r.eta_cov = Matrix(d_count, l * l);
  // These copies are also set before the loop so that they are filled when iters is 0.
  r.sigma_estep = r.sigma;
  r.kappa_topic_estep = r.kappa_topic;
  r.kappa_sentiment_estep = r.kappa_sentiment;

  StsDocTeam team(d_count, o.num_threads);
  std::vector<std::optional<StsDocPosterior>> records(d_count);
  for (std::uint64_t it = 1; it <= o.iters; ++it) {
    progress.poll();
    r.sigma_estep = r.sigma;
    r.kappa_topic_estep = r.kappa_topic;
    r.kappa_sentiment_estep = r.kappa_sentiment;
    const InverseLogdet inv = spd_inverse_logdet(r.sigma_estep, l);
    // The content points at the *_estep matrices, which keep their values through the M-steps and
    // so remain the parameters behind this iteration's posteriors.
    const StsContent content{&r.kappa_topic_estep, &r.kappa_sentiment_estep, r.background, k};
    team.run(polls, [&](std::size_t d, StsDocWorkspace& ws, PollBudget& budget) {
      // Clears the previous iteration's record; for a document without words it stays empty, which
      // is how the merge recognises one.
      records[d].reset();
      if (docs[d].ids.empty()) return;
      budget.spend(docs[d].ids.size() * l * kMinimiserPollUnits);
      const std::vector<double> mu_d = r.gamma ? prior_mean_from_covariates(o.design->row(d), *r.gamma) : mu;
      // Starts the search from the mean of the previous iteration, or from the centred seeds in
      // the first. eta_mean is only read here and is written in the merge, after the team has
      // finished.
      std::vector<double> start(r.eta_mean.row(d).begin(), r.eta_mean.row(d).end());
      records[d] =
          sts_estep_doc(ws, d, docs[d], content, std::move(start), mu_d, inv.inverse, inv.half_logdet);
    });
    // Merge in document order.
    std::fill(counts.data.begin(), counts.data.end(), 0.0);
    std::fill(mass.data.begin(), mass.data.end(), 0.0);
    // Sum of the posterior covariances for the Sigma update. It is built during the merge when the
    // covariances are not kept, and otherwise from eta_cov after the convergence test.
    std::vector<double> nu_sum(l * l, 0.0);
    double bound = 0.0;
    for (std::size_t d = 0; d < d_count; ++d) {
      if (!records[d]) {
        // A document without words takes its prior as posterior: mean mu_d, covariance Sigma,
        // bound 0, no counts.
        const std::vector<double> mu_d = r.gamma ? prior_mean_from_covariates(o.design->row(d), *r.gamma) : mu;
        std::copy(mu_d.begin(), mu_d.end(), r.eta_mean.row(d).begin());
        if (o.keep_eta_cov)
          std::copy(r.sigma_estep.begin(), r.sigma_estep.end(), r.eta_cov.row(d).begin());
        else
          for (std::size_t i = 0; i < l * l; ++i) nu_sum[i] += r.sigma_estep[i];
        continue;
      }
      const StsDocPosterior& rec = *records[d];
      std::copy(rec.eta_mean.begin(), rec.eta_mean.end(), r.eta_mean.row(d).begin());
      if (o.keep_eta_cov)
        std::copy(rec.eta_cov.begin(), rec.eta_cov.end(), r.eta_cov.row(d).begin());
      else
        for (std::size_t i = 0; i < l * l; ++i) nu_sum[i] += rec.eta_cov[i];
      const std::size_t g = levels.group_of_doc[d];
      const SparseDoc& doc = docs[d];
      for (std::size_t i = 0; i < doc.ids.size(); ++i)
        for (std::size_t t = 0; t < k; ++t) {
          counts(g, doc.ids[i], t) += rec.word_phi[i * k + t];
          mass(d, t) += rec.word_phi[i * k + t];
        }
      bound += rec.bound;
    }
    r.iterations = it;
    // Stopping here skips the M-steps, so on convergence sigma and kappa still equal their *_estep
    // copies and match the posterior means returned.
    if (record_bound(r.bound_history, bound, it, o.iters, o.tolerance, progress, ConvergedReport::Once)) {
      r.converged = true;
      break;
    }
    // Prior mean and covariance.
    Matrix residual(d_count, l);
    // Residuals are taken from the newly estimated prior mean, not from the one the E-step used,
    // so this must come before the Sigma update.
    if (o.design) {
      r.gamma = regress_eta_on_covariates(*o.design, r.eta_mean);
      for (std::size_t d = 0; d < d_count; ++d) {
        const std::vector<double> mu_d = prior_mean_from_covariates(o.design->row(d), *r.gamma);
        for (std::size_t i = 0; i < l; ++i) residual(d, i) = r.eta_mean(d, i) - mu_d[i];
      }
    } else {
      std::fill(mu.begin(), mu.end(), 0.0);
      for (std::size_t d = 0; d < d_count; ++d)
        for (std::size_t i = 0; i < l; ++i) mu[i] += r.eta_mean(d, i);
      for (double& m : mu) m /= static_cast<double>(d_count);
      for (std::size_t d = 0; d < d_count; ++d)
        for (std::size_t i = 0; i < l; ++i) residual(d, i) = r.eta_mean(d, i) - mu[i];
    }
    if (o.keep_eta_cov)
      for (std::size_t d = 0; d < d_count; ++d)
        for (std::size_t i = 0; i < l * l; ++i) nu_sum[i] += r.eta_cov(d, i);
    // Combines the spread of the means around the prior with the posterior uncertainty in nu_sum,
    // and overwrites r.sigma; the E-step's Sigma remains in sigma_estep.
    covariance_from_residuals(residual, nu_sum, static_cast<double>(d_count), 0.0, r.sigma, o.num_threads);
    // Word deviations, every M-step.
    auto kappa = estimate_sts_kappa(counts, aggregate_sentiment(r.eta_mean, levels, k, mass, o.kappa), r.background,
                                    o.kappa, polls, o.num_threads);
    // The fresh estimate is averaged before the moves below, while r.kappa_topic and
    // r.kappa_sentiment still hold the previous one.
    if (o.cran_damping) {
      average_into(kappa.first, r.kappa_topic);
      average_into(kappa.second, r.kappa_sentiment);
    }
    r.kappa_topic = std::move(kappa.first);
    r.kappa_sentiment = std::move(kappa.second);
  }
  // With no iterations the history is empty and last_bound stays NaN.
  if (!r.bound_history.empty()) r.last_bound = r.bound_history.back();
  return r;
}

Matrix sts_doc_topic_rows(const Matrix& eta_mean, std::size_t num_topics) {
  const std::size_t k = num_topics;
  // Longer rows are accepted and the extra columns ignored. For num_topics 0 the unsigned 2K-1
  // wraps to the largest value, so the check fails instead of reading past the row.
  ensure(eta_mean.cols >= 2 * k - 1, "STS: eta rows shorter than 2K-1");
  Matrix out(eta_mean.rows, k);
  for (std::size_t d = 0; d < eta_mean.rows; ++d) {
    const std::vector<double> s = exp_with_reference(eta_mean.row(d).first(k - 1));
    // Dividing by the sum turns weights into proportions: weights 3 and 1 give 0.75 and 0.25.
    double sum = 0.0;
    for (double w : s) sum += w;
    for (std::size_t t = 0; t < k; ++t) out(d, t) = s[t] / sum;
  }
  return out;
}

// Copies the sentiment block, which begins at column K-1; for K = 3 these are columns 2, 3 and 4.
Matrix sts_sentiment_rows(const Matrix& eta_mean, std::size_t num_topics) {
  const std::size_t k = num_topics;
  ensure(eta_mean.cols >= 2 * k - 1, "STS: eta rows shorter than 2K-1");
  Matrix out(eta_mean.rows, k);
  for (std::size_t d = 0; d < eta_mean.rows; ++d)
    for (std::size_t t = 0; t < k; ++t) out(d, t) = eta_mean(d, k - 1 + t);
  return out;
}

}  // namespace merova

namespace merova {

Matrix sts_transform_docs(std::span<const SparseDoc> docs, const StsContent& content, std::span<const double> sigma,
                          Progress& progress, int num_threads) {
  const std::size_t k = content.num_topics, l = content.latent_size();
  const InverseLogdet inv = spd_inverse_logdet(sigma, l);
  // Rows start at the uniform 1/K, so the early return for a document without words leaves a valid
  // distribution.
  Matrix out(docs.size(), k, 1.0 / static_cast<double>(k));
  PollBudget polls(progress);
  StsDocTeam(docs.size(), num_threads).run(polls, [&](std::size_t d, StsDocWorkspace& ws, PollBudget& budget) {
    if (docs[d].ids.empty()) return;
    budget.spend(docs[d].ids.size() * l * kMinimiserPollUnits);
    const std::vector<double> theta = sts_transform_doc(ws, docs[d], content, inv.inverse);
    std::copy(theta.begin(), theta.end(), out.row(d).begin());
  });
  return out;
}

Matrix sts_recompute_eta_cov(std::span<const SparseDoc> docs, const Matrix& eta_mean, const StsContent& content,
                             std::span<const double> sigma, Progress& progress, int num_threads) {
  const std::size_t l = content.latent_size();
  // Extra eta rows or columns are allowed; document d is matched to row d.
  ensure(eta_mean.rows >= docs.size() && eta_mean.cols >= l, "STS: fewer eta rows than documents");
  const InverseLogdet inv = spd_inverse_logdet(sigma, l);
  Matrix out(docs.size(), l * l);
  PollBudget polls(progress);
  StsDocTeam(docs.size(), num_threads).run(polls, [&](std::size_t d, StsDocWorkspace& ws, PollBudget& budget) {
    // Charges about L x L work for each distinct word and L cubed for the factorisation. Documents
    // without words are not skipped, so they are charged too.
    budget.spend((docs[d].ids.size() + l) * l * l + 1);
    // Without words this is just the prior precision, so the covariance comes out as Sigma, in
    // line with what fit_sts stores for such documents.
    const std::vector<double> h = ws.laplace_precision(eta_mean.row(d), content, docs[d], inv.inverse);
    const std::vector<double> nu = sts_laplace_covariance(h, l).nu;
    std::copy(nu.begin(), nu.end(), out.row(d).begin());
  });
  return out;
}

}  // namespace merova
