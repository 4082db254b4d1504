// TBIP (text-based ideal points): a Poisson factorisation of document word counts whose topics
// shift with each author's position x_u on one axis. For document d of author u(d),
//     y_dv ~ Poisson(1e-7 + sum_k theta_dk * beta_kv * exp(clamp(eta_kv * x_u(d), -8, 8))),
// with Gamma(a, b) priors on the intensities theta and the neutral topics beta, standard normal
// priors on the ideological topics eta and the ideal points x. A mean-field approximation
// (log-normal theta and beta, normal eta and x; sigma = softplus(rho) + 1e-4) is fitted by
// minibatch stochastic gradient ascent on a one-sample reparameterised ELBO estimate with Adam.
//
// Reproducibility: every draw comes from the caller's ChaCha8 in a fixed order on the calling
// thread; a step's minibatch is cut into min(B, 16) chunks whose gradients are combined in chunk
// order, so the result depends on the seed alone, never on the team size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/parallel.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/neural/adam_ascent.hpp"

namespace merova {

struct TbipOptions {
  double a_gamma = 0.3;        // Gamma shape of both priors
  double b_gamma = 0.3;        // Gamma rate of both priors
  std::uint64_t iters = 7000;  // steps
  std::uint64_t batch_size = 512;
  double learning_rate = 0.05;
  std::int64_t num_threads = 0;  // team for the chunks; 0: default. Never changes a result.
  double min_team_work = kMinStepTeamWork;  // B*K*V below which a step stays on the calling thread
};

// The variational parameters; D x K by document, K x V by topic, row-major.
struct TbipParams {
  std::vector<double> mu_theta, rho_theta;  // D*K
  std::vector<double> mu_beta, rho_beta;    // K*V
  std::vector<double> mu_eta, rho_eta;      // K*V
  std::vector<double> mu_x, rho_x;          // A
  std::uint64_t num_docs = 0, num_topics = 0, num_words = 0, num_authors = 0;
};

struct TbipFit {
  TbipParams params;
  std::vector<std::uint64_t> doc_author;  // D
  std::vector<double> elbo_trace;         // one estimate per completed step
  std::uint64_t num_topics = 0, num_words = 0, num_authors = 0;
  std::uint64_t iters_run = 0;
};

// The Adam ascent state of one of the fit's parameter arrays.
using TbipAdamSlot = AdamAscentSlot;

// What one chunk of a step's minibatch contributes.
struct TbipChunkGrads {
  std::vector<double> grad_beta;   // K*V
  std::vector<double> grad_eta;    // K*V
  std::vector<double> grad_x;      // A
  std::vector<double> grad_theta;  // K per slot of the chunk
  double log_lik = 0.0;
  std::uint64_t first_slot = 0;
};

// The read-only inputs of a step's chunks.
struct TbipStepView {
  std::span<const std::uint64_t> slot_doc;  // B document indices
  std::span<const std::uint64_t> doc_author;
  const std::vector<std::vector<std::uint32_t>>* docs = nullptr;
  std::span<const double> theta;  // B*K samples, by slot
  std::span<const double> beta;   // K*V samples
  std::span<const double> eta;    // K*V samples
  std::span<const double> x;      // A samples
  std::size_t num_topics = 0, num_words = 0, num_authors = 0, batch = 0, chunk_size = 0;
};

// The working arrays of a chunk: counts, rates and count/rate ratios (V each), multipliers
// (K x V); kept by the caller so that steps reuse them.
struct TbipChunkScratch {
  std::vector<double> counts, rates, ratios, multipliers;
};

// The likelihood gradients of chunk `chunk` (slots chunk*c .. min(B, (chunk+1)*c)) into `out`,
// whose arrays are resized and cleared; `out.first_slot` = chunk * c.
void tbip_chunk_gradients(std::size_t chunk, const TbipStepView& view, TbipChunkGrads& out, TbipChunkScratch& scratch);
TbipChunkGrads tbip_chunk_gradients(std::size_t chunk, const TbipStepView& view);

// Runs `options.iters` steps from the fixed initialisation and returns the parameters and the
// ELBO trace. Inputs are trusted: D >= 1, word ids below num_words, authors below num_authors.
// Polls `progress` and reports (s + 1, iters, {"ll": ELBO}) after every step; a stop request
// propagates as its exception.
TbipFit fit_tbip(const std::vector<std::vector<std::uint32_t>>& docs, const std::vector<std::uint64_t>& doc_author,
                 std::uint64_t num_authors, std::uint64_t num_topics, std::uint64_t num_words,
                 const TbipOptions& options, Progress& progress, ChaCha8& rng);

// The rate multiplier of step s of `iters`: 1 while s < iters / 2, 0.5 while s < 4 iters / 5,
// then 0.25 (integer divisions: a single step runs at a quarter of the rate).
double tbip_rate_multiplier(std::uint64_t s, std::uint64_t iters);

// softplus(z) + 1e-4 with softplus(z) = z above 20, exp(z) below -20, else log1p(exp(z)): the
// scale of every variational factor (and position_se).
double tbip_sigma(double rho);

// Rows of width w of exp(mu) normalised to sum 1 (the row maximum is not subtracted; a row
// whose exponentials all underflow comes out as zeros): topic_word and doc_topic.
Matrix tbip_normalised_rows(std::span<const double> mu, std::size_t rows, std::size_t w);

}  // namespace merova
