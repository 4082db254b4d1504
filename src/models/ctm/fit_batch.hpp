// Batch variational EM of the logistic-normal topic model: every STM fit and every CTM fit with
// inference "batch". Each iteration runs the per-document Laplace E-step over the corpus in
// chunks (in parallel), merges the records in document order, reports {"ll": bound}, tests
// the relative change of the bound, then the M-steps: gamma (prevalence design) or mu, Sigma
// (with off-diagonal shrinkage), and the topic-word rows or the content deviations.
//
// The engine runs on the calling thread; `num_threads` only sizes the teams of its parallel
// loops, and every sum over documents runs in document order on one thread, so results are
// bit-identical for every team size. A stop (the reporter's or Ctrl-C through
// Progress::poll) throws out of the call and nothing is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "models/ctm/content_deviation.hpp"
#include "models/ctm/fit_result.hpp"

namespace merova {

enum class GammaPriorKind { Pooled, L1 };

// The prevalence regression: the variational-Bayes ridge, or the elastic net with mix gamma_enet.
struct GammaPrior {
  GammaPriorKind kind = GammaPriorKind::Pooled;
  double gamma_enet = 1.0;
};

struct ContentGroups {
  std::vector<std::uint64_t> group_of_doc;  // one entry per document, each < num_groups
  std::uint64_t num_groups = 0;
};

struct CtmBatchOptions {
  std::size_t num_topics = 0;  // K >= 2
  std::size_t num_words = 0;   // V; every word id is below it
  std::uint64_t iters = 500;
  double em_tol = 1e-5;        // relative-bound tolerance; <= 0 disables early stopping
  double sigma_shrink = 0.0;   // in [0, 1]
  std::optional<Matrix> prevalence;       // D x P design, intercept column first
  std::optional<ContentGroups> content;
  ContentTimeRw content_time;             // checked and used only when enabled
  double content_prior_var = 1.0;
  double content_l1 = 0.0;                // 0: Gaussian deviation prior
  bool init_spectral = true;
  std::optional<Matrix> beta_init;        // K x V, used as given
  GammaPrior gamma_prior;
  bool keep_eta_cov = true;
  bool diagonal = false;
  std::size_t spectral_projection_threshold = 10000;
  int num_threads = 0;                    // team size of the parallel loops (0: the default)
};

// K rows of V values in [1, 2) from `rng`, each divided by its sum.
Matrix init_topic_word_random(std::size_t num_words, std::size_t num_topics, ChaCha8& rng);

// The starting topic-word rows and their route: `beta_init` ("provided"), else the spectral
// initialiser ("spectral", or "random-fallback" when it yields nothing), else random ("random").
// The spectral initialiser polls `progress`.
std::pair<Matrix, std::string> initial_topic_word(std::span<const std::vector<std::uint32_t>> docs,
                                                  std::size_t num_topics, std::size_t num_words, bool init_spectral,
                                                  const std::optional<Matrix>& beta_init,
                                                  std::size_t spectral_projection_threshold, ChaCha8& rng,
                                                  Progress& progress);

// Every document as a SparseDoc (in parallel); a word id not below num_words is an InternalError.
std::vector<SparseDoc> sparse_docs_of(std::span<const std::vector<std::uint32_t>> documents, std::size_t num_words,
                                      int num_threads);

// Rows per E-step chunk: about 2^27 bytes of (K-1)^2 covariances, at least 256 (or D).
std::size_t ctm_estep_chunk_size(std::size_t num_topics, std::size_t num_docs);

// Reports (k, iters, {"ll": bound}) after every E-step and, on convergence, once more as
// (k, k, {"ll": bound}); polls for interrupts before every chunk of the E-step.
CtmFitResult fit_ctm_batch(std::span<const std::vector<std::uint32_t>> documents, const CtmBatchOptions& options,
                           ChaCha8& rng, Progress& progress);

}  // namespace merova
