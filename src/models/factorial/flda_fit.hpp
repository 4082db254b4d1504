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
#include "models/factorial/flda_state.hpp"

namespace merova {

// What FactorialLDA.fit passes besides the settings: the sweeps, the last `samples` of them
// averaged into the estimates, and a trace point every eval_every sweeps (0: only the point after
// the last sweep).
struct FldaFitOptions {
  std::uint64_t iters = 2000;
  std::uint64_t samples = 100;
  std::uint64_t eval_every = 0;
};

// Prior means of the word weights: V values, and per factor Z_k rows of V. Either may be empty.
struct OmegaPriors {
  std::vector<double> background;
  std::vector<std::vector<std::vector<double>>> components;
};

// Per document, one optional label per factor; an empty table (or row) observes nothing.
using ObservedFactors = std::vector<std::vector<std::optional<std::uint64_t>>>;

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

// The checks of a fit's input before anything else of it is read, in order, each a ValueError:
// "iters must be >= 1", "samples must be >= 1", "samples must be <= iters (samples are collected
// from the final sweeps)", then check_flda_sizes of the settings' factors against the corpus.
void check_flda_fit_input(const FldaSettings& settings, const FldaFitOptions& options, const Corpus& corpus);

// One categorical draw over non-negative weights with their precomputed total: a total that is
// not positive and finite consumes no draw and gives the first positive weight (or 0);
// otherwise the first index whose running sum of positive weights exceeds u * total, the last
// positive one when rounding leaves none.
std::size_t flda_draw(std::span<const double> weights, double total, ChaCha8& rng);

// The sampler and weight state of one fit; exposed for the tests of single steps.
struct FldaWork {
  FldaSettings settings;
  // The step sizes the settings may leave out, resolved: step_alpha_doc / 100 for
  // step_alpha_corpus and step_alpha_bias, step_omega / 100 for step_omega_bias.
  double step_alpha_corpus = 0.0, step_alpha_bias = 0.0, step_omega_bias = 0.0;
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
// of range), sets the weights to their start values and computes both parameter matrices. The
// sizes are the caller's to check (check_flda_fit_input).
FldaWork flda_setup(const Corpus& corpus, const FldaSettings& settings, const OmegaPriors& priors,
                    const ObservedFactors& observed);
void compute_tuple_word_prior(FldaWork& s);
void compute_doc_tuple_prior(FldaWork& s);
void flda_initial_assignment(FldaWork& s, ChaCha8& rng);
void flda_block_sweep(FldaWork& s, ChaCha8& rng);
void flda_factor_sweep(FldaWork& s, ChaCha8& rng);
void flda_word_weight_step(FldaWork& s);
void flda_doc_weight_step(FldaWork& s, std::uint64_t it);
double flda_log_likelihood(const FldaWork& s);

// The whole fit of an input check_flda_fit_input has passed, its draws from a ChaCha8 seeded
// from settings.seed. Polls for interrupts and reports (it, iters, no metrics) every iteration.
FldaFit fit_factorial_lda(const Corpus& corpus, const FldaSettings& settings, const FldaFitOptions& options,
                          const OmegaPriors& priors, const ObservedFactors& observed, Progress& progress);

}  // namespace merova
