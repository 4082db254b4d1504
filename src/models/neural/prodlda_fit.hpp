// The training run of the ProdLDA family (ProdLDA, CombinedTM, ZeroShotTM): one driver over
// the neural kit, parameterised by the encoder layout and each document's extra input row.
// It builds the network from the seed, trains it by shuffled minibatch epochs (the step of
// forward.hpp's header), stops after the epoch count or early on the relative change of the
// epoch bound, and ends with the training documents' proportions from the deterministic pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/corpus/corpus.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/chacha.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/epochs.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/network_records.hpp"

namespace merova {

// The settings a ProdLDA-style network (the ProdLDA family, Scholar) takes first, in
// model-file order.
struct NetworkSettings {
  std::uint64_t num_topics = 0;
  std::uint64_t hidden_size = 100;
  double alpha = 1.0;
  double dropout = 0.2;
  std::uint64_t batch_size = 200;
  double lr = 0.002;
  bool operator==(const NetworkSettings&) const = default;
};

// Where the tolerance is checked: ProdLDA first, CombinedTM, ZeroShotTM and Scholar after alpha.
enum class ToleranceCheck { First, AfterAlpha };

// The checks of those settings that every such constructor makes, stopping at the first failure
// (each a ValueError): "need at least 2 topics", "alpha must be > 0", the tolerance finite and
// >= 0 (first or after alpha), "dropout must be in [0, 1)".
void check_network_settings(const NetworkSettings& s, double convergence_tol, ToleranceCheck order);

// The constructor settings of a ProdLDA-family object: the network's, convergence_tol, seed,
// then the loss settings (model-file order; the parse `loss` is not in the file).
struct ProdldaSettings : NetworkSettings, NeuralLossSettings {
  double convergence_tol = 0.0;
  std::uint64_t seed = 13;
  bool operator==(const ProdldaSettings&) const = default;
};

template <class Archive>
void fields(Archive& a, ProdldaSettings& s) {
  a(s.num_topics, s.hidden_size, s.alpha, s.dropout, s.batch_size, s.lr, s.convergence_tol, s.seed, s.prior,
    s.contrastive, s.contrastive_weight, s.contrastive_temp);
}

// The constructors' checks, stopping at the first failure (each a ValueError), then the
// prior and contrastive options, whose parse the settings keep as `loss`: check_network_settings,
// lr finite and > 0, "hidden_size must be >= 1", "batch_size must be >= 1". Load runs them on the
// stored settings, each failure "not a valid merova model file: {message}"
// (loaded_prodlda_settings), so a fit never checks them again.
ProdldaSettings checked_prodlda_settings(ProdldaSettings s, ToleranceCheck order);
ProdldaSettings loaded_prodlda_settings(const ProdldaSettings& s, ToleranceCheck order);

// The fit's corpus checks: "corpus contains no documents", then "vocabulary must have at
// least num_topics words".
void check_prodlda_corpus(const Corpus& corpus, std::uint64_t num_topics);

// Document embeddings (as read) checked against n documents over v words: the row count
// ("doc_embeddings has {} rows but corpus has {} documents{}", with a hint about word
// embeddings when the count is v), finite entries, one width for every row. The width may
// be 0 (transform of no documents); fits refuse it themselves.
Matrix check_doc_embeddings(MatrixRead&& read, std::size_t n, std::size_t v, Progress* progress = nullptr);

struct NeuralFitOptions {
  std::uint64_t epochs = 200;
  double convergence_tol = 0.0;  // > 0 enables the early stop
  // Team of the passes. 0: the process default when a minibatch holds enough work to share
  // out, else the calling thread (the bits are the same either way).
  int num_threads = 0;
};

// The tensors of a network and a minibatch's word distributions, sized before anything is
// allocated: a huge hidden_size fails cleanly (ValueError naming the tensor), never wraps.
void check_network_size(std::size_t v, std::size_t e, std::size_t h, std::size_t k, std::size_t batch,
                        EncoderKind kind);

// The team of a training driver's passes: `requested` when not 0, else the process default
// when a minibatch of `batch` documents (over v words, e extra inputs, h hidden units, k
// topics) holds enough work to share out, else the calling thread.
int neural_fit_threads(int requested, std::span<const std::vector<std::uint32_t>> docs, std::size_t v, std::size_t e,
                       std::size_t h, std::size_t k, std::size_t batch, EncoderKind kind);

// The buffers of a network's minibatch steps, kept for the whole fit.
struct NetworkStepBuffers {
  Minibatch batch;
  ForwardCache cache;
  BackwardWorkspace ws;
  WeightGrads grads;  // the mean gradient of the last step's batch loss
};
NetworkStepBuffers network_step_buffers(const Weights& w);

// One minibatch gradient of a network of the family: the documents `ids` gathered (with their
// rows of `extra`, or none), their noise and dropout masks drawn from `rng`, the forward
// pass, the running statistics of both heads updated, and the mean gradient of the batch
// loss into buffers.grads; returns the mean batch loss. The optimiser step is the caller's.
double network_minibatch_gradient(const Weights& w, BatchNorm& mean_norm, BatchNorm& logvar_norm,
                                  const TrainingBags& bags, std::span<const std::size_t> ids, const Matrix* extra,
                                  const LaplacePrior& prior, std::span<const double> alpha, const LossOptions& loss,
                                  double keep, ChaCha8& rng, NetworkStepBuffers& buffers, int threads);

// Trains a network of `kind` on the corpus, `extra` holding one row per document (D x E;
// D x 0 for Bow). Per epoch: progress.poll(), the shuffle of the persisting document order,
// batches of max(batch_size, 2) documents (a lone last document is skipped), then
// progress.report(epoch, epochs, {{"ll", bound}}) with the bound -(mean batch loss); an
// early stop (relative change below the tolerance) reports once more with total = epoch.
// Either call may throw to stop the fit. The random stream depends on the seed and the data
// alone: every draw is made on the calling thread.
// The settings are checked ones (their `loss` parsed).
TrainedNetwork fit_prodlda_network(const Corpus& corpus, const Matrix& extra, EncoderKind kind,
                                 const ProdldaSettings& settings, const NeuralFitOptions& options,
                                 Progress& progress);

}  // namespace merova
