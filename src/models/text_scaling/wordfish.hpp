// Wordfish: authors on one latent axis from their word counts. For author i and word j the
// count is Poisson with log-rate
//     eta_ij = beta_j * theta_i + alpha_i + psi_j + delta_{c(i), j},
// theta the position, alpha the author's verbosity, psi the word's frequency, beta its
// discrimination and delta the offset of the author's control level (level 0 the baseline).
// Damped Newton steps run word by word, then author by author, then over the control offsets;
// after each iteration the positions are standardised and the word intercepts centred, which
// leaves every rate as it was. Deterministic: no random numbers, and each unit's sums run in a
// fixed order, so the team size never changes a bit of the result.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/progress.hpp"
#include "models/text_scaling/scaling_inputs.hpp"

namespace merova {

struct WordfishInput {
  CountRows rows;                          // N authors
  std::uint64_t num_words = 0;             // V
  std::vector<std::uint64_t> author_level; // N, each below num_levels
  std::uint64_t num_levels = 1;            // L >= 1
  Anchors anchors;
  std::uint64_t iters = 100;
  double convergence_tol = 1e-6;
  double beta_prior_sd = 3.0;              // 0, +inf, NaN or negative: no prior
  double theta_prior_sd = 1.0;
  bool report = true;                      // report {"ll"} per iteration (else only poll)
  std::int64_t num_threads = 0;            // team for the word and author blocks; 0: default
};

struct WordfishFit {
  std::vector<double> theta;               // N
  std::vector<double> alpha;               // N
  std::vector<double> psi;                 // V
  std::vector<double> beta;                // V
  std::vector<double> ll_trace;            // iters_run
  std::vector<std::vector<double>> delta;  // L rows of V; row 0 zero
  std::vector<std::uint64_t> author_level; // N
  std::uint64_t num_authors = 0;
  std::uint64_t num_words = 0;
  double log_likelihood = -std::numeric_limits<double>::infinity();
  std::uint64_t iters_run = 0;
  double theta_prior_sd = 1.0;
  bool converged = false;
};

// Runs the iterations: polls `progress` once per iteration and, with `input.report`, reports
// (k, iters, {"ll": LL_k}) after each (k, k, ...) for the converging one. Whatever ends the
// loop, the axis is oriented by the anchors and the whole fit returned; a stop request from
// `progress` propagates as its exception.
WordfishFit estimate_wordfish(const WordfishInput& input, Progress& progress);

// Start positions: the leading left singular vector (unit length, sign as it comes) of the
// double-centred log counts ln(y + 1), by 50 power iterations from a fixed vector.
std::vector<double> wordfish_start_positions(const CountRows& rows, const std::vector<std::uint64_t>& author_level,
                                             std::uint64_t num_levels, std::uint64_t num_words,
                                             std::int64_t num_threads = 0);

// The Poisson log-likelihood without the ln(y!) terms and the priors.
double wordfish_log_likelihood(const CountRows& rows, const std::vector<double>& alpha, const std::vector<double>& psi,
                               const std::vector<double>& beta, const std::vector<double>& theta,
                               const std::vector<std::uint64_t>& author_level,
                               const std::vector<std::vector<double>>& delta, std::int64_t num_threads = 0);

// Asymptotic standard error of each position: sqrt of the position element of the inverse 2x2
// observed information in (alpha_i, theta_i), word and control parameters held, with the
// fit's position prior (a zero or infinite sd: none). NaN where the information is singular
// (or every rate underflows), and for every author when there are no words.
std::vector<double> wordfish_position_se(const WordfishFit& fit);

// The damped Newton step of a 2x2 block: H^-1 g for H = [[h00, h01], [h01, h11]] with each
// component clamped to [-5, 5]; a singular H (|det| < 1e-12 also after lowering both diagonal
// entries by 1e-6) gives (0, 0). The parameters then decrease by the step.
struct Step2 {
  double s0 = 0.0, s1 = 0.0;
};
Step2 newton_step_2x2(double g0, double g1, double h00, double h01, double h11);

// The precision of a normal prior with standard deviation `sd`: 1/sd^2 when sd is finite and
// > 0, else 0 (no prior).
double prior_precision(double sd);

// The sums of a Poisson block over n units: with e_k = exp(slope * x[k] + (base[k] + shift)),
// m0 = sum e_k, m1 = sum x[k] e_k, m2 = sum x[k]^2 e_k. Fixed summation order (independent of
// the CPU): eight interleaved lanes, then the tail in order.
struct RateMoments {
  double m0 = 0.0, m1 = 0.0, m2 = 0.0;
};
RateMoments rate_moments(const double* x, const double* base, std::size_t n, double slope, double shift);
// m0 alone.
double rate_sum(const double* x, const double* base, std::size_t n, double slope, double shift);

}  // namespace merova
