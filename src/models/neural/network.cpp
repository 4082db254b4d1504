/*
 * Builds network parameters and gradient sets, and computes the encoder's first layer for one
 * document or several. Whole-set operations go through tensors(), which fixes one order for
 * weights and gradients. In the first layer, encode_input_rows starts from the bias, lets
 * add_bag_terms add the sparse words, adds the dense inputs with rows_times_matrix_exact and
 * applies softplus last. Floating-point sums depend on their order, so the kernels keep the order
 * of additions fixed for each output however many documents share a call.
 */
#include "models/neural/network.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/error.hpp"
#include "core/random/uniform.hpp"

namespace merova {

namespace {

// Weights and WeightGrads name their eleven tensors alike.
template <class Set>
auto tensor_pointers(Set& s) {
  // The order matters outside this function: expect_encoder_lengths checks the first eight by
  // position and expect_finite_network names all of them by position. A const Set yields pointers
  // to const vectors, which is how one template serves all four overloads.
  return std::array{&s.input_weight,  &s.input_bias,  &s.hidden_weight,     &s.hidden_bias,
                    &s.mean_weight,   &s.mean_bias,   &s.logvar_weight,     &s.logvar_bias,
                    &s.topic_word_weight, &s.adapter_weight, &s.adapter_bias};
}

}  // namespace

std::array<std::vector<double>*, kNetworkTensors> tensors(Weights& w) { return tensor_pointers(w); }
std::array<const std::vector<double>*, kNetworkTensors> tensors(const Weights& w) { return tensor_pointers(w); }
std::array<std::vector<double>*, kNetworkTensors> tensors(WeightGrads& g) { return tensor_pointers(g); }
std::array<const std::vector<double>*, kNetworkTensors> tensors(const WeightGrads& g) { return tensor_pointers(g); }

std::size_t input_width(const Weights& w) {
  return w.encoder_kind == EncoderKind::BowAdaptedEmbedding ? 2 * w.vocab_size : w.vocab_size + w.extra_size;
}

std::vector<double> init_uniform(std::size_t n, std::size_t fan_in, ChaCha8& rng) {
  // The bound shrinks with the inputs per unit: a fan_in of 100 gives values in [-0.1, 0.1). The
  // floor of 1 keeps a fan_in of zero from dividing by zero.
  const double s = 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(fan_in, 1)));
  std::vector<double> out(n);
  for (double& v : out) v = (uniform01(rng) * 2.0 - 1.0) * s;
  return out;
}

// Every init_uniform call advances the shared generator, so reordering the calls, or changing the
// length of one, changes all matrices drawn after it for the same seed.
Weights build_weights(std::size_t v, std::size_t e, std::size_t h, std::size_t k, EncoderKind kind, ChaCha8& rng) {
  ensure(kind != EncoderKind::Bow || e == 0, "bag-of-words networks have no extra inputs");
  Weights w;
  w.vocab_size = v;
  w.extra_size = e;
  w.hidden_size = h;
  w.num_topics = k;
  w.encoder_kind = kind;
  switch (kind) {
    case EncoderKind::Bow: w.input_weight = init_uniform(h * (v + e), v, rng); break;
    case EncoderKind::BowFeatures: w.input_weight = init_uniform(h * (v + e), v + e, rng); break;
    // The matrix keeps all V + E columns so that the layout matches BowFeatures, but the scale
    // counts only the E columns that are read.
    case EncoderKind::EmbeddingOnly: w.input_weight = init_uniform(h * (v + e), e, rng); break;
    case EncoderKind::BowAdaptedEmbedding:
      w.input_weight = init_uniform(h * 2 * v, 2 * v, rng);
      w.adapter_weight = init_uniform(v * e, e, rng);
      w.adapter_bias.assign(v, 0.0);
      break;
  }
  w.input_bias.assign(h, 0.0);
  w.hidden_weight = init_uniform(h * h, h, rng);
  w.hidden_bias.assign(h, 0.0);
  w.mean_weight = init_uniform(k * h, h, rng);
  w.mean_bias.assign(k, 0.0);
  w.logvar_weight = init_uniform(k * h, h, rng);
  w.logvar_bias.assign(k, 0.0);
  // Scaled by K rather than H, because each word's output sums over the K topics.
  w.topic_word_weight = init_uniform(k * v, k, rng);
  return w;
}

