// The training core of DETM, the dynamic embedded topic model: topic embeddings alpha[t][k]
// (in the caller's word-embedding space) and a per-slice topic prior eta_t drift over the T
// time slices as Gaussian random walks; beta[t][k] = softmax_v(rho_v . alpha[t][k]). A
// document encoder (its normalised bag and its slice's eta) amortises the documents'
// logistic-normal proportions, and an LSTM over the slices' mean bags amortises eta. All
// are trained together by shuffled minibatch Adam (one AdamSlot per tensor) on the negative
// bound of gradients.hpp.
//
// Draw order, from the one generator: the initialisation (alpha mean and log-variance normals
// interleaved element by element, then the eta network, then the encoder), then per epoch the
// shuffle, and per minibatch the alpha noise, the eta noise and K normals per document. Every
// draw is made on the calling thread; the products run in fixed tiles on the team, so a fit
// depends only on its seed and inputs. A stop (the reporter's, or Ctrl-C through
// Progress::poll, polled before every minibatch) throws out and returns nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/detm/gradients.hpp"

namespace merova {

struct DetmOptions {
  std::size_t num_topics = 0;  // K >= 2
  std::size_t num_times = 0;   // T >= 1; every time index is below it
  double delta = 0.005;        // variance of both random walks, > 0
  std::size_t hidden_size = 800;
  std::size_t eta_hidden_size = 200;  // >= 1
  std::size_t eta_nlayers = 3;        // >= 1
  std::uint64_t iters = 100;          // epochs
  std::uint64_t batch_size = 1000;    // 0 behaves as 1
  double lr = 0.005;
  double wdecay = 1.2e-6;
  double convergence_tol = 0.0;  // relative change of the bound; <= 0 disables the stop
  std::optional<double> grad_clip;  // global gradient-norm bound; absent or <= 0: none
  // Team of the products. 0: the process default when a minibatch holds enough work to share
  // out, else the calling thread (the bits are the same either way).
  int num_threads = 0;
};

// T slices, K topics, V words, L embedding columns, D documents.
struct DetmFit {
  Array3 beta_over_time;            // T x K x V, from alpha_mean at the end
  Matrix doc_topic;                 // D x K, softmax of each document's logit mean
  Array3 alpha;                     // T x K x L, alpha_mean at the end
  Matrix eta;                       // T x K, the evaluation pass's eta means
  std::vector<double> fit_history;  // one bound per finished epoch
  std::uint64_t num_topics = 0, num_times = 0, vocab_size = 0;
  double bound = std::numeric_limits<double>::quiet_NaN();  // last history value
  std::uint64_t epochs_run = 0;
  bool converged = false;
  bool operator==(const DetmFit& o) const;  // bitwise on the bound, so NaN equals NaN
};

// The initial tensors, drawn from `rng` in the fixed order.
DetmParams init_detm_params(std::size_t num_times, std::size_t num_topics, std::size_t vocab_size,
                            std::size_t embedding_dim, const DetmOptions& options, ChaCha8& rng);

// Trains on documents of word ids below V = word_embeddings.rows with one time index each.
// Reports (e, iters, {"ll": bound}) after every epoch and, on convergence, (e, e, {"ll":
// bound}) once more.
DetmFit fit_detm(std::span<const std::vector<std::uint32_t>> documents, std::span<const std::size_t> times,
                 const Matrix& word_embeddings, const DetmOptions& options, ChaCha8& rng, Progress& progress);

}  // namespace merova
