// SeededLDA's settings and fit: the seeded topics and their patterns, the size checks, the
// per-document prior, the three inference cores (the collapsed-Gibbs sampler of
// seeded_gibbs.hpp, WarpLDA and CVB0 on the LDA engines with a SeedPrior attached) and the
// fitted result they leave.
//
//   SeededFitInput input = seeded_fit_input(std::move(corpus), settings);
//   SeededResult r = fit_seeded_lda(std::move(input), settings, options, progress);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/modelfile/validate.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/samplers.hpp"
#include "models/gibbs/schedule.hpp"
#include "models/seeded_lda/seed_prior.hpp"

namespace merova {

// The constructor's settings, fixed for the object's life. The strings are kept as passed.
struct SeededSettings {
  std::vector<std::string> seed_names;                  // S seeded topics, in order
  std::vector<std::vector<std::string>> seed_words;     // their words or patterns
  std::string seed_prior = "frequency";
  std::string seed_match = "fixed";
  std::uint64_t residual = 0;                           // R unseeded topics after the seeded ones
  double alpha = 0.5;
  double beta = 0.1;
  double weight = 0.01;
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;                        // >= 1
  bool case_insensitive = false;
  GibbsSampler sampler = GibbsSampler::Sparse;          // Sparse, Warp or Cvb0

  std::uint64_t num_topics() const { return seed_names.size() + residual; }  // K = S + R (checked)
  bool operator==(const SeededSettings&) const = default;
};

// The settings' checks in the constructor's order after the seed dictionary, on its keywords
// (the sampler by name) and on the settings a file held: alpha and beta, seed_match, weight,
// seed_prior, the topic count (S + R at least 2, and no wrap-around: a residual that S + R
// cannot hold is "residual is too large to allocate"), the sampler name ("sparse"; "warp" or
// "warplda"; "cvb0" or "cvb"); then num_threads 0 is stored as 1. A file's settings, in its own
// wording and order: alpha, beta, weight, seed_prior, seed_match, the sampler (none known: both
// flags set), one word list per seed name, S >= 1, then the topic count.
SeededSettings checked_seeded_settings(SeededSettings s, std::string_view sampler,
                                       SettingsFrom from = SettingsFrom::Keywords);

SeedSpec seed_spec(const SeededSettings& s);

// Refuses, before anything is allocated, a K the count tables of this corpus could not hold:
// K above 2^32 - 1 or a V x K, D x K (or, for CVB0, tokens x K) table past what can be
// allocated; ValueError "residual is too large to allocate".
void check_seeded_sizes(const SeededSettings& s, const Corpus& corpus);

// The optional per-document prior: D rows of K entries, every entry finite and > 0, checked
// in that order with the fit's messages; then the sampler's support for it (warp and cvb0:
// ValueError "sampler="warp" does not support doc_topic_prior yet; use sampler="sparse"").
Matrix checked_doc_topic_prior(MatrixRead read, std::size_t num_docs, std::size_t num_topics,
                               Progress* progress = nullptr);
void check_doc_prior_supported(GibbsSampler s);

// The arguments of one fit call, checked; the defaults are the keyword table's.
struct SeededFitOptions {
  std::uint64_t iters = 2000;
  std::optional<Matrix> doc_alpha;  // sparse only
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;
  std::uint64_t check_every = 10;
  std::uint64_t num_threads = 1;    // resolved, >= 1
  bool report = false;              // a progress reporter is present (sparse only)
};

// What a fit leaves.
struct SeededResult {
  std::vector<std::string> topic_names;  // the seed names, then "residual_1" ...
  std::vector<std::pair<std::uint64_t, double>> fit_history;  // sparse only
  std::optional<Corpus> corpus;
  std::optional<Matrix> topic_word;      // K x V
  std::optional<Matrix> doc_topic;       // D x K
  std::optional<Array3F32> theta_draws;  // (draws, D, K)
  bool converged = false;
  bool operator==(const SeededResult&) const = default;
};

// ---- the WarpLDA and CVB0 cores --------------------------------------------------------------

// Both cores fit `corpus` with the K = settings.num_topics() rows of `seeds`, the settings' alpha
// and beta, from a copy of the fit's generator, for exactly options.iters sweeps, and give the
// final state's estimates. progress.poll() runs before every sweep.

struct SeededWarpResult {
  Matrix topic_word;  // K x V
  Matrix doc_topic;   // D x K
  std::vector<ThetaDraw> theta_draws;
};

// A WarpSampler with the tables' SeedPrior and a snapshot every theta interval of the options.
// No trace, no early stop.
SeededWarpResult fit_seeded_warp(const Corpus& corpus, const SeedTables& seeds, MultiplicativePcg128 generator,
                                 const SeededSettings& settings, const SeededFitOptions& options, Progress& progress);

struct SeededCvb0Result {
  Matrix topic_word;  // K x V
  Matrix doc_topic;   // D x K
};

// A Cvb0State with the tables' SeedPrior.
SeededCvb0Result fit_seeded_cvb0(const Corpus& corpus, const SeedTables& seeds, MultiplicativePcg128 generator,
                                 const SeededSettings& settings, const SeededFitOptions& options, Progress& progress);

// ---- the whole fit ---------------------------------------------------------------------------

// The training input of a fit: the corpus and its K seed rows, made by seeded_fit_input only.
class SeededFitInput {
 public:
  const Corpus& corpus() const { return corpus_; }
  const SeedTables& seeds() const { return seeds_; }

 private:
  friend SeededFitInput seeded_fit_input(Corpus corpus, const SeededSettings& settings);
  friend SeededResult fit_seeded_lda(SeededFitInput input, const SeededSettings& settings, SeededFitOptions options,
                                     Progress& progress);
  SeededFitInput(Corpus corpus, SeedTables seeds) : corpus_(std::move(corpus)), seeds_(std::move(seeds)) {}
  Corpus corpus_;
  SeedTables seeds_;
};

// Checks the corpus against the settings' K (check_seeded_sizes), before anything K-wide is
// allocated, then resolves the settings' seed words against its vocabulary.
SeededFitInput seeded_fit_input(Corpus corpus, const SeededSettings& settings);

// Fits the input (at least one document): the generator seeded from the settings' seed, the
// settings' core, the estimates and topic names. A per-document prior in the options is refused
// by every core but the sparse one (check_doc_prior_supported). The sparse core starts at the
// seeds under "uniform" and at random under "frequency".
SeededResult fit_seeded_lda(SeededFitInput input, const SeededSettings& settings, SeededFitOptions options,
                            Progress& progress);

}  // namespace merova
