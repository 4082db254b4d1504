// PA: pachinko allocation with one layer of S super-topics over K shared sub-topics, fitted by
// collapsed Gibbs sampling. Every token carries a (super-topic, sub-topic) pair, drawn jointly
// over all S x K pairs in one draw. Sweeps run serially with the fit's generator or over
// contiguous document blocks on the dense block runner (models/gibbs/dense_blocks.hpp: one master
// draw per sweep, private copies of the sub-topic/word counts merged cellwise and clamped at 0).
// Each super-topic's Dirichlet parameters over the sub-topics (alpha_sub) start block-diagonal
// and are re-estimated every tenth sweep after the first quarter of the run, each keeping the
// direction of its pooled counts with a maximum-likelihood concentration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/modelfile/saved_array.hpp"
#include "core/numeric/dirichlet.hpp"
#include "core/random/pcg.hpp"
#include "models/gibbs/dense_blocks.hpp"
#include "models/gibbs/schedule.hpp"

namespace merova {

// The constructor's settings.
struct PaSettings {
  std::uint64_t num_super = 2;  // S, at least 1
  std::uint64_t num_topics = 4;  // K = num_sub, the sub-topics; at least 2
  double alpha = 0.1;           // the documents' super-topic prior; also the base of alpha_sub
  double beta = 0.01;           // sub-topic/word prior
  std::uint64_t seed = 13;
  std::uint64_t num_threads = 1;  // at least 1
  bool operator==(const PaSettings&) const = default;
};

struct PaFitOptions {
  std::uint64_t iters = 1000;
  bool keep_theta_draws = true;
  std::uint64_t num_theta_draws = 25;
  double convergence_tol = 0.0;    // > 0: stop when consecutive trace points differ relatively by less
  std::uint64_t check_every = 10;  // a trace point every this many sweeps (0: none)
  std::uint64_t num_threads = 1;   // document blocks per sweep; below 2 the serial sweep
};

// The working state of a fit (never saved). Counts are 32-bit. The sub-topic/word counts are
// word-major (a token's draw reads one contiguous row of K); the document rows are owned by
// the block that sweeps the document and written in place.
struct PaSampler {
  std::size_t num_super = 0;  // S
  std::size_t num_sub = 0;    // K
  std::size_t num_words = 0;  // V
  double alpha = 0.1, beta = 0.01;
  std::vector<double> alpha_sub;                  // [s * K + k]
  std::vector<std::uint32_t> word_sub;            // n_kw at [w * K + k]
  std::vector<std::uint32_t> sub_totals;          // n_k, K entries
  std::vector<std::uint32_t> doc_super;           // n_ds at [d * S + s]
  std::vector<std::uint32_t> doc_super_sub;       // n_dsk at [(d * S + s) * K + k]
  std::vector<std::vector<std::uint32_t>> token_super;  // z_super of each token
  std::vector<std::vector<std::uint32_t>> token_sub;    // z_sub of each token

