// Wordshoal: speakers on one scale across debate domains. Stage 1 scales each domain's
// documents on their own with Wordfish (one row per document, fixed priors, at most 1000
// iterations); stage 2 reads those positions as noisy views of the speakers' common positions,
//     x_d ~ N(alpha_j + beta_j * theta_i, 1 / tau_i),
// with normal priors on alpha, beta and theta and a gamma(a, a) prior on each precision tau_i,
// and estimates them by block coordinate ascent watched by the log posterior. The speakers'
// comparability is the connected components of the speaker-domain graph. Deterministic.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/progress.hpp"
#include "models/text_scaling/scaling_inputs.hpp"

namespace merova {

struct WordshoalInput {
  CountRows docs;                          // M documents over the vocabulary
  std::uint64_t num_words = 0;             // V
  std::vector<std::uint64_t> doc_speaker;  // M, each below num_speakers
  std::uint64_t num_speakers = 0;          // S
  std::vector<std::uint64_t> doc_domain;   // M, each below num_domains
  std::uint64_t num_domains = 0;           // D
  Anchors anchors;                         // speaker anchors
  std::uint64_t iters = 100;               // stage-2 cap
  double convergence_tol = 1e-3;           // both stages, used as given
  double theta_prior_sd = 1.0;
  double loading_prior_sd = 0.5;
  double intercept_prior_sd = 0.5;
  double tau_prior = 1.0;
  std::int64_t num_threads = 0;            // team of the stage-1 blocks; 0: default
};

struct WordshoalFit {
  std::vector<double> theta;                              // S, oriented
  std::vector<double> tau;                                // S
  std::vector<double> alpha;                              // D
  std::vector<double> beta;                               // D, oriented
  std::vector<double> position_se;                        // S; NaN where not computable
  std::vector<double> fit_history;                        // iters_run + 1 log posteriors
  std::vector<std::vector<std::uint32_t>> domain_word_ids;  // D, ascending; empty when unscaled
  std::vector<std::vector<double>> domain_word_betas;     // D, aligned with domain_word_ids
  std::vector<double> doc_stage1_positions;               // M
  std::vector<std::int64_t> author_components;            // S, labels from 0
  std::uint64_t num_authors = 0;
  std::uint64_t num_domains = 0;
  double log_likelihood = std::numeric_limits<double>::quiet_NaN();  // last log posterior
  std::uint64_t iters_run = 0;
  std::uint64_t num_components = 1;
  bool converged = false;
};

// Both stages, polling `progress` once per stage-1 and stage-2 iteration (it reports nothing);
// a stop request propagates as its exception.
WordshoalFit estimate_wordshoal(const WordshoalInput& input, Progress& progress);

// The stage-2 objective: the normal log priors of alpha, beta and theta, the gamma log prior
// of each tau (-inf for tau <= 0) and the normal log densities of the documents' positions.
double wordshoal_log_posterior(const std::vector<double>& alpha, const std::vector<double>& beta,
                               const std::vector<double>& theta, const std::vector<double>& tau,
                               const std::vector<double>& x, const std::vector<std::uint64_t>& doc_speaker,
                               const std::vector<std::uint64_t>& doc_domain, double theta_prior_sd,
                               double loading_prior_sd, double intercept_prior_sd, double tau_prior);

}  // namespace merova
