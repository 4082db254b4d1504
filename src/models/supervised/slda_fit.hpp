// The fit of supervised LDA: topics and a linear regression of one real response per document
// on the document's topic frequencies, by collapsed Gibbs sampling or by mean-field variational
// EM from a short Gibbs LDA warm start. Both backends fill one result record, which
// fit_supervised_lda turns into the fitted state (with Dirichlet draws of the document
// proportions).
//
// The driver of either backend runs on the calling thread and polls `progress` once per sweep
// or iteration (a stop request throws out of the fit, which then returns nothing); only the
// per-document work (E-steps, the trace's E-steps, the regression's K x K sums) goes to a team
// of `num_threads`, and every sum over documents runs in document order, so results depend on
// the seed and the inputs alone, never on the team.
//
//   SldaState s = fit_supervised_lda(std::move(corpus), y, settings, options, progress);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/parallel.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/random/chacha.hpp"
#include "models/supervised/slda_estep.hpp"
#include "models/supervised/slda_state.hpp"

namespace merova {

struct SldaFitOptions {
  std::uint64_t iters = 25;         // Gibbs sweeps or EM iterations
  std::uint64_t var_iters = 15;     // E-step passes per document (variational only)
  double convergence_tol = 0.0;     // early stop on the trace (variational only), 0 = never
  std::uint64_t check_every = 1;    // trace cadence, 0 = no trace
  bool report = false;              // report every iteration (a reporter is set)
  std::uint64_t num_threads = 0;    // team of the per-document work, 0 = the default team
  double min_team_work = kMinTeamWork;  // smaller parallel regions run on the calling thread
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
};

struct SldaFitResult {
  Matrix log_beta;  // K x V natural-log topic-word weights
  std::vector<double> eta;
  Matrix gamma;     // D x K
  std::vector<double> coef_gram;  // K x K, the last regression's matrix with its ridge; zeros when none ran
  double sigma2 = 1.0;
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  bool converged = false;
};

// The counts of the Gibbs backend (doubles, exact for any corpus that fits in memory) and its
// per-token scratch; `beta` smooths the topic-word counts (the fit's is 0.01).
struct SldaGibbsCounts {
  Matrix n_wk;  // V x K
  Matrix n_dk;  // D x K
  std::vector<double> n_k;
  std::vector<double> inv_den;  // 1 / (n_k + V beta)
  std::vector<double> p, slope, quad;
  double beta, vbeta;

  SldaGibbsCounts(std::size_t num_words, std::size_t num_docs, std::size_t k, double beta);
  void move_token(double* nd, double* nw, std::uint32_t t, double by);
  void refresh_denominators();  // inv_den from n_k
};

// One token sweep of the Gibbs backend with the coefficients `eta` held: every token of every
// non-empty document in order, removed and redrawn from its collapsed conditional with the
// response factor N(y_d; eta . n_d / N_d, 1) (the regression is a point estimate between
// sweeps). `counts` holds the counts of `z`, its denominators current.
void slda_gibbs_sweep(const std::vector<std::vector<std::uint32_t>>& docs, std::span<const double> y,
                      std::span<const double> eta, double alpha, SldaGibbsCounts& counts,
                      std::vector<std::vector<std::uint32_t>>& z, ChaCha8& rng);

// Collapsed Gibbs: uniform random topics from `rng`, then `iters` sweeps over every token of
// every non-empty document (topic-word smoothing 0.01, the response term with sigma2 = 1
// shifted by its largest exponent), each followed by the ridge-1 regression of y on the documents' topic
// frequencies, the trace and the report. log_beta = ln((n_kw + 0.01) / (n_k + 0.01 V)), gamma =
// n_dk + alpha; sigma2 stays 1.
SldaFitResult fit_slda_gibbs(const Corpus& corpus, std::span<const double> y, const SldaSettings& settings,
                             const SldaFitOptions& options, ChaCha8& rng, Progress& progress);

// Variational EM: log_beta from gibbs_warm_start with `rng` (smoothed by 1e-6), gamma rows
// alpha + 1, eta 0, sigma2 1; then `iters` iterations of the response-aware E-step on every
// non-empty document, the expected-count topics, the ridge-1e-6 regression with its sigma2
// update (floored at 1e-6), the trace with its early stop, and the report.
SldaFitResult fit_slda_variational(const Corpus& corpus, std::span<const double> y, const SldaSettings& settings,
                                   const SldaFitOptions& options, ChaCha8& rng, Progress& progress);

// Independent Dirichlet(gamma_d) draws of every document's proportions, `draws` x D x K as
// 32-bit floats, from a ChaCha8 seeded with `seed`: draw-major, then documents, then topics,
// each Gamma(max(gamma_dk, 1e-12)) variate divided by the row's sum when that is positive.
// Absent for no draws. Polls `progress` by the work done.
std::optional<Array3F32> slda_theta_draws(const Matrix& gamma, std::uint64_t draws, std::uint64_t seed,
                                               Progress& progress);

// The whole fit: the backend of `settings.inference` with a ChaCha8 seeded from the seed,
// then topic_word = exp(log_beta), doc_topic = the gamma rows normalised, the theta draws
// (seed + 1) when kept, default topic names, and the corpus. The caller has checked the
// inputs: one finite response per document, D >= 1.
SldaState fit_supervised_lda(Corpus corpus, std::span<const double> y, const SldaSettings& settings,
                             const SldaFitOptions& options, Progress& progress);

}  // namespace merova
