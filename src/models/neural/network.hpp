// The network kit's parameters and first layer: building and initialising a `Weights`
// network, its gradient set, the two sparse bag-of-words forms and the input layer of one
// document. The passes (forward.hpp, backward.hpp), the optimisers (adam.hpp) and held-out
// inference (inference.hpp) all work on these types.
//
// Layout (network_records.hpp): every matrix is row-major with one row per output unit;
// `input_weight` has W_in = input_width(w) columns: the bag of words in columns 0..V-1, then
// the extra features (BowFeatures), the adapted embedding (BowAdaptedEmbedding, V columns) or
// the embedding (EmbeddingOnly, whose columns 0..V-1 are never read nor trained).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/checks.hpp"
#include "core/numeric/logistic.hpp"
#include "core/numeric/sparse_doc.hpp"
#include "core/random/chacha.hpp"
#include "models/neural/network_records.hpp"

namespace merova {

// The poll units of one document's pass through a network (v words, e extra inputs, h hidden
// units, k topics): the encoder's hidden layers and heads, the dense decoder.
inline std::uint64_t network_pass_work(std::size_t v, std::size_t e, std::size_t h, std::size_t k) {
  return saturating_mul(h, h + 2 * k + e) + saturating_mul(k, v) + 1;
}

// One gradient tensor per `Weights` tensor, in the same order and of the same lengths.
struct WeightGrads {
  std::vector<double> input_weight;
  std::vector<double> input_bias;
  std::vector<double> hidden_weight;
  std::vector<double> hidden_bias;
  std::vector<double> mean_weight;
  std::vector<double> mean_bias;
  std::vector<double> logvar_weight;
  std::vector<double> logvar_bias;
  std::vector<double> topic_word_weight;
  std::vector<double> adapter_weight;
  std::vector<double> adapter_bias;
  bool operator==(const WeightGrads&) const = default;
};

inline constexpr std::size_t kNetworkTensors = 11;

// The eleven tensors in their order (input_weight first, adapter_bias last), for loops that
// treat them alike (optimiser steps, gradient checks).
std::array<std::vector<double>*, kNetworkTensors> tensors(Weights& w);
std::array<const std::vector<double>*, kNetworkTensors> tensors(const Weights& w);
std::array<std::vector<double>*, kNetworkTensors> tensors(WeightGrads& g);
std::array<const std::vector<double>*, kNetworkTensors> tensors(const WeightGrads& g);

// Columns of `input_weight`: 2V for BowAdaptedEmbedding, V + E otherwise.
std::size_t input_width(const Weights& w);

// n values uniform in [-1, 1) scaled by 1/sqrt(max(fan_in, 1)); one 64-bit output per value.
std::vector<double> init_uniform(std::size_t n, std::size_t fan_in, ChaCha8& rng);

// A network of the given sizes and layout, drawn from `rng`: input layer (then, for
// BowAdaptedEmbedding, the adapter), hidden layer, mean head, log-variance head, decoder,
// each matrix row by row; biases zero. Bow networks take e = 0.
Weights build_weights(std::size_t v, std::size_t e, std::size_t h, std::size_t k, EncoderKind kind, ChaCha8& rng);

// Zeros with the eleven lengths of `w`.
WeightGrads zero_grads_like(const Weights& w);
// Sets every element of an existing set back to zero, keeping its buffers.
void zero_grads(WeightGrads& g);
// Multiplies every element of the eleven tensors by s (1/B turns summed gradients into means).
void scale_grads(WeightGrads& g, double s);

// The bag of words of a document's token ids, ids ascending: counts, or counts divided by
// max(token count, 1) (held in the same `counts` field). An empty document gives empty bags.
SparseDoc bow_counts(std::span<const std::uint32_t> tokens);
SparseDoc bow_frequencies(std::span<const std::uint32_t> tokens);
// The token count of a document from its count bag (the loss's document length).
double doc_length(const SparseDoc& counts);

// softplus and its derivative, the logistic function, come from core/numeric/logistic.hpp.

// First encoder layer of one document.
struct InputLayer {
  std::vector<double> input_pre;  // H pre-activations
  std::vector<double> input_act;  // H softplus activations
  std::vector<double> adapted;    // V adapted-embedding values (BowAdaptedEmbedding), else empty
};
// `bow` is the encoder's bag (counts for BowAdaptedEmbedding, frequencies otherwise; not read
// by EmbeddingOnly); `extra` holds the E extra values (empty for Bow). Each pre-activation
// starts from its bias and adds the bag-of-words terms in bag order, then the dense terms in
// column order; the adapter starts from its bias and adds in increasing embedding index.
InputLayer encode_input_layer(const Weights& w, const SparseDoc& bow, std::span<const double> extra);

// The first layer of `docs` documents at once, with exactly encode_input_layer's bits for
// each: bows[d] and extras[d] (E values, unused for Bow) per document; rows of H values are
// written to pre and act (row stride H), rows of V values to adapted (BowAdaptedEmbedding only;
// row stride V).
void encode_input_rows(const Weights& w, std::size_t docs, const SparseDoc* const* bows, const double* const* extras,
                       double* pre, double* act, double* adapted);

// Adds each document's bag-of-words terms, value times input_weight[j, word] in bag order, to
// its H pre-activations (rows of stride H); the bag is read in every layout but EmbeddingOnly.
void add_bag_terms(const Weights& w, std::size_t docs, const SparseDoc* const* bows, double* pre);
// The same for any first-layer weight matrix of h rows with row stride ld, the bag's word id
// indexing the columns.
void add_bag_terms(const double* weight, std::size_t ld, std::size_t h, std::size_t docs,
                   const SparseDoc* const* bows, double* pre);

// out[d][r] = init[d][r] + the sum over c of x[d][c] * m[r * ldm + c], added in increasing c
// for every (d, r): the scalar loop's bits for each document, whatever the documents around
// it. x[d] points to document d's `cols` values; init rows have stride ldi (0: one row for
// all documents), out rows stride ldo; out may be init. The rows of m are read once per
// block of documents.
void rows_times_matrix_exact(std::size_t docs, std::size_t rows, std::size_t cols, const double* const* x,
                             const double* m, std::size_t ldm, const double* init, std::size_t ldi, double* out,
                             std::size_t ldo);

}  // namespace merova
