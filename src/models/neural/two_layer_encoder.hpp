// The two-layer encoder of the embedded topic models (ETM's amortised training, DETM): a
// document's normalised bag of V words, followed by X dense inputs (DETM: the eta of the
// document's time slice; ETM: none), through two ReLU layers of H units to a mean head and a
// log-variance head of K values each; its forward pass over a block of documents and the
// backward pass from the gradients at the heads.
//
// Layout: every tensor is a flat row-major sequence with one row per output unit; the first
// layer's row j holds the V bag weights, then the X dense-input weights, so a document's
// first layer visits only the columns of its own words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/numeric/sparse_doc.hpp"

namespace merova {

struct TwoLayerEncoder {
  std::vector<double> w1;             // H x (V + X)
  std::vector<double> b1;             // H
  std::vector<double> w2;             // H x H
  std::vector<double> b2;             // H
  std::vector<double> mean_weight;    // K x H
  std::vector<double> mean_bias;      // K
  std::vector<double> logvar_weight;  // K x H
  std::vector<double> logvar_bias;    // K
  std::uint64_t vocab_size = 0;       // V
  std::uint64_t extra_inputs = 0;     // X
  std::uint64_t hidden = 0;           // H
  std::uint64_t num_topics = 0;       // K
  std::size_t input_width() const { return vocab_size + extra_inputs; }
  bool operator==(const TwoLayerEncoder&) const = default;
};

// The eight tensors in their order (w1 first): the order of the optimiser's slots. A gradient
// set is a record of the same shape.
inline constexpr std::size_t kEncoderTensors = 8;
std::array<std::vector<double>*, kEncoderTensors> tensors(TwoLayerEncoder& e);
std::array<const std::vector<double>*, kEncoderTensors> tensors(const TwoLayerEncoder& e);
// Every tensor has the length its sizes give it ("not a valid merova model file: ..." otherwise).
void validate_record(const TwoLayerEncoder& e);
// Every tensor is finite: "encoder {tensor} holds a non-finite value (...)", for the loads of a
// settled training run (settled_training).
void expect_finite_encoder(const TwoLayerEncoder& e);

// Every tensor of a record with tensors() set to zero; a zeroed copy of one (a gradient set).
template <class R>
void zero_grads(R& r) {
  for (auto* t : tensors(r)) std::fill(t->begin(), t->end(), 0.0);
}
template <class R>
R zero_like(const R& r) {
  R g = r;
  zero_grads(g);
  return g;
}

// The forward values of a block of documents, one row each.
struct EncoderRows {
  Matrix z1, h1, z2, h2;  // B x H: pre-activations and ReLU outputs
  Matrix mu, logvar;      // B x K: the heads (the log-variance as the head gives it, unclamped)
};

// The pass over documents `bags` (normalised bags, word ids below V), document b reading row
// b of `extra` (B x X; ignored when X = 0): z1 = b1 + the bag's terms (bag order) + the dense
// inputs' terms, h1 = ReLU(z1) (NaN gives 0), z2 = b2 + w2 h1, h2 = ReLU(z2), then both heads
// from h2. Exact (X = 0 only): every row has the bits of the scalar loop whose sums start from
// the bias and add their terms in index order, whatever the documents around it; otherwise
// the dense layers are tiled products over the block on the team, equal up to rounding.
void encode_two_layer(const TwoLayerEncoder& e, std::span<const SparseDoc* const> bags, const Matrix& extra,
                      bool exact, EncoderRows& rows, int num_threads = 0);

// The backward pass over the block of encode_two_layer(e, bags, extra) = `rows` from the
// gradients at the heads (g_mu, g_logvar, B x K): adds every tensor's gradient to `grads`
// (sums over documents are products over the block or run in document order; a first-layer
// row sees only the block's words), and leaves the gradient at the first layer's
// pre-activations in g_z1 (B x H; g_z2 is scratch), from which a caller takes the gradient
// at its dense inputs.
void encoder_backward(const TwoLayerEncoder& e, std::span<const SparseDoc* const> bags, const Matrix& extra,
                      const EncoderRows& rows, const Matrix& g_mu, const Matrix& g_logvar, TwoLayerEncoder& grads,
                      Matrix& g_z2, Matrix& g_z1, int num_threads = 0);

// The work units of the forward and backward passes over a minibatch of `batch` documents
// whose bags hold as many entries as those of `bags` on average, through H hidden units, K
// outputs per head and X dense inputs: what a driver weighs when it sizes its team.
double two_layer_encoder_work(std::span<const SparseDoc> bags, std::size_t h, std::size_t k, std::size_t x,
                              std::size_t batch);

}  // namespace merova
