// The amortised encoder of ETM (inference "vae"): the two-layer encoder over a document's
// normalised bag of words (two_layer_encoder.hpp), and the map from its heads to topic
// proportions under the three document-topic priors, sampled (reparameterised with K standard
// normals) or noise-free.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/progress.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "models/neural/network_records.hpp"
#include "models/neural/two_layer_encoder.hpp"

namespace merova {

// The encoder reads the bag alone (no dense inputs).
using EtmVaeEncoder = TwoLayerEncoder;
inline constexpr std::size_t kEtmEncoderTensors = kEncoderTensors;

// A network of the given sizes drawn from `rng` by init_uniform: w1 and b1 with fan-in V (scale
// 1/sqrt(V)), then w2, b2, mean_weight, mean_bias, logvar_weight, logvar_bias with fan-in H
// (biases are drawn too).
EtmVaeEncoder init_etm_encoder(std::size_t v, std::size_t h, std::size_t k, ChaCha8& rng);

// The forward values of one document.
struct EtmVaeEncoderPass {
  std::vector<double> z1, h1, z2, h2;  // H each: pre-activations and ReLU outputs
  std::vector<double> mu, logvar;      // K each: the heads
};

using EtmEncoderRows = EncoderRows;

// One pass: z1 = b1 + the bag's terms (ascending ids), h1 = ReLU(z1) (NaN gives 0),
// z2 = b2 + w2 h1, h2 = ReLU(z2), then both heads from h2; every sum starts from its bias and
// adds its terms in index order.
EtmVaeEncoderPass etm_vae_encode(const EtmVaeEncoder& encoder, const SparseDoc& normalised_bag);

// The passes of `bags.size()` documents at once (encode_two_layer). Exact: every row has
// etm_vae_encode's bits whatever the documents around it. Otherwise the dense layers are
// tiled products over the block on the team (training), equal up to rounding.
void etm_vae_encode_rows(const EtmVaeEncoder& encoder, std::span<const SparseDoc* const> bags, bool exact,
                         EtmEncoderRows& rows, int num_threads = 0);

// One document's posterior draw (or noise-free point).
struct EtmVaeSample {
  std::vector<double> theta;        // K proportions
  std::vector<double> shape, scale, log_neg_log, weights;  // dirichlet: the Weibull terms, else empty
  std::vector<double> fractions;    // stick_breaking: the stick fractions (the last 0), else empty
  double weight_sum = 0.0;          // dirichlet: the sum of the weights, else 0
};

// The proportions of the heads mu and logvar (K each): laplace softmax(z), stick_breaking the
// stick-breaking of z, with z = mu + exp(logvar / 2) noise (z = mu when noise-free); dirichlet
// the normalised Weibull draws scale (-ln(1 - u))^(1/shape), u = Phi(noise) (the median u = 1/2
// when noise-free). Sampled draws read K values of `noise`; noise-free ones read none.
EtmVaeSample etm_vae_reparameterise(std::span<const double> mu, std::span<const double> logvar,
                                    std::span<const double> noise, PriorKind prior, bool deterministic);

// The noise-free proportions of documents (word ids below V) under a trained encoder, one row
// of K per document: blocks of documents on the team, each row independent of the others. The
// calling thread polls `progress` between blocks (a stop throws out).
Matrix etm_vae_doc_topics(const EtmVaeEncoder& encoder, PriorKind prior,
                          std::span<const std::vector<std::uint32_t>> docs, Progress& progress, int num_threads = 0);

}  // namespace merova
