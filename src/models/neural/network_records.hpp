// The stored form of one network of the neural family (Weights, BatchNorm) and of one
// trained network with what it produced (ProdldaModel). Data only; the network code owns
// the element order and orientation of the flat weight sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/array.hpp"

namespace merova {

// Input layout of the encoder.
enum class EncoderKind : std::uint32_t {
  BagOfWords = 0,           // V inputs
  BagOfWordsExtra = 1,      // V inputs followed by E extra features
  BagOfWordsAdapted = 2,    // V inputs followed by an adapted embedding
  DocumentEmbedding = 3,    // E inputs only
};
constexpr std::uint32_t enum_variants(EncoderKind) { return 4; }

// Document-topic prior.
enum class PriorKind : std::uint32_t { Laplace = 0, Dirichlet = 1, StickBreaking = 2 };
constexpr std::uint32_t enum_variants(PriorKind) { return 3; }

struct Weights {
  std::uint64_t vocab_size = 0;   // V
  std::uint64_t extra_width = 0;  // E
  std::uint64_t hidden = 0;       // H
  std::uint64_t num_topics = 0;   // K
  EncoderKind encoder = EncoderKind::BagOfWords;
  std::vector<double> input_weights;
  std::vector<double> input_bias;      // H
  std::vector<double> hidden_weights;  // H * H
  std::vector<double> hidden_bias;     // H
  std::vector<double> mean_weights;    // H * K
  std::vector<double> mean_bias;       // K
  std::vector<double> logvar_weights;  // H * K
  std::vector<double> logvar_bias;     // K
  std::vector<double> decoder_weights; // K * V
  std::vector<double> adapter_weights; // V * E for BagOfWordsAdapted, else empty
  std::vector<double> adapter_bias;    // V for BagOfWordsAdapted, else empty
  bool operator==(const Weights&) const = default;
};

template <class Archive>
void fields(Archive& a, Weights& w) {
  a(w.vocab_size, w.extra_width, w.hidden, w.num_topics, w.encoder, w.input_weights, w.input_bias,
    w.hidden_weights, w.hidden_bias, w.mean_weights, w.mean_bias, w.logvar_weights, w.logvar_bias,
    w.decoder_weights, w.adapter_weights, w.adapter_bias);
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
BatchNorm new_batch_norm(std::size_t features);

struct ProdldaModel {
  std::uint64_t num_topics = 0;  // K
  std::uint64_t vocab_size = 0;  // V
  Matrix doc_topic;              // D x K, training documents
  double final_bound = 0.0;      // last bound_history value, NaN when it is empty
  std::vector<double> bound_history;
  bool converged = false;
  std::uint64_t epochs = 0;
  Weights weights;
  BatchNorm mean_bn;
  std::optional<BatchNorm> logvar_bn;  // used by inference only under PriorKind::Dirichlet
  PriorKind prior = PriorKind::Laplace;
  // Bitwise comparison of the final bound, so that a NaN bound compares equal to itself.
  bool operator==(const ProdldaModel& o) const;
};

template <class Archive>
void fields(Archive& a, ProdldaModel& m) {
  a(m.num_topics, m.vocab_size, m.doc_topic, m.final_bound, m.bound_history, m.converged, m.epochs, m.weights,
    m.mean_bn, m.logvar_bn, m.prior);
}

// Every flat sequence has the length its sizes and input layout give it.
void validate_record(const Weights& w);
// Running mean and variance of one length.
void validate_record(const BatchNorm& b);
// The network's K and V are the model's; document-topic rows hold K values; the batch-norm
// layers cover the K outputs of their heads.
void validate_record(const ProdldaModel& m);

}  // namespace merova
