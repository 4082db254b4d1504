// Stochastic variational inference of the correlated topic model (CTM with inference "svi"):
// every epoch walks the corpus in a fresh shuffled order, in minibatches; each minibatch runs
// the per-document Laplace E-step against the current globals and then moves the topic-word
// statistics, the prior mean and the second moment of eta a step rho_t = (t + tau)^-kappa
// towards the corpus-wide estimate the minibatch implies. After the last epoch one E-step pass
// over all documents with the final globals gives the eta means, covariances and the bound.
//
// The documents of a minibatch (and of the final pass) run in parallel; their results are
// merged in minibatch order on the calling thread, so the fit is the same for every team size.
// Every epoch reports (epoch, iters, {"ll": epoch bound}) and polls; a stop throws out of the
// call and nothing is returned.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/ctm/fit_result.hpp"

namespace merova {

struct CtmSviOptions {
  std::size_t num_topics = 0;         // K >= 2
  std::size_t num_words = 0;          // V; every word id is below it
  std::uint64_t iters = 500;          // epochs
  std::uint64_t batch_size = 256;     // documents per minibatch; 0 means 1
  double tau = 64.0;                  // finite, >= 0
  double kappa = 0.7;                 // finite, >= 0
  double sigma_shrink = 0.0;          // in [0, 1]
  double convergence_tol = 1e-5;      // relative change of the epoch bound; <= 0 runs every epoch
  bool init_spectral = true;
  bool keep_eta_cov = true;
  bool diagonal = false;
  std::size_t spectral_projection_threshold = 10000;
  int num_threads = 0;                // team size of the per-document loops (0: the default)
};

// The fit of `documents` (D >= 1). `last_bound` is the final pass's bound; `bound_history`
// holds one bound per epoch, each summed over the epoch's E-steps under the globals of their
// minibatch. `sigma_estep` and `topic_word_estep` are the final globals.
CtmFitResult fit_ctm_svi(std::span<const std::vector<std::uint32_t>> documents, const CtmSviOptions& options,
                         ChaCha8& rng, Progress& progress);

}  // namespace merova