WeightGrads zero_grads_like(const Weights& w) {
  WeightGrads g;
  const auto src = tensors(w);
  const auto dst = tensors(g);
  // Sizes are copied tensor by tensor, so the adapter gradients stay empty wherever the network
  // has no adapter.
  for (std::size_t i = 0; i < kNetworkTensors; ++i) dst[i]->assign(src[i]->size(), 0.0);
  return g;
}

void zero_grads(WeightGrads& g) {
  for (auto* t : tensors(g)) std::fill(t->begin(), t->end(), 0.0);
}

void scale_grads(WeightGrads& g, double s) {
  for (auto* t : tensors(g))
    for (double& x : *t) x *= s;
}

SparseDoc bow_counts(std::span<const std::uint32_t> tokens) { return sparse_doc_from_tokens(tokens); }

SparseDoc bow_frequencies(std::span<const std::uint32_t> tokens) {
  SparseDoc bag = sparse_doc_from_tokens(tokens);
  // The floor of 1 only matters for an empty document, whose total is 0. Tokens 4, 4, 7 have
  // counts 2 and 1 and a total of 3, which gives 2/3 and 1/3.
  const double total = std::max(doc_length(bag), 1.0);
  for (double& c : bag.counts) c = c / total;
  return bag;
}

double doc_length(const SparseDoc& counts) {
  double total = 0.0;
  for (double c : counts.counts) total += c;
  return total;
}

namespace {

// Documents handled together by the exact row kernel, and columns per transposed chunk.
constexpr std::size_t kDocBlock = 8;
// Bounds the stack buffer xt at 256 x 8 doubles, 16 KiB, whatever the number of columns.
constexpr std::size_t kColChunk = 256;

}  // namespace

void rows_times_matrix_exact(std::size_t docs, std::size_t rows, std::size_t cols, const double* const* x,
                             const double* m, std::size_t ldm, const double* init, std::size_t ldi, double* out,
                             std::size_t ldo) {
  // A last block of fewer than kDocBlock documents runs the same fixed-width loops. Its spare
  // slots hold zeros and are never written back to out.
  for (std::size_t d0 = 0; d0 < docs; d0 += kDocBlock) {
    const std::size_t nd = std::min(kDocBlock, docs - d0);
    for (std::size_t d = 0; d < nd; ++d) {
      const double* from = init + (d0 + d) * ldi;
      double* to = out + (d0 + d) * ldo;
      // The bias is copied into out first, since the chunks below accumulate there. When out is
      // init, as encode_input_rows passes pre for both, the values are already in place and the
      // copy is skipped.
      if (from != to) std::copy_n(from, rows, to);
    }
    // Column chunks of x, transposed so that the documents of the block sit side by side:
    // every (document, row) keeps its own accumulator and adds its terms in column order.
    double xt[kColChunk][kDocBlock];
    // 600 columns run as chunks of 256, 256 and 88. Each chunk reloads its accumulators from out
    // and stores them back, so the sum continues in column order as if there were no chunks.
    for (std::size_t c0 = 0; c0 < cols; c0 += kColChunk) {
      const std::size_t nc = std::min(kColChunk, cols - c0);
      for (std::size_t c = 0; c < nc; ++c)
        for (std::size_t d = 0; d < kDocBlock; ++d) xt[c][d] = d < nd ? x[d0 + d][c0 + c] : 0.0;
      std::size_t r = 0;
      // Two rows of m share one pass over xt. With 5 rows, the pairs (0, 1) and (2, 3) run here
      // and row 4 goes to the single-row loop, which adds the same terms in the same order.
      for (; r + 2 <= rows; r += 2) {
        double acc0[kDocBlock], acc1[kDocBlock];
        for (std::size_t d = 0; d < kDocBlock; ++d) {
          acc0[d] = d < nd ? out[(d0 + d) * ldo + r] : 0.0;
          acc1[d] = d < nd ? out[(d0 + d) * ldo + r + 1] : 0.0;
        }
        const double* m0 = m + r * ldm + c0;
        const double* m1 = m0 + ldm;
        for (std::size_t c = 0; c < nc; ++c) {
          const double a = m0[c], b = m1[c];
          for (std::size_t d = 0; d < kDocBlock; ++d) {
            acc0[d] += xt[c][d] * a;
            acc1[d] += xt[c][d] * b;
          }
        }
        for (std::size_t d = 0; d < nd; ++d) {
          out[(d0 + d) * ldo + r] = acc0[d];
          out[(d0 + d) * ldo + r + 1] = acc1[d];
        }
      }
      for (; r < rows; ++r) {
        double acc[kDocBlock];
        for (std::size_t d = 0; d < kDocBlock; ++d) acc[d] = d < nd ? out[(d0 + d) * ldo + r] : 0.0;
        const double* mr = m + r * ldm + c0;
        for (std::size_t c = 0; c < nc; ++c)
          for (std::size_t d = 0; d < kDocBlock; ++d) acc[d] += xt[c][d] * mr[c];
        for (std::size_t d = 0; d < nd; ++d) out[(d0 + d) * ldo + r] = acc[d];
      }
    }
  }
}

