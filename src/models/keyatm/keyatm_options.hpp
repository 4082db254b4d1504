// What KeyATM.fit hands to the keyword-assisted topic model's cores: the token weighting mode
// and the bundle of one run's inputs. The fit entry fills a KeyAtmFitOptions and moves it into
// fit_key_atm (base, covariate and CVB0 runs) or fit_key_atm_dynamic (time-segmented runs);
// the corpus comes back inside the result (KeyAtmFit), never copied.
//
//   KeyAtmFitOptions o;
//   o.corpus = std::move(corpus);
//   o.keyword_ids = resolved;                 // K lists, keyword topics first
//   o.vocab_size = o.corpus.num_words();
//   o.num_topics = K;
//   o.rng = seed_rng_from_u64<MultiplicativePcg128>(seed);
//   KeyAtmFit fit = fit_key_atm(std::move(o), progress);
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/array.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/pcg.hpp"

namespace merova {

// How much one token of word w counts in every count table of the sampler.
enum class KeyAtmWeighting : std::uint8_t {
  Unweighted = 0,         // 1 for every word
  InformationTheory = 1,  // -log2 of the word's relative frequency in the training documents
  InverseFrequency = 2,   // total token count / the word's count
};

// One run's inputs. Which fields a core reads:
//   base loop      corpus, keyword_ids, vocab_size, num_topics, alpha, beta, beta_keyword,
//                  gamma1, gamma2, estimate_alpha, weighting, iters, progress_interval,
//                  convergence_tol, theta_draw_limit, theta_draw_interval, num_threads,
//                  turbo_alpha_stride, rng
//   covariate loop (selected by `covariates`) the same without alpha, estimate_alpha and
//                  turbo_alpha_stride, plus covariates, prior_offset, optimize_interval,
//                  burn_in, prior_variance, lbfgs_iters
//   CVB0 path      (selected by use_cvb0 without covariates) corpus, keyword_ids, vocab_size,
//                  num_topics, alpha, the four priors, weighting, iters, rng
//   dynamic core   the base loop's fields without corpus documents, alpha, estimate_alpha and
//                  turbo_alpha_stride (its documents come with its time inputs)
// The progress reporter is not part of the bundle: every core takes a Progress& beside it,
// polls it once per sweep (or CVB0 pass) and reports to it at trace points.
struct KeyAtmFitOptions {
  Corpus corpus;                                     // training documents; handed back with the result
  std::vector<std::vector<std::uint64_t>> keyword_ids;  // K lists: keyword topics first, then empty lists
  std::optional<Matrix> covariates;                  // D x P design rows, column 0 the intercept (1.0)
  std::optional<Matrix> prior_offset;                // D x K, inside the exponent of the covariate prior
  std::uint64_t vocab_size = 0;                      // V
  std::uint64_t num_topics = 0;                      // K
  double alpha = 1.0;           // symmetric document-topic prior (the start when not estimated)
  double beta = 0.01;           // prior of the topics' distributions over the vocabulary
  double beta_keyword = 0.01;   // prior of the topics' distributions over their keywords
  double gamma1 = 1.0;          // Beta prior of the keyword switch: weighs switch 1 (keyword draws)
  double gamma2 = 1.0;          //   ... and switch 0 (draws from the whole vocabulary)
  bool estimate_alpha = true;   // base loop: learn an asymmetric alpha by slice sampling
  bool use_cvb0 = false;        // run the CVB0 path instead of the Gibbs base loop
  KeyAtmWeighting weighting = KeyAtmWeighting::InformationTheory;
  std::uint64_t iters = 1500;            // sweeps (passes of the CVB0 path)
  std::uint64_t optimize_interval = 50;  // covariate loop: sweeps between re-estimations ...
  std::uint64_t burn_in = 200;           //   ... after this many sweeps
  double prior_variance = 1.0;           // variance of the Gaussian prior of the coefficients
  std::uint64_t lbfgs_iters = 20;        // minimiser iterations per re-estimation
  std::uint64_t progress_interval = 1;   // sweeps between trace points; 0 records none
  double convergence_tol = 0.0;          // early stop on the relative change of the last two points; 0 never
  std::uint64_t theta_draw_limit = 0;    // theta draws retained; 0 keeps none
  std::uint64_t theta_draw_interval = 0; // sweeps between theta draws; 0 takes none
  std::uint64_t num_threads = 1;         // document blocks of a sweep; below 2 serial
  std::uint64_t turbo_alpha_stride = 1;  // document stride of the alpha slice sampler; 1 is exact
  MultiplicativePcg128 rng{1};           // the run's one generator, freshly seeded from the seed
};

}  // namespace merova
