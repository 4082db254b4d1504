// The stored form of one network of the neural family (Weights, BatchNorm) and of one
// trained network with what it produced (TrainedNetwork; StoredNetwork where a file keeps it
// whole). Data only; network.hpp builds and reads them. Every matrix is a flat row-major
// sequence with one row per output unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/array.hpp"
#include "core/modelfile/held.hpp"

namespace merova {

// Input layout of the encoder.
enum class EncoderKind : std::uint32_t {
  Bow = 0,                  // bag-of-words frequencies (V inputs); E = 0
  BowFeatures = 1,          // frequencies, then E extra feature values
  BowAdaptedEmbedding = 2,  // counts, then the embedding mapped to V values by the adapter
  EmbeddingOnly = 3,        // the E embedding values only (columns 0..V-1 are never read)
};
constexpr std::uint32_t enum_variants(EncoderKind) { return 4; }

// Document-topic prior.
enum class PriorKind : std::uint32_t { Laplace = 0, Dirichlet = 1, StickBreaking = 2 };
constexpr std::uint32_t enum_variants(PriorKind) { return 3; }

// The prior a loaded model's stored `prior` string names, without checking it: exactly
// "stick_breaking" or "dirichlet", and laplace for anything else.
PriorKind stored_prior_kind(std::string_view prior);

struct Weights {
  std::uint64_t vocab_size = 0;   // V
  std::uint64_t extra_size = 0;   // E
  std::uint64_t hidden_size = 0;  // H
  std::uint64_t num_topics = 0;   // K
  EncoderKind encoder_kind = EncoderKind::Bow;
  std::vector<double> input_weight;       // H x W_in, W_in = 2V for BowAdaptedEmbedding, else V + E
  std::vector<double> input_bias;         // H
  std::vector<double> hidden_weight;      // H x H
  std::vector<double> hidden_bias;        // H
  std::vector<double> mean_weight;        // K x H
  std::vector<double> mean_bias;          // K
  std::vector<double> logvar_weight;      // K x H
  std::vector<double> logvar_bias;        // K
  std::vector<double> topic_word_weight;  // K x V, the decoder
  std::vector<double> adapter_weight;     // V x E for BowAdaptedEmbedding, else empty
  std::vector<double> adapter_bias;       // V for BowAdaptedEmbedding, else empty
  bool operator==(const Weights&) const = default;
};

template <class Archive>
void fields(Archive& a, Weights& w) {
  a(w.vocab_size, w.extra_size, w.hidden_size, w.num_topics, w.encoder_kind, w.input_weight, w.input_bias,
    w.hidden_weight, w.hidden_bias, w.mean_weight, w.mean_bias, w.logvar_weight, w.logvar_bias,
    w.topic_word_weight, w.adapter_weight, w.adapter_bias);
}

// A batch-normalisation layer without scale and shift.
struct BatchNorm {
  std::vector<double> running_mean;
  std::vector<double> running_var;
  double momentum = 0.1;
  bool operator==(const BatchNorm&) const = default;
};

template <class Archive>
void fields(Archive& a, BatchNorm& b) {
  a(b.running_mean, b.running_var, b.momentum);
}

// A fresh layer over `features` values: mean 0, variance 1, momentum 0.1.
BatchNorm init_batch_norm(std::size_t features);

// A trained network: its K and V are its weights' (`weights.num_topics`, `weights.vocab_size`).
struct TrainedNetwork {
  Matrix doc_topic;              // D x K, training documents
  double bound = 0.0;            // last bound_history value, NaN when it is empty
  std::vector<double> bound_history;
  bool converged = false;
  std::uint64_t epochs_run = 0;
  Weights weights;
  BatchNorm mean_norm;
  std::optional<BatchNorm> logvar_norm;  // used by inference only under PriorKind::Dirichlet
  PriorKind prior = PriorKind::Laplace;
  // Bitwise comparison of the final bound, so that a NaN bound compares equal to itself.
  bool operator==(const TrainedNetwork& o) const;
};

// A trained network as a file keeps it whole: its K and V (written from the weights, read back
// here for the check against the weights), then its results, weights and batch-norm layers.
struct StoredNetwork {
  TrainedNetwork* model;
  std::uint64_t num_topics = 0;  // as read
  std::uint64_t vocab_size = 0;  // as read
};

template <class Archive>
void fields(Archive& a, StoredNetwork& n) {
  TrainedNetwork& m = *n.model;
  Derived<std::uint64_t> num_topics{m.weights.num_topics, &n.num_topics};
  Derived<std::uint64_t> vocab_size{m.weights.vocab_size, &n.vocab_size};
  a(num_topics, vocab_size, m.doc_topic, m.bound, m.bound_history, m.converged, m.epochs_run, m.weights,
    m.mean_norm, m.logvar_norm, m.prior);
}

// The first eight tensors of an encoder (first-layer weights and bias, hidden-layer weights
// and bias, mean head, log-variance head) have the lengths of a first layer of `width` inputs,
// h hidden units and k outputs per head: width h, h, h h, h, k h, k, k h, k.
void expect_encoder_lengths(std::span<const std::vector<double>* const> tensors, std::uint64_t width,
                            std::uint64_t h, std::uint64_t k);

// Every flat sequence has the length its sizes and input layout give it; a bag-of-words
// network has no extra inputs.
void validate_record(const Weights& w);
// Running mean and variance of one length.
void validate_record(const BatchNorm& b);
// The network's K and V are `num_topics` and `vocab_size`, the model's ("network of {} topics
// over {} words stored with a model of {} topics over {} words"); document-topic rows hold K
// values; the batch-norm layers cover the K outputs of their heads.
void validate_network(const TrainedNetwork& m, std::uint64_t num_topics, std::uint64_t vocab_size);
// The tensors, batch-norm statistics and document-topic rows of a network are finite:
// "{tensor} holds a non-finite value (...)". The loads run it, after their other checks, on the
// networks of settled training runs.
void expect_finite_network(const TrainedNetwork& m);
// validate_network with the K and V read before the network.
void validate_record(const StoredNetwork& n);

}  // namespace merova