void add_bag_terms(const Weights& w, std::size_t docs, const SparseDoc* const* bows, double* pre) {
  add_bag_terms(w.input_weight.data(), input_width(w), w.hidden_size, docs, bows, pre);
}

void add_bag_terms(const double* weight, std::size_t ld, std::size_t h, std::size_t docs,
                   const SparseDoc* const* bows, double* pre) {
  // Hidden unit by hidden unit, so that the reads stay within one row of the weights.
  for (std::size_t j = 0; j < h; ++j) {
    const double* row = weight + j * ld;
    for (std::size_t d = 0; d < docs; ++d) {
      const SparseDoc& bow = *bows[d];
      // Starts from the value already in pre, so the caller must have written the bias, or another
      // starting value, before the call.
      double acc = pre[d * h + j];
      for (std::size_t t = 0; t < bow.ids.size(); ++t) acc += bow.counts[t] * row[bow.ids[t]];
      pre[d * h + j] = acc;
    }
  }
}

void encode_input_rows(const Weights& w, std::size_t docs, const SparseDoc* const* bows, const double* const* extras,
                       double* pre, double* act, double* adapted) {
  const std::size_t v = w.vocab_size, e = w.extra_size, h = w.hidden_size, s = input_width(w);
  const double* wi = w.input_weight.data();
  const EncoderKind kind = w.encoder_kind;
  // Bias, then the bag-of-words terms in bag order.
  for (std::size_t d = 0; d < docs; ++d) std::copy_n(w.input_bias.data(), h, pre + d * h);
  if (kind != EncoderKind::EmbeddingOnly) add_bag_terms(w, docs, bows, pre);
  // Then the dense terms in column order.
  switch (kind) {
    case EncoderKind::Bow: break;
    case EncoderKind::BowFeatures:
    case EncoderKind::EmbeddingOnly:
      // wi + v skips the bag columns while the stride stays the full row width s. With V = 5 and E
      // = 2, s is 7 and columns 5 and 6 of each row are read. Passing pre as both init and out
      // adds to the bias and bag terms.
      rows_times_matrix_exact(docs, h, e, extras, wi + v, s, pre, h, pre, h);
      break;
    case EncoderKind::BowAdaptedEmbedding: {
      // The adapter output has to be complete before the next product, which reads it as that
      // product's dense input. Here adapted needs room for docs x V values; in the other layouts
      // it isn't touched.
      rows_times_matrix_exact(docs, v, e, extras, w.adapter_weight.data(), e, w.adapter_bias.data(), 0, adapted, v);
      std::vector<const double*> rows(docs);
      for (std::size_t d = 0; d < docs; ++d) rows[d] = adapted + d * v;
      rows_times_matrix_exact(docs, h, v, rows.data(), wi + v, s, pre, h, pre, h);
      break;
    }
  }
  for (std::size_t i = 0; i < docs * h; ++i) act[i] = softplus(pre[i]);
}

// Runs the batch routine with a single document, so both entry points share one order of
// additions. The output buffers are sized first because encode_input_rows writes through raw
// pointers and allocates none of them.
InputLayer encode_input_layer(const Weights& w, const SparseDoc& bow, std::span<const double> extra) {
  InputLayer out;
  out.input_pre.resize(w.hidden_size);
  out.input_act.resize(w.hidden_size);
  if (w.encoder_kind == EncoderKind::BowAdaptedEmbedding) out.adapted.resize(w.vocab_size);
  const SparseDoc* bows[] = {&bow};
  const double* extras[] = {extra.data()};
  encode_input_rows(w, 1, bows, extras, out.input_pre.data(), out.input_act.data(), out.adapted.data());
  return out;
}

}  // namespace merova
