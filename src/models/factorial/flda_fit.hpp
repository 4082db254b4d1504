// The factorial topic model: every token is drawn from a tuple of latent factors (one component
// per factor), fitted by Monte Carlo EM. Each iteration is one collapsed Gibbs sweep (whole
// tuples, or factor by factor), one gradient step on the log-linear weights that build the two
// Dirichlet parameter matrices, and the recomputation of those matrices; the final sweeps are
// averaged into the published estimates. Single-threaded; all draws come from one ChaCha8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/random/chacha.hpp"

namespace merova {

struct FldaConfig {
  std::vector<std::uint64_t> factor_sizes;
  std::uint64_t iters = 2000;
  std::uint64_t samples = 100;
  double sigma_alpha = 1.0, sigma_alpha_bias = 1.0, sigma_omega = 0.5, sigma_omega_bias = 10.0;
  double delta0 = 0.1, delta1 = 0.1;
  double alpha_bias_init = -5.0, omega_bias_init = -5.0;
  double step_alpha_doc = 1e-2, step_alpha_corpus = 1e-4, step_alpha_bias = 1e-4;
  double step_omega = 1e-3, step_omega_bias = 1e-5, step_beta = 1e-3;
  std::uint64_t block_freq = 1;
  std::uint64_t weight_burnin = 100;
  std::uint64_t eval_every = 0;
  bool word_priors = true, sparsity = true, symmetric_word_prior = false;
};

// Prior means of the word weights: V values, and per factor Z_k rows of V. Either may be empty.
struct OmegaPriors {
  std::vector<double> background;
  std::vector<std::vector<std::vector<double>>> components;
};

// Per document, one optional label per factor; an empty table (or row) observes nothing.
using ObservedFactors = std::vector<std::vector<std::optional<std::uint64_t>>>;

struct FldaFit {
  std::vector<std::uint64_t> factor_sizes;
  std::vector<std::vector<std::uint64_t>> tuples;  // T rows of K components
  Matrix topic_word;                               // T x V
  Matrix doc_topic;                                // D x T
  std::vector<double> omega_word;                  // V
  std::vector<std::vector<std::vector<double>>> omega_components;  // K x Z_k x V
  std::vector<double> tuple_activity;              // T
  std::vector<std::pair<std::uint64_t, double>> fit_history;
  std::uint64_t num_tuples = 0;
  double omega_background = 0.0;
  bool converged = false;  // the fit has no stopping test
};

// The tuple index layout: the last factor varies fastest.
struct TupleLayout {
  std::vector<std::uint64_t> sizes;    // Z_k
  std::vector<std::uint64_t> strides;  // place value of factor k
  std::vector<std::uint64_t> offsets;  // first flat component row of factor k
  std::uint64_t num_tuples = 1;        // T
  std::uint64_t num_components = 0;    // sum of Z_k
  std::vector<std::uint64_t> table;    // T x K components, row-major
  std::uint64_t component(std::uint64_t x, std::size_t k) const { return table[x * sizes.size() + k]; }
};
TupleLayout make_tuple_layout(const std::vector<std::uint64_t>& factor_sizes);

// The product of factor_sizes (ValueError "factor_sizes product overflows usize; use
// fewer/smaller factors" past 2^64), and the fit's arrays checked against the address space
// (T x V, D x T, components x V, components x D): ValueError "factor_sizes is too large to
// allocate".
std::uint64_t factor_sizes_product(const std::vector<std::uint64_t>& factor_sizes);
void check_flda_sizes(const std::vector<std::uint64_t>& factor_sizes, std::size_t num_words, std::size_t num_docs);

// One categorical draw over non-negative weights with their precomputed total: a total that is
// not positive and finite consumes no draw and gives the first positive weight (or 0);
// otherwise the first index whose running sum of positive weights exceeds u * total, the last
// positive one when rounding leaves none.
std::size_t flda_draw(std::span<const double> weights, double total, ChaCha8& rng);

// The sampler and weight state of one fit; exposed for the tests of single steps.
struct FldaWork {
  FldaConfig config;
  TupleLayout layout;
  std::size_t num_words = 0, num_docs = 0;
  const Corpus* corpus = nullptr;
  std::vector<std::vector<std::optional<std::uint64_t>>> observed;  // D rows (possibly empty)

  // weights
  double alpha_bias = 0.0, omega_background = 0.0;
  std::vector<double> alpha_corpus;      // components
  std::vector<double> alpha_doc;         // components x D
  std::vector<double> beta;              // T
  std::vector<double> omega_word;        // V
  std::vector<double> omega_components;  // components x V
  std::vector<double> mean_word;         // V
  std::vector<double> mean_components;   // components x V

  // Dirichlet parameters and their row sums
  Matrix tuple_word_prior, doc_tuple_prior;
  std::vector<double> tuple_prior_sum, doc_prior_sum;

  // counts and assignments
  std::vector<std::uint32_t> doc_tuple_counts, tuple_word_counts, tuple_counts, doc_lengths;
  std::vector<std::vector<std::uint64_t>> assignments;

  bool compatible(std::size_t d, std::uint64_t x) const;
  double conditional(std::size_t d, std::uint64_t x, std::uint32_t w) const;
};

// Builds the layout, checks `observed` (InternalError on a row count, row length or label out
// of range), sets the weights to their start values and computes both parameter matrices.
FldaWork flda_setup(const Corpus& corpus, const FldaConfig& config, const OmegaPriors& priors,
                    const ObservedFactors& observed);
void compute_tuple_word_prior(FldaWork& s);
void compute_doc_tuple_prior(FldaWork& s);
void flda_initial_assignment(FldaWork& s, ChaCha8& rng);
void flda_block_sweep(FldaWork& s, ChaCha8& rng);
void flda_factor_sweep(FldaWork& s, ChaCha8& rng);
void flda_word_weight_step(FldaWork& s);
void flda_doc_weight_step(FldaWork& s, std::uint64_t it);
double flda_log_likelihood(const FldaWork& s);

// The whole fit. Polls for interrupts and reports (it, iters, no metrics) every iteration.
FldaFit fit_factorial_lda(const Corpus& corpus, const FldaConfig& config, const OmegaPriors& priors,
                          const ObservedFactors& observed, ChaCha8& rng, Progress& progress);

}  // namespace merova
