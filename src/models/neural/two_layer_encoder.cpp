/*
 * Runs a block of documents forward through two ReLU layers to a mean and a log-variance head, and
 * carries the gradients at those heads back down to the first layer. The forward pass leaves its
 * intermediate values in EncoderRows, and the backward pass needs them from the same bags and
 * encoder: it masks by z1 and z2 and multiplies by h1 and h2. Gradients are added to a second
 * encoder record, so the caller zeroes it when a fresh sum is wanted.
 */
#include "models/neural/two_layer_encoder.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/modelfile/validate.hpp"
#include "models/neural/network.hpp"
#include "models/neural/network_records.hpp"
#include "models/neural/products.hpp"

namespace merova {

std::array<std::vector<double>*, kEncoderTensors> tensors(TwoLayerEncoder& e) {
  return {&e.w1, &e.b1, &e.w2, &e.b2, &e.mean_weight, &e.mean_bias, &e.logvar_weight, &e.logvar_bias};
}

std::array<const std::vector<double>*, kEncoderTensors> tensors(const TwoLayerEncoder& e) {
  return {&e.w1, &e.b1, &e.w2, &e.b2, &e.mean_weight, &e.mean_bias, &e.logvar_weight, &e.logvar_bias};
}

void validate_record(const TwoLayerEncoder& e) {
  // If V + X wraps round 64 bits the sum is smaller than V, and UINT64_MAX is passed as the width
  // instead: V = 2^64 - 1 and X = 2 would otherwise count as a width of 1.
  expect_encoder_lengths(tensors(e), e.vocab_size + e.extra_inputs < e.vocab_size ? UINT64_MAX : e.input_width(),
                         e.hidden, e.num_topics);
}

void expect_finite_encoder(const TwoLayerEncoder& e) {
  // The names follow the order of tensors(), because the loop below pairs the two by index.
  static constexpr const char* kNames[kEncoderTensors] = {
      "encoder input-layer weights", "encoder input-layer bias",    "encoder hidden-layer weights",
      "encoder hidden-layer bias",   "encoder mean-head weights",   "encoder mean-head bias",
      "encoder log-variance-head weights", "encoder log-variance-head bias"};
  const auto t = tensors(e);
  for (std::size_t i = 0; i < kEncoderTensors; ++i) expect_finite(kNames[i], *t[i]);
}

double two_layer_encoder_work(std::span<const SparseDoc> bags, std::size_t h, std::size_t k, std::size_t x,
                              std::size_t batch) {
  double entries = 0.0;
  for (const SparseDoc& bag : bags) entries += static_cast<double>(bag.ids.size());
  const double per_doc_bag = entries / std::max<double>(1.0, static_cast<double>(bags.size()));
  const double hh = static_cast<double>(h), kk = static_cast<double>(k);
  // With H = 100, K = 10, X = 0, 50 entries per bag and a batch of 200 this gives 200 * (300 * 150
  // + 6000) = 10,200,000 units.
  return static_cast<double>(batch) * (3.0 * hh * (per_doc_bag + static_cast<double>(x) + hh) + 6.0 * kk * hh);
}

namespace {

// BLAS wants a row stride of at least 1, even for a matrix without columns.
std::size_t ld(std::size_t n) { return std::max<std::size_t>(n, 1); }

double relu(double z) { return z > 0.0 ? z : 0.0; }  // NaN gives 0

void relu_rows(const Matrix& z, Matrix& out) {
  shape_buffer(out, z.rows, z.cols);
  for (std::size_t i = 0; i < z.data.size(); ++i) out.data[i] = relu(z.data[i]);
}

// out = x m^T + bias (m: one row of `cols` values per output unit), row by row of x.
void dense_rows(const Matrix& x, const std::vector<double>& m, const std::vector<double>& bias, bool exact,
                Matrix& out, int num_threads) {
  const std::size_t b = x.rows, cols = x.cols, rows = bias.size();
  shape_buffer(out, b, rows);
  if (exact) {
    std::vector<const double*> in(b);
    for (std::size_t d = 0; d < b; ++d) in[d] = x.row(d).data();
    rows_times_matrix_exact(b, rows, cols, in.data(), m.data(), cols, bias.data(), 0, out.data.data(), rows);
    return;
  }
  // Beta 0 keeps the product from reading `out`, whose values shape_buffer leaves unspecified; the
  // bias is added afterwards.
  neural_gemm(Trans::No, Trans::Yes, b, rows, cols, x.data.data(), ld(cols), m.data(), ld(cols), 0.0, out.data.data(),
              ld(rows), num_threads);
  for (std::size_t d = 0; d < b; ++d) {
    double* row = out.row(d).data();
    for (std::size_t j = 0; j < rows; ++j) row[j] = bias[j] + row[j];
  }
}

// Column sums of the B x n matrix `g`, in row order, added to `bias`.
void add_column_sums(const Matrix& g, std::vector<double>& bias) {
  // This stays on the calling thread and adds documents in order, so the rounding does not depend
  // on the team size.
  for (std::size_t b = 0; b < g.rows; ++b)
    for (std::size_t j = 0; j < g.cols; ++j) bias[j] += g(b, j);
}

}  // namespace

void encode_two_layer(const TwoLayerEncoder& e, std::span<const SparseDoc* const> bags, const Matrix& extra,
                      bool exact, EncoderRows& rows, int num_threads) {
  const std::size_t b = bags.size(), h = e.hidden, v = e.vocab_size, x = e.extra_inputs, w = e.input_width();
  const std::size_t k = e.mean_bias.size();
  ensure(e.w1.size() == h * w && e.b1.size() == h && e.w2.size() == h * h && e.b2.size() == h &&
             e.mean_weight.size() == k * h && e.logvar_weight.size() == k * h && e.logvar_bias.size() == k,
         "encoder tensors of other sizes than its own");
  ensure(x == 0 || (extra.rows == b && extra.cols == x && !exact), "encoder: one row of dense inputs per document");
  // Looking at the last id alone is enough for a bag whose ids ascend.
  for (const SparseDoc* bag : bags) ensure(bag->ids.empty() || bag->ids.back() < v, "bag word beyond the encoder");
  // First layer: the bias and the bag's words per document, then the dense inputs' columns
  // as one product over the block.
  shape_buffer(rows.z1, b, h);
  // The bias goes in first because the bag terms and the dense product are both added onto the
  // row.
  for (std::size_t d = 0; d < b; ++d) std::copy(e.b1.begin(), e.b1.end(), rows.z1.row(d).begin());
  // Without `exact` each document is an item that writes only its own row of z1. At H = 100 an
  // item counts 400 units, so a team is used from 82 documents on (32,800 units against a limit of
  // 32,768).
  if (exact)
    add_bag_terms(e.w1.data(), w, h, b, bags.data(), rows.z1.data.data());
  else
    team_for(
        b, h * 4, [&](std::size_t d) { add_bag_terms(e.w1.data(), w, h, 1, &bags[d], rows.z1.row(d).data()); },
        num_threads);
  // Offset V with stride V + X picks the dense-input columns of w1: for V = 5 and X = 2, row j's
  // start at 7j + 5. Beta 1 keeps the bias and bag terms already in z1.
  if (x > 0)
    neural_gemm(Trans::No, Trans::Yes, b, h, x, extra.data.data(), ld(x), e.w1.data() + v, ld(w), 1.0,
                rows.z1.data.data(), ld(h), num_threads);
  relu_rows(rows.z1, rows.h1);
  dense_rows(rows.h1, e.w2, e.b2, exact, rows.z2, num_threads);
  relu_rows(rows.z2, rows.h2);
  dense_rows(rows.h2, e.mean_weight, e.mean_bias, exact, rows.mu, num_threads);
  dense_rows(rows.h2, e.logvar_weight, e.logvar_bias, exact, rows.logvar, num_threads);
}

void encoder_backward(const TwoLayerEncoder& e, std::span<const SparseDoc* const> bags, const Matrix& extra,
                      const EncoderRows& rows, const Matrix& g_mu, const Matrix& g_logvar, TwoLayerEncoder& g,
                      Matrix& g_z2, Matrix& g_z1, int num_threads) {
  const std::size_t b = rows.mu.rows, h = e.hidden, k = e.mean_bias.size(), v = e.vocab_size, x = e.extra_inputs;
  const std::size_t w = e.input_width();
  ensure(bags.size() == b && rows.h2.rows == b && rows.mu.cols == k && g_mu.rows == b && g_mu.cols == k &&
             g_logvar.rows == b && g_logvar.cols == k && (x == 0 || (extra.rows == b && extra.cols == x)),
         "encoder backward: forward values of another block");
  ensure(g.w1.size() == e.w1.size() && g.w2.size() == e.w2.size() && g.mean_weight.size() == e.mean_weight.size(),
         "encoder gradients shaped unlike the encoder");
  const int threads = resolve_num_threads(num_threads);
  // Heads: the weight gradients over the block, and their share of the second layer's gradient.
  add_column_sums(g_mu, g.mean_bias);
  add_column_sums(g_logvar, g.logvar_bias);
  // The heads' weight gradients beside the mean head's share, then the log-variance head's share
  // added onto it.
  shape_buffer(g_z2, b, h);
  TeamStep step;
  // Transposed g_mu (K x B) times h2 (B x H) sums over the documents, and beta 1 adds that to the
  // gradient already held.
  step.product({Trans::Yes, Trans::No, k, h, b, 1.0, g_mu.data.data(), ld(k), rows.h2.data.data(), ld(h), 1.0,
                g.mean_weight.data(), ld(h)});
  step.product({Trans::Yes, Trans::No, k, h, b, 1.0, g_logvar.data.data(), ld(k), rows.h2.data.data(), ld(h), 1.0,
                g.logvar_weight.data(), ld(h)});
  step.product({Trans::No, Trans::No, b, h, k, 1.0, g_mu.data.data(), ld(k), e.mean_weight.data(), ld(h), 0.0,
                g_z2.data.data(), ld(h)});
  step.run(threads);
  // This waits for the step to finish because it adds to the g_z2 that the mean head's product
  // writes; inside one step the two would write the same buffer.
  neural_gemm(Trans::No, Trans::No, b, h, k, g_logvar.data.data(), ld(k), e.logvar_weight.data(), ld(h), 1.0,
              g_z2.data.data(), ld(h), threads);

  // Second layer: through its ReLU (a unit at exactly 0, or NaN, passes nothing).
  for (std::size_t i = 0; i < b * h; ++i)
    if (!(rows.z2.data[i] > 0.0)) g_z2.data[i] = 0.0;
  // The masking has to come first: the bias sums, w2's gradient and g_z1 all take g_z2 as the
  // gradient at the pre-activations.
  add_column_sums(g_z2, g.b2);
  shape_buffer(g_z1, b, h);
  step.product({Trans::Yes, Trans::No, h, h, b, 1.0, g_z2.data.data(), ld(h), rows.h1.data.data(), ld(h), 1.0,
                g.w2.data(), ld(h)});
  step.product({Trans::No, Trans::No, b, h, h, 1.0, g_z2.data.data(), ld(h), e.w2.data(), ld(h), 0.0,
                g_z1.data.data(), ld(h)});
  step.run(threads);

  // First layer: each hidden unit's row of w1's gradient on one thread, documents in order,
  // only the columns of each document's words; the dense inputs' columns as one product.
  for (std::size_t i = 0; i < b * h; ++i)
    if (!(rows.z1.data[i] > 0.0)) g_z1.data[i] = 0.0;
  add_column_sums(g_z1, g.b1);
  std::size_t bag_entries = 0;
  for (const SparseDoc* bag : bags) bag_entries += bag->ids.size();
  // Items are hidden units, not documents, because two documents sharing a word would add to the
  // same weights from different threads.
  step.loop(h, bag_entries + b, [&](std::size_t j) {
    double* row = g.w1.data() + j * w;
    for (std::size_t d = 0; d < b; ++d) {
      const double gz = g_z1(d, j);
      // A unit shut off by the ReLU has gradient 0 here, so its pass over the bag is skipped.
      if (gz == 0.0) continue;
      const SparseDoc& bag = *bags[d];
      for (std::size_t t = 0; t < bag.ids.size(); ++t) row[bag.ids[t]] += bag.counts[t] * gz;
    }
  });
  // This can share the step with the loop above: with word ids below V, the loop writes the
  // columns of w1's gradient before V and the product those from V on.
  if (x > 0)
    step.product({Trans::Yes, Trans::No, h, x, b, 1.0, g_z1.data.data(), ld(h), extra.data.data(), ld(x), 1.0,
                  g.w1.data() + v, ld(w)});
  step.run(threads);
}

}  // namespace merova
