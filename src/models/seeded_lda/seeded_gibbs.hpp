// SeededLDA's collapsed-Gibbs sampler over dense count tables. The prior of topic k over words
// is beta + m(k, w) (the seed pseudo-counts), so B_k = M_k + V x beta is topic k's prior mass.
// Every token draws its topic from
//   p_k = (n(k, w) + (m(k, w) + beta)) x (a(d, k) + n(d, k)) / (n(k) + B_k),  k = 0 .. K-1,
// with one uniform draw and a linear walk over k (whose index OrderedWalk finds faster).
// Counts are stored word-major (one row of K per word) and m(k, w) + beta is read from one row
// per seeded word (all other words share the plain beta row), which gives the same numbers as
// K lookups per token in per-topic tables.
//
// Sweeps run serially on the fit's generator, or with num_threads >= 2 as block-parallel AD-LDA
// sweeps on the dense block runner (models/gibbs/dense_blocks.hpp): one draw of the fit's generator
// per sweep, private copies of the word rows and totals per block, merged cellwise and clamped
// at 0, totals recomputed from the merged rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/gibbs/topic_model.hpp"
#include "models/seeded_lda/seeded_fit.hpp"
#include "models/seeded_lda/seed_prior.hpp"

namespace merova {

// What the sampler leaves: the seed tables sorted by id without repeats, the final counts and
// the snapshots.
struct SeededFit {
  SeedTables seeds;                       // rows ascending, one entry per id
  std::vector<std::uint32_t> word_topic;  // V x K: n(k, w) at [w x K + k]
  std::vector<std::uint32_t> topic_totals;  // K
  std::vector<std::uint32_t> doc_topic;   // D x K
  std::vector<ThetaDraw> theta_draws;     // oldest first
  std::optional<Matrix> doc_alpha;
  std::uint64_t num_topics = 0;
  std::uint64_t num_words = 0;
  double alpha = 0.5;
  double beta = 0.1;
  std::vector<TracePoint> trace;
  bool converged = false;
};

// Runs the sampler on `docs` (word ids below num_words) with the K = settings.num_topics() rows
// of `seeds` (ids below V, masses aligned), the settings' alpha and beta, and the options'
// doc_alpha (D x K, in place of alpha): a random start from `generator` (advanced in place)
// under the "frequency" seed prior, else every seed word's tokens at their seeds; then sweeps
// 1 .. iters on options.num_threads (fewer than 2: serial) with a snapshot every theta interval
// and, every check_every sweeps, a trace point (log-likelihood; a report when options.report;
// the early-stop test once two points exist). progress.poll() runs before every sweep; a stop
// it or a report throws propagates.
SeededFit fit_seeded(std::span<const DocIds> docs, std::uint64_t num_words, SeedTables seeds,
                     const SeededSettings& settings, SeededFitOptions options, MultiplicativePcg128& generator,
                     Progress& progress);

// One sweep as a fit runs it on one thread, from the caller's topics `z` (one row per document
// of `docs`), resampled in place: the counts are those of z, the prior that of `seeds` (rows as
// fit_seeded takes them), beta and alpha or `doc_alpha` (D x K). For chains that start from a
// state of their own (a fit starts from its own).
void sweep_seeded_serial(std::span<const DocIds> docs, std::uint64_t num_words, SeedTables seeds, double alpha,
                         double beta, std::optional<Matrix> doc_alpha, std::vector<DocIds>& z,
                         MultiplicativePcg128& rng);

// The log of the collapsed joint probability of words and assignments under the seeded prior,
// from the counts of `fit` (log-gamma by ln_gamma_stirling2).
double seeded_log_likelihood(const SeededFit& fit);

// K x V: (m(k, w) + beta + n(k, w)) / (B_k + n(k)); rows sum to 1.
Matrix seeded_topic_word(const SeededFit& fit);
// D x K: (n(d, k) + a(d, k)) / (n_d + A_d), A_d = K x alpha or the sum of the document's prior
// row; an empty document gets its normalised prior.
Matrix seeded_doc_topic(const SeededFit& fit);

}  // namespace merova
