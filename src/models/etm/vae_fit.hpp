// The amortised training of ETM (inference "vae"): the topic-word matrix factored through the
// caller's word embeddings as on the EM path, beta_k = softmax_v(rho_v . alpha_k), with the
// per-document posterior amortised by an encoder network (vae_encoder.hpp). The encoder and
// the topic embeddings alpha are trained together by shuffled minibatch Adam (one AdamSlot per
// tensor) on the negative evidence lower bound, every gradient written out by hand
// (vae_gradients.hpp).
//
// Per epoch: the persisting document order is reshuffled; each minibatch recomputes beta,
// runs the encoder over the batch, draws K normals per document, adds the optional
// contrastive term, back-propagates, and takes one Adam step on every tensor. The epoch's
// bound -(mean minibatch loss) is reported as {"ll": bound}. Every draw is made on the calling
// thread, so the results depend on the seed and the data alone; the products run on the team
// in fixed tiles. A stop (the reporter's, or Ctrl-C through Progress::poll, polled before
// every minibatch) throws out and returns nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/random/chacha.hpp"
#include "models/etm/vae_encoder.hpp"
#include "models/neural/forward.hpp"

namespace merova {

struct EtmVaeOptions {
  std::size_t num_topics = 0;    // K >= 2, at most V
  std::size_t hidden_size = 800;  // H >= 1
  std::uint64_t iters = 150;      // epochs
  std::uint64_t batch_size = 1000;  // 0 behaves as 1
  double lr = 0.005;
  double wdecay = 1.2e-6;
  double convergence_tol = 1e-4;  // relative change of the bound; <= 0 disables the stop
  LossOptions loss;               // prior and contrastive term (parse_neural_options)
  // Team of the products. 0: the process default when a minibatch holds enough work to share
  // out, else the calling thread (the bits are the same either way).
  int num_threads = 0;
};

// K topics, V words, E embedding columns, D documents; K and V are topic_word's shape.
struct EtmVaeFit {
  Matrix topic_word;                // K x V, beta of the final alpha
  Matrix topic_embeddings;          // K x E
  Matrix doc_topic;                 // D x K, the training documents' noise-free proportions
  std::vector<double> fit_history;  // one bound per epoch
  EtmVaeEncoder encoder;
  double bound = std::numeric_limits<double>::quiet_NaN();  // last history value
  std::uint64_t epochs_run = 0;
  bool converged = false;
  PriorKind prior = PriorKind::Laplace;
  bool operator==(const EtmVaeFit& o) const;  // bitwise on the bound, so NaN equals NaN
};

// Trains on documents of word ids below V = word_embeddings.rows. Reports (e, iters,
// {"ll": bound}) after every epoch and, on convergence, (e, e, {"ll": bound}) once more.
EtmVaeFit fit_etm_vae(std::span<const std::vector<std::uint32_t>> documents, const Matrix& word_embeddings,
                      const EtmVaeOptions& options, ChaCha8& rng, Progress& progress);

}  // namespace merova