  // The two shared tables in the order of pa_table_specs.
  std::vector<std::span<std::uint32_t>> tables();
};

// The start of alpha_sub: 5 alpha where floor(k S / K) = s, else alpha (S x K, row-major).
std::vector<double> pa_initial_alpha_sub(std::size_t num_super, std::size_t num_sub, double alpha);

// Whether alpha_sub is re-estimated after sweep t (t counts completed sweeps) of a run of
// `iters`: every kPaReestimateEvery-th sweep after the first floor(iters / 4). The first
// quarter lets the block-diagonal start shape the super-topics (estimated from the random start,
// the prior would read near-uniform sub-topic counts and give every super-topic the same broad
// mixture); afterwards the prior follows the counts, with ten sweeps for the sampler to settle
// between two estimates. A run of 13 sweeps or fewer never re-estimates.
inline constexpr std::uint64_t kPaReestimateEvery = 10;
bool pa_reestimates_after(std::uint64_t t, std::uint64_t iters);

// Random start with the master generator: for each document in order one super-topic
// floor(U S) mod S (empty documents too), then each of its tokens a sub-topic floor(U K) mod K;
// the pair goes into the counts. Sizes are checked: ValueError naming num_super for the
// document/pair table, num_sub for the word table. Polls `progress` (when given) on a large
// corpus.
PaSampler pa_init(const Corpus& corpus, const PaSettings& settings, MultiplicativePcg128& rng,
                  Progress* progress = nullptr);

// The dense tables of a sweep: sub-topic/word (V x K, rows by word) and its column sums.
std::vector<DenseTableSpec> pa_table_specs(std::size_t num_words, std::size_t num_sub);

// Per-worker scratch: the S x K pair weights, the K word factors of a token and the S row sums
// of alpha_sub.
struct PaScratch {
  std::vector<double> weights;
  std::vector<double> word_factor;
  std::vector<double> alpha_sums;
};

using PaBatch = DenseBatch<std::uint32_t, PaScratch>;

// Redraws the pair of every token of the non-empty documents in `items`, in order, against the
// tables of `view` (the live counts in a serial sweep, a block's copies in a parallel one), one
// uniform from `rng` per token; writes the documents' rows in place.
void sample_pa_documents(PaSampler& s, std::span<const std::vector<std::uint32_t>> docs,
                         DenseBlockView<std::uint32_t, PaScratch>& view, MultiplicativePcg128& rng, IndexRange items);

// One sweep of all documents: serial with `rng` when the batch has fewer than 2 threads, else
// block-parallel (one draw of `rng` seeds the blocks).
void pa_sweep(PaSampler& s, std::span<const std::vector<std::uint32_t>> docs, PaBatch& batch,
              MultiplicativePcg128& rng);

// S x K: for each super-topic, (n_sk + alpha_sub[s][k]) / (n_s + sum_k alpha_sub[s][k]), with
// n_sk the pair counts summed over the documents of `doc_super_sub` (D x S x K).
Matrix super_sub_from_counts(std::span<const std::uint32_t> doc_super_sub, std::span<const double> alpha_sub,
                             std::size_t num_super, std::size_t num_sub);

// The re-estimation of alpha_sub from the current counts. Each super-topic's prior keeps the
// direction of its pooled counts, M[s] = row s of super_sub_from_counts over its sum r_s, and
// gets the concentration c_s that maximises the Dirichlet-multinomial likelihood of its
// documents' sub-topic counts (each document d a draw of n_ds tokens from Dir(c_s M[s]),
// documents with n_ds = 0 left out): alpha_sub[s][k] = max(0.001, M[s][k] c_s / r_s). A
// super-topic no document uses keeps its prior. A fixed concentration would let the documents
// of a super-topic vary no more, or no less, than that number says, whatever the data.
// c_s comes from the fixed point (pa_concentration) started at the current sum of the row.
void pa_reestimate_alpha_sub(PaSampler& s);

// The maximum-likelihood concentration c of a Dirichlet-multinomial with the given mean (K
// entries summing to 1), from the histogram of the documents' token counts (`lengths`) and, per
// component, of their counts (`cells`):
//   c <- c sum_k mean_k sum_d (psi(n_dk + c mean_k) - psi(c mean_k)) / sum_d (psi(n_d + c) - psi(c)),
// iterated from `start` (at most 100 passes, until it moves by no more than 1e-6 relatively),
// kept within [1e-3, 1e6]; a pass with a non-positive sum keeps the value it has.
double pa_concentration(const SparseHistogram& lengths, const std::vector<SparseHistogram>& cells,
                        std::span<const double> mean, double start);


// The collapsed log-likelihood of the sub-topic assignments under a symmetric alpha over K
// sub-topics: document terms first, document by document, then sub-topic terms.
double pa_log_likelihood(const PaSampler& s, std::span<const std::vector<std::uint32_t>> docs);

// Estimates: (n_kw + beta) / (n_k + V beta) (K x V); the document/sub-topic marginal and the
// document/super-topic proportions, (n + alpha) over the row's sum (D x K, D x S).
Matrix pa_topic_word(const PaSampler& s);
Matrix pa_doc_topic(const PaSampler& s);
Matrix pa_doc_super(const PaSampler& s);
// The document/sub-topic proportions as one retained draw of 32-bit floats.
ThetaDraw pa_theta_draw(const PaSampler& s);

// What a fit leaves.
struct PaFit {
  Matrix topic_word;  // K x V
  Matrix doc_topic;   // D x K
  Matrix super_sub;   // S x K
  std::optional<Matrix> doc_super;  // D x S (absent only in a model file older than the field)
  Matrix alpha_sub;   // S x K, as the run left it (not kept by the model)
  Corpus corpus;
  std::vector<std::string> topic_names;
  std::vector<std::pair<std::uint64_t, double>> fit_history;  // (sweep, log-likelihood)
  bool converged = false;
  std::optional<Array3F32> theta_draws;  // (draws, D, K); never saved
  bool operator==(const PaFit&) const = default;
};

// Fits on `corpus` (at least one document): the random start, then `iters` polled sweeps, each
// followed by the alpha_sub re-estimation when pa_reestimates_after says so, a theta draw every
// max(1, iters / (2 num_theta_draws)) sweeps when draws are kept (the latest num_theta_draws
// remain), a trace point every `check_every` sweeps with the tolerance test and
// progress.report(t, iters, {}). A run that meets the tolerance reports (t, t, {}) and ends.
// ValueErrors before any work: no documents, 2^32 tokens or more, tables too large to
// allocate. A throw from `progress` stops the fit, which then returns nothing.
PaFit fit_pa(Corpus corpus, const PaSettings& settings, const PaFitOptions& options, Progress& progress);

}  // namespace merova
