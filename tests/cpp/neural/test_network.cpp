// Network building, bags, the first layer, batch normalisation, Adam, the draws and the
// tiled products of the neural kit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>

#include "models/neural/adam.hpp"
#include "models/neural/batch_norm.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/network.hpp"
#include "core/random/samplers.hpp"
#include "models/neural/products.hpp"
#include "neural/neural_fixtures.hpp"
#include "support/errors.hpp"

namespace merova::neural_network_test {
namespace {

using test_neural::random_matrix;

// Outputs of a fresh generator left after `count` 64-bit draws: the next one tells where a
// generator stands.
std::uint64_t output_after(std::uint64_t seed, std::size_t count) {
  // Comparing one output stands in for comparing positions in the stream. With a count of 3 this
  // returns the fourth output, which is what a generator that made three draws gives next.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(seed);
  for (std::size_t i = 0; i < count; ++i) rng.next_u64();
  return rng.next_u64();
}

// Pins both the number of random draws and their order for each layout, since a change in either
// would give different initial weights for the same seed.
TEST(NeuralNetwork, BuildDrawsEachLayoutInItsOrder) {
  const std::size_t v = 5, h = 3, k = 2, e = 4;
  struct Case {
    EncoderKind kind;
    std::size_t e, input_count, fan_in;
  };
  // With these sizes the input weights number 15, 27, 27 and 30. EmbeddingOnly keeps the
  // bag-of-words columns in its rows, 5 + 4 = 9 wide, but its fan-in counts just the 4 feature
  // columns it reads.
  for (const Case& c : {Case{EncoderKind::Bow, 0, h * v, v}, Case{EncoderKind::BowFeatures, e, h * (v + e), v + e},
                        Case{EncoderKind::EmbeddingOnly, e, h * (v + e), e},
                        Case{EncoderKind::BowAdaptedEmbedding, e, h * 2 * v, 2 * v}}) {
    ChaCha8 rng = seed_rng_from_u64<ChaCha8>(11);
    const Weights w = build_weights(v, c.e, h, k, c.kind, rng);
    const bool adapted = c.kind == EncoderKind::BowAdaptedEmbedding;
    const std::size_t adapter = adapted ? v * e : 0;
    // One draw per weight and none for the biases. For Bow that is 15 + 0 + 9 + 12 + 10 = 46, so
    // the generator's next output must be the 47th.
    const std::size_t draws = c.input_count + adapter + h * h + 2 * k * h + k * v;
    EXPECT_EQ(rng.next_u64(), output_after(11, draws));
    EXPECT_EQ(w.input_weight.size(), c.input_count);
    EXPECT_EQ(input_width(w) * h, c.input_count);
    EXPECT_EQ(w.adapter_weight.size(), adapter);
    EXPECT_EQ(w.adapter_bias, std::vector<double>(adapted ? v : 0, 0.0));
    // The input layer first, with its fan-in, then (kind 2) the adapter, then the hidden layer.
    ChaCha8 ref = seed_rng_from_u64<ChaCha8>(11);
    // The reference generator walks the same stream, so these comparisons depend on their order: a
    // layer checked out of turn would be compared with another layer's draws.
    EXPECT_EQ(w.input_weight, init_uniform(c.input_count, c.fan_in, ref));
    if (adapted) {
      EXPECT_EQ(w.adapter_weight, init_uniform(v * e, e, ref));
    }
    EXPECT_EQ(w.hidden_weight, init_uniform(h * h, h, ref));
    EXPECT_EQ(w.mean_weight, init_uniform(k * h, h, ref));
    EXPECT_EQ(w.logvar_weight, init_uniform(k * h, h, ref));
    // The fan-in of the topic-word weights is the number of topics, because each word's output
    // sums over k topics.
    EXPECT_EQ(w.topic_word_weight, init_uniform(k * v, k, ref));
    ChaCha8 again = seed_rng_from_u64<ChaCha8>(11);
    EXPECT_EQ(build_weights(v, c.e, h, k, c.kind, again), w);
    validate_record(w);
  }
}

TEST(NeuralNetwork, InitUniformScaleAndFanInZero) {
  ChaCha8 a = seed_rng_from_u64<ChaCha8>(5), b = seed_rng_from_u64<ChaCha8>(5);
  const std::vector<double> zero_fan = init_uniform(50, 0, a);
  for (std::size_t i = 0; i < zero_fan.size(); ++i) {
    EXPECT_EQ(zero_fan[i], uniform01(b) * 2.0 - 1.0);  // scale 1, not infinity
    EXPECT_TRUE(zero_fan[i] >= -1.0 && zero_fan[i] < 1.0);
  }
  // A fan-in of 16 gives the scale 1/sqrt(16) = 0.25, which bounds the draws.
  for (double x : init_uniform(50, 16, a)) EXPECT_TRUE(x >= -0.25 && x < 0.25);
  // Any fan-in: (2u - 1) times 1/sqrt(fan_in), bit for bit.
  ChaCha8 c = seed_rng_from_u64<ChaCha8>(8), d = seed_rng_from_u64<ChaCha8>(8);
  const std::vector<double> fan_five = init_uniform(40, 5, c);
  for (double x : fan_five) EXPECT_EQ(x, (2.0 * uniform01(d) - 1.0) * (1.0 / std::sqrt(5.0)));
  // Generator a has made 50 + 50 draws by now, so its next output must be the 101st.
  const std::uint64_t before = output_after(5, 100);
  EXPECT_TRUE(init_uniform(0, 3, a).empty());
  EXPECT_EQ(a.next_u64(), before);  // no draw for n = 0
}

TEST(NeuralNetwork, BagsAndSoftplus) {
  // The unsorted tokens must come back with ascending ids and merged repeats: word 4 occurs three
  // times in five tokens, so its count is 3 and its frequency 3/5 = 0.6.
  const std::vector<std::uint32_t> tokens = {4, 1, 4, 4, 0};
  const SparseDoc counts = bow_counts(tokens), freqs = bow_frequencies(tokens);
  EXPECT_EQ(counts.ids, (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_EQ(counts.counts, (std::vector<double>{1, 1, 3}));
  EXPECT_EQ(freqs.counts, (std::vector<double>{0.2, 0.2, 0.6}));
  EXPECT_EQ(doc_length(counts), 5.0);
  EXPECT_EQ(bow_frequencies(std::vector<std::uint32_t>{3}).counts, std::vector<double>{1.0});
  EXPECT_TRUE(bow_frequencies({}).ids.empty());
  EXPECT_EQ(doc_length(bow_counts({})), 0.0);
  // Evaluating log(1 + exp(1000)) directly would overflow to infinity, so the exact result here
  // requires a form that avoids the large exponential. At -1000 the true value is below the
  // smallest double and becomes 0.
  EXPECT_EQ(softplus(1000.0), 1000.0);
  EXPECT_EQ(softplus(-1000.0), 0.0);
  EXPECT_NEAR(softplus(0.0), std::log(2.0), 1e-16);
  EXPECT_EQ(logistic(0.0), 0.5);
  EXPECT_EQ(logistic(-1000.0), 0.0);
  EXPECT_EQ(logistic(1000.0), 1.0);
}

TEST(NeuralNetwork, InputLayerPerLayout) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(8);
  const std::vector<double> extra = {0.5, -1.5};
  const SparseDoc bow = bow_frequencies(std::vector<std::uint32_t>{1, 3, 3});
  const SparseDoc empty;
  for (EncoderKind kind : {EncoderKind::Bow, EncoderKind::BowFeatures, EncoderKind::BowAdaptedEmbedding,
                           EncoderKind::EmbeddingOnly}) {
    const std::size_t e = kind == EncoderKind::Bow ? 0 : 2;
    Weights w = build_weights(6, e, 3, 2, kind, rng);
    for (double& b : w.input_bias) b = uniform01(rng);
    for (double& b : w.adapter_bias) b = uniform01(rng);
    // Each row of the input weights holds the 6 vocabulary columns first and then the features or
    // the adapted embedding, so the second part starts at column 6 in the loops below.
    const std::size_t s = input_width(w);
    const InputLayer out = encode_input_layer(w, bow, extra);
    // The scalar loop of the layer, term by term.
    std::vector<double> adapted;
    if (kind == EncoderKind::BowAdaptedEmbedding) {
      for (std::size_t i = 0; i < 6; ++i) {
        double a = w.adapter_bias[i];
        for (std::size_t c = 0; c < e; ++c) a += extra[c] * w.adapter_weight[i * e + c];
        adapted.push_back(a);
      }
    }
    EXPECT_EQ(out.adapted, adapted);
    for (std::size_t j = 0; j < 3; ++j) {
      // The result is compared bit for bit, so the terms must be added in this order: bias, bag of
      // words, then features or adapted values. Another order could round differently.
      double p = w.input_bias[j];
      if (kind != EncoderKind::EmbeddingOnly)
        for (std::size_t t = 0; t < bow.ids.size(); ++t) p += bow.counts[t] * w.input_weight[j * s + bow.ids[t]];
      if (kind == EncoderKind::BowFeatures || kind == EncoderKind::EmbeddingOnly)
        for (std::size_t c = 0; c < e; ++c) p += extra[c] * w.input_weight[j * s + 6 + c];
      // The adapted vector is empty for the other layouts, so this loop adds nothing there.
      for (std::size_t i = 0; i < adapted.size(); ++i) p += adapted[i] * w.input_weight[j * s + 6 + i];
      EXPECT_EQ(out.input_pre[j], p);
      EXPECT_EQ(out.input_act[j], softplus(p));
    }
    // A document without words is valid input. With Bow only the bias remains, while the adapted
    // embedding still contributes, because it is computed from the features alone.
    const InputLayer none = encode_input_layer(w, empty, extra);
    if (kind == EncoderKind::Bow) {
      EXPECT_EQ(none.input_pre, w.input_bias);
    }
    if (kind == EncoderKind::BowAdaptedEmbedding) {
      EXPECT_NE(none.input_pre, w.input_bias);
    }
    if (kind == EncoderKind::EmbeddingOnly) {
      // Large values in the vocabulary columns would change the result at once if EmbeddingOnly
      // read them.
      Weights other = w;
      for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t c = 0; c < 6; ++c) other.input_weight[j * s + c] = 100.0;
      EXPECT_EQ(encode_input_layer(other, bow, extra).input_pre, out.input_pre);
    }
  }
}

TEST(NeuralNetwork, ExactRowKernelKeepsEachDocumentsBits) {
  // Any block of documents gives each document the bits of the plain loop.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  // The matrix is stored with 3 columns more than the product uses, so the kernel must step by the
  // stride cols + 3 and not by cols.
  const std::size_t docs = 19, rows = 5, cols = 300;
  const Matrix x = random_matrix(docs, cols, rng), m = random_matrix(rows, cols + 3, rng), init = random_matrix(docs, rows, rng);
  std::vector<const double*> ptrs(docs);
  for (std::size_t d = 0; d < docs; ++d) ptrs[d] = x.row(d).data();
  Matrix out(docs, rows);
  // Each document starts from its own row of init, since the stride between starting rows is the
  // number of rows of m.
  rows_times_matrix_exact(docs, rows, cols, ptrs.data(), m.data.data(), cols + 3, init.data.data(), rows,
                          out.data.data(), rows);
  for (std::size_t d = 0; d < docs; ++d)
    for (std::size_t r = 0; r < rows; ++r) {
      // Equality of bits holds when the terms are added one at a time to the starting value in
      // ascending column order. Summing the products first and adding init last could round
      // differently.
      double acc = init(d, r);
      for (std::size_t c = 0; c < cols; ++c) acc += x(d, c) * m(r, c);
      EXPECT_EQ(out(d, r), acc);
    }
  Matrix one(1, rows);
  // A stride of 0 makes every document start from the same row of init. Document 7 is computed
  // alone here and within the block of 19 below, and both must give the same bits.
  rows_times_matrix_exact(1, rows, cols, ptrs.data() + 7, m.data.data(), cols + 3, init.row(0).data(), 0,
                          one.data.data(), rows);
  Matrix seven(docs, rows);
  rows_times_matrix_exact(docs, rows, cols, ptrs.data(), m.data.data(), cols + 3, init.row(0).data(), 0,
                          seven.data.data(), rows);
  for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(one(0, r), seven(7, r));
}

TEST(NeuralNetwork, GradientSetHelpers) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(1);
  const Weights w = build_weights(4, 2, 3, 2, EncoderKind::BowAdaptedEmbedding, rng);
  WeightGrads g = zero_grads_like(w);
  const auto wt = tensors(w);
  const auto gt = tensors(g);
  for (std::size_t i = 0; i < kNetworkTensors; ++i) EXPECT_EQ(*gt[i], std::vector<double>(wt[i]->size(), 0.0));
  // Each tensor is numbered from 1 separately, so the four adapter biases are 1, 2, 3, 4 and
  // become 0.5, 1, 1.5, 2 after halving.
  for (auto* t : tensors(g)) std::iota(t->begin(), t->end(), 1.0);
  scale_grads(g, 0.5);
  EXPECT_EQ(g.adapter_bias, (std::vector<double>{0.5, 1, 1.5, 2}));
  // Clearing keeps the tensors' sizes, so the set can be reused for another pass and still equals
  // a newly made one.
  zero_grads(g);
  EXPECT_EQ(g, zero_grads_like(w));
  ChaCha8 r2 = seed_rng_from_u64<ChaCha8>(1);
  EXPECT_TRUE(zero_grads_like(build_weights(4, 0, 3, 2, EncoderKind::Bow, r2)).adapter_weight.empty());
}

TEST(NeuralBatchNorm, TrainingPassAndItsStatistics) {
  Matrix x(2, 2);
  // Column 0 holds 1 and 3: the mean is 2 and the reported variance divides by n - 1, giving 2.
  // The normalisation divides by n instead, giving 1, and adds 1e-5 before the root. Column 1
  // holds 2 and 6, which gives 8 and 4 in the same way.
  x.data = {1, 2, 3, 6};
  const BatchNormTrainResult r = batch_norm_forward_train(x);
  EXPECT_EQ(r.stats.batch_mean, (std::vector<double>{2, 4}));
  EXPECT_EQ(r.stats.batch_var, (std::vector<double>{2, 8}));
  EXPECT_EQ(r.cache.inv_std, (std::vector<double>{1 / std::sqrt(1.00001), 1 / std::sqrt(4.00001)}));
  EXPECT_NEAR(r.output(0, 0), -0.999995, 1e-6);
  EXPECT_NEAR(r.output(0, 1), -0.99999875, 1e-8);
  EXPECT_NEAR(r.output(1, 0), 0.999995, 1e-6);
  EXPECT_NEAR(r.output(1, 1), 0.99999875, 1e-8);
  // The layer has no learned scale or shift, so its output is the normalised value itself.
  EXPECT_EQ(r.output, r.cache.x_hat);
  // Constant columns have zero variance. The added 1e-5 keeps the inverse deviation finite, about
  // 316, and the centred values stay exactly 0.
  Matrix same(3, 2, 1.5);
  const BatchNormTrainResult z = batch_norm_forward_train(same);
  EXPECT_EQ(z.output.data, std::vector<double>(6, 0.0));
  EXPECT_EQ(z.stats.batch_var, std::vector<double>(2, 0.0));
  EXPECT_EQ(z.cache.inv_std[0], 1 / std::sqrt(1e-5));
  // With one document the n - 1 divisor would be 0, so a batch that small is refused with an
  // error.
  EXPECT_EQ(test_support::error_message_of(ErrorKind::RuntimeError, [] { batch_norm_forward_train(Matrix(1, 3)); }),
            "BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
}

TEST(NeuralBatchNorm, EvaluationRunningUpdateAndBackward) {
  BatchNorm layer = init_batch_norm(1);
  // A new layer starts from running mean 0 and running variance 1, so evaluation only divides by
  // the root of 1.00001.
  EXPECT_EQ(batch_norm_forward_eval(layer, std::vector<double>{2.0}), std::vector<double>{2.0 / std::sqrt(1.00001)});
  // The update gives the batch a weight of 0.1: the mean becomes 0.9 * 0 + 0.1 * 2 = 0.2 and the
  // variance 0.9 * 1 + 0.1 * 3 = 1.2.
  update_running(layer, BatchNormStats{{2.0}, {3.0}});
  EXPECT_NEAR(layer.running_mean[0], 0.2, 1e-16);
  EXPECT_NEAR(layer.running_var[0], 1.2, 1e-15);
  EXPECT_TRUE(init_batch_norm(0).running_mean.empty());

  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(2);
  const Matrix x = random_matrix(4, 3, rng);
  const BatchNormTrainResult r = batch_norm_forward_train(x);
  // The normalised values of a column sum to 0 for any input, so an upstream gradient that is
  // equal across documents must cancel.
  Matrix flat(4, 3, 0.75);
  for (double g : batch_norm_backward(flat, r.cache).data) EXPECT_NEAR(g, 0.0, 1e-12);
  // Against central differences of sum(c * output).
  const Matrix c = random_matrix(4, 3, rng);
  const Matrix dx = batch_norm_backward(c, r.cache);
  Matrix probe = x;
  for (std::size_t i = 0; i < probe.size(); ++i) {
    // Moving one entry shifts its column's mean and variance and so changes the other rows too.
    // The difference is therefore taken over the sum of all outputs.
    auto f = [&](double delta) {
      Matrix p = probe;
      p.data[i] += delta;
      const Matrix y = batch_norm_forward_train(p).output;
      double s = 0.0;
      for (std::size_t j = 0; j < y.size(); ++j) s += c.data[j] * y.data[j];
      return s;
    };
    EXPECT_NEAR(dx.data[i], (f(1e-6) - f(-1e-6)) / 2e-6, 1e-7);
  }
}

TEST(NeuralBatchNorm, ColumnCutsHaveTheBitsOfTheWholePass) {
  // Seven rows over 600 columns (three of the pass's column blocks), cut unevenly and across
  // the blocks' edges.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(5);
  const Matrix x = random_matrix(7, 600, rng, 3.0);
  const std::size_t cuts[] = {0, 5, 300, 513, 600};
  // The pass works in place, so x_hat starts as a copy of the input and ends as the normalised
  // output.
  BatchNormCache whole{x, {}};
  BatchNormStats whole_stats;
  batch_norm_train_in_place(whole.x_hat, whole.inv_std, whole_stats, 1);
  BatchNormCache cut{x, {}};
  BatchNormStats cut_stats;
  // This call must come first: it sizes the inverse deviations and statistics, and the column
  // calls then fill separate ranges of them.
  batch_norm_train_shape(cut.x_hat, cut.inv_std, cut_stats);
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    batch_norm_train_columns(cut.x_hat, cut.inv_std, cut_stats, cuts[i], cuts[i + 1]);
  EXPECT_EQ(cut.x_hat, whole.x_hat);
  EXPECT_EQ(cut.inv_std, whole.inv_std);
  EXPECT_EQ(cut_stats.batch_mean, whole_stats.batch_mean);
  EXPECT_EQ(cut_stats.batch_var, whole_stats.batch_var);

  const Matrix dy = random_matrix(7, 600, rng);
  const Matrix want = batch_norm_backward(dy, whole);
  // One run writes to a separate matrix and the other passes the same matrix as input and output.
  // The second gives the right bits only if a column's gradients are read before they are
  // overwritten.
  Matrix apart(7, 600, 0.0), in_place = dy;
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    batch_norm_backward_columns(dy, whole, apart, cuts[i], cuts[i + 1]);
    batch_norm_backward_columns(in_place, whole, in_place, cuts[i], cuts[i + 1]);
  }
  EXPECT_EQ(apart, want);
  EXPECT_EQ(in_place, want);
  EXPECT_EQ(test_support::error_message_of(ErrorKind::RuntimeError,
                                           [&] { batch_norm_train_shape(Matrix(1, 3), cut.inv_std, cut_stats); }),
            "BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
}

TEST(NeuralTeamStep, ProductsLoopsAndAftersHaveTheBitsOfTheirOwnRuns) {
  // Products cut into tiles along the columns only, along both sides, one tile, none, and one
  // added onto C (beta 1); each product's `after` of each kind must see finished values, be
  // given every entry of C exactly once, and leave C as the product alone makes it.
  struct Case {
    bool ta, tb;
    std::size_t m, n, k;
    double beta;
  };
  const Case cases[] = {{false, false, 40, 4000, 30, 0.0},
                        {true, false, 533, 517, 41, 0.0},
                        {false, true, 10, 12, 7, 0.0},
                        {false, false, 0, 9, 5, 0.0},
                        {true, true, 300, 70, 90, 1.0}};
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  std::vector<Matrix> as, bs, start, want;
  for (const Case& c : cases) {
    // A transposed operand is stored the other way round, so A is k x m when ta is set, and B is n
    // x k when tb is set.
    as.push_back(c.ta ? random_matrix(c.k, c.m, rng) : random_matrix(c.m, c.k, rng));
    bs.push_back(c.tb ? random_matrix(c.n, c.k, rng) : random_matrix(c.k, c.n, rng));
    // C starts with random values, so a product with beta 0 must discard them and the one with
    // beta 1 must keep them in its sum.
    start.push_back(random_matrix(c.m, c.n, rng));
  }
  auto product_of = [&](std::size_t i, Matrix& out) {
    const Case& c = cases[i];
    return GemmProduct{c.ta ? Trans::Yes : Trans::No, c.tb ? Trans::Yes : Trans::No, c.m, c.n, c.k, 1.0,
                       as[i].data.data(), std::max<std::size_t>(as[i].cols, 1), bs[i].data.data(),
                       std::max<std::size_t>(bs[i].cols, 1), c.beta, out.data.data(), std::max<std::size_t>(c.n, 1)};
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The expected result comes from running each product alone on one thread.
    want.push_back(start[i]);
    const GemmProduct g = product_of(i, want[i]);
    neural_gemm(g.trans_a, g.trans_b, g.m, g.n, g.k, g.a, g.lda, g.b, g.ldb, g.beta, g.c, g.ldc, 1);
  }
  using After = TeamStep::After;
  for (const After when : {After::EachTile, After::WholeRows, After::WholeColumns}) {
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(when) << " after, " << threads << " threads");
      // The step keeps raw pointers into these matrices, so they are all created before the first
      // product is queued and are not resized until the runs are over.
      std::vector<Matrix> got = start;
      std::vector<std::vector<int>> seen;
      // Plain integers suffice for the entry counts because the tiles of a product must not
      // overlap. The two counters below are shared by tiles on different threads and so are
      // atomic.
      for (const Case& c : cases) seen.emplace_back(c.m * c.n, 0);
      std::atomic<int> unfinished{0}, misshapen{0};
      std::vector<double> items(50, 0.0);
      TeamStep step;
      for (std::size_t i = 0; i < std::size(cases); ++i)
        step.product(
            product_of(i, got[i]),
            [&, i](const TeamStep::Tile& t) {
              const std::size_t n = cases[i].n;
              // Under WholeRows a tile must span all n columns, and under WholeColumns all m rows.
              // Otherwise the callback would see a row or column that is only partly handed over.
              if (t.product != i || (when == After::WholeRows && (t.j0 != 0 || t.cols != n)) ||
                  (when == After::WholeColumns && (t.i0 != 0 || t.rows != cases[i].m)))
                ++misshapen;
              for (std::size_t r = t.i0; r < t.i0 + t.rows; ++r)
                for (std::size_t j = t.j0; j < t.j0 + t.cols; ++j) {
                  ++seen[i][r * n + j];
                  // The callback runs before the whole step has ended, so an entry that still
                  // lacked part of its sum would differ from the expected bits here.
                  if (got[i].data[r * n + j] != want[i].data[r * n + j]) ++unfinished;
                }
            },
            when);
      // Each item writes only its own slot, so the items can run in any order and on any thread.
      step.loop(items.size(), 1 << 12, [&](std::size_t j) { items[j] = std::sqrt(static_cast<double>(j)); });
      step.loop(0, 1, [](std::size_t) { ADD_FAILURE() << "an item of an empty loop"; });
      step.run(threads);
      EXPECT_EQ(unfinished.load(), 0);
      EXPECT_EQ(misshapen.load(), 0);
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i], want[i]) << "product " << i;
        EXPECT_EQ(seen[i], std::vector<int>(cases[i].m * cases[i].n, 1)) << "product " << i;
      }
      for (std::size_t j = 0; j < items.size(); ++j) EXPECT_EQ(items[j], std::sqrt(static_cast<double>(j)));
      // The last product has beta 1, so running it a second time would add it onto C again and
      // break the equality below.
      step.run(threads);  // the step forgot what it ran
      EXPECT_EQ(got, want);
    }
  }
}

TEST(NeuralAdam, StepsOfTheNetworkState) {
  // Only two of the tensors hold values. The others stay empty and must pass through the step
  // without trouble.
  Weights w;
  w.input_weight = {0.5};
  w.input_bias = {0.5};
  WeightGrads g = zero_grads_like(w);
  g.input_weight = {0.1};
  AdamState s = init_adam_state(w, 0.002, 0.99);
  adam_step(s, w, g);
  // On the first step the bias correction cancels both betas, so the move is rate * g / (|g| +
  // 1e-8) = 0.002 * 0.1 / 0.10000001, about 0.0019999998.
  EXPECT_EQ(w.input_weight[0], 0.49800000019999996);
  EXPECT_EQ(w.input_bias[0], 0.5);  // a zero gradient leaves the parameter as it was
  adam_step(s, w, g);
  EXPECT_EQ(w.input_weight[0], 0.4960000004);
  for (const AdamTensorState& e : s.entries) EXPECT_EQ(e.step, 2u);  // empty tensors count too
  EXPECT_EQ(s.entries.size(), kNetworkTensors);

  Weights v;
  v.input_weight = {0.5};
  WeightGrads gv = zero_grads_like(v);
  gv.input_weight = {-0.1};
  AdamState sv = init_adam_state(v, 0.002, 0.9);
  adam_step(sv, v, gv);
  // The first move has the same size under another beta1, and the negative gradient turns it
  // upwards.
  EXPECT_EQ(v.input_weight[0], 0.5019999998);
}

TEST(NeuralAdam, OneStepOverEveryTensorMatchesEachTensorsOwnUpdate) {
  // Tensors of several chunks, of one, and empty, each with settings of its own: the one loop
  // over all of their chunks must give every element its own tensor's update, on any team.
  const std::size_t sizes[kNetworkTensors] = {2 * 8192 + 5, 1, 0, 8193, 8192, 3, 0, 40000, 2, 9000, 7};
  Weights start;
  WeightGrads grads;
  auto params = tensors(start);
  auto g = tensors(grads);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(9);
  for (std::size_t i = 0; i < kNetworkTensors; ++i) {
    // The arrays hold pointers to the tensors, so resizing through them shapes the weight and
    // gradient sets themselves.
    params[i]->resize(sizes[i]);
    g[i]->resize(sizes[i]);
    for (double& x : *params[i]) x = uniform01(rng) - 0.5;
    for (double& x : *g[i]) x = uniform01(rng) - 0.5;
  }
  // The state is created after the resizing because its moments must match the tensors' lengths.
  AdamState init = init_adam_state(start, 0.01, 0.9);
  for (std::size_t i = 0; i < kNetworkTensors; ++i) {
    // Different rates and decays per tensor make a mix-up visible: an element updated with its
    // neighbour's settings would end at another value.
    init.entries[i].learning_rate = 0.001 * static_cast<double>(i + 1);
    init.entries[i].weight_decay = 0.01 * static_cast<double>(i);
  }
  Weights want = start;
  AdamState ref = init;
  auto want_params = tensors(want);
  for (int step = 0; step < 2; ++step)
    for (std::size_t i = 0; i < kNetworkTensors; ++i) {
      AdamTensorState& e = ref.entries[i];
      // The count is raised before the update, since the bias correction divides by 1 - beta^step,
      // which is 0 at step 0.
      e.step += 1;
      adam_update(e.step, e.learning_rate, e.beta1, e.weight_decay, *want_params[i], *g[i], e.first_moment,
                  e.second_moment);
    }
  for (int threads : {1, 4}) {
    Weights w = start;
    AdamState s = init;
    adam_step(s, w, grads, threads);
    // The second step starts from non-zero moments, so it also checks that the first one stored
    // them correctly.
    adam_step(s, w, grads, threads);
    auto got = tensors(w);
    for (std::size_t i = 0; i < kNetworkTensors; ++i) {
      EXPECT_EQ(*got[i], *want_params[i]) << "tensor " << i << ", " << threads << " threads";
      EXPECT_EQ(s.entries[i].first_moment, ref.entries[i].first_moment) << i;
      EXPECT_EQ(s.entries[i].second_moment, ref.entries[i].second_moment) << i;
      EXPECT_EQ(s.entries[i].step, 2u);
    }
  }
}

TEST(NeuralAdam, PerTensorSlot) {
  AdamSlot slot = init_adam_slot(3, 0.01, 0.0);
  std::vector<double> p = {1.0, -2.0, 3.0};
  adam_slot_step(slot, p, std::vector<double>{0.5, -0.25, 0.0});
  // The first step moves by about the learning rate whatever the gradient's size: 0.5 and -0.25
  // both give a move of 0.01, in opposite directions.
  EXPECT_NEAR(p[0], 1.0 - 0.01, 1e-9);
  EXPECT_NEAR(p[1], -2.0 + 0.01, 1e-9);
  EXPECT_EQ(p[2], 3.0);
  EXPECT_EQ(slot.step, 1u);
  // A zero gradient with weight decay still pulls towards 0; only the common prefix moves.
  AdamSlot decay = init_adam_slot(2, 0.01, 0.5);
  std::vector<double> q = {1.0, 1.0, 7.0};
  // The slot covers 2 values, the parameters hold 3 and the gradient 1, so just the first element
  // is updated.
  adam_slot_step(decay, q, std::vector<double>{0.0});
  EXPECT_LT(q[0], 1.0);
  EXPECT_EQ(q[1], 1.0);
  EXPECT_EQ(q[2], 7.0);
}

TEST(NeuralDraws, ShuffleAndMinibatchDraws) {
  std::vector<std::size_t> order(6);
  std::iota(order.begin(), order.end(), 0);
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(4);
  shuffle_in_place(order, rng);
  EXPECT_EQ(rng.next_u64(), output_after(4, 5));  // D - 1 draws
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  // The swaps of the draws, by hand.
  ChaCha8 ref = seed_rng_from_u64<ChaCha8>(4);
  std::vector<std::size_t> by_hand = {0, 1, 2, 3, 4, 5};
  // This walks down from the last position and swaps it with one at or below it: at k = 5 a draw
  // of 0.5 gives index 3. The minimum keeps the index at k if the product rounds up to k + 1.
  for (std::size_t k = 5; k >= 1; --k) std::swap(by_hand[k], by_hand[std::min<std::size_t>(k, (k + 1) * uniform01(ref))]);
  EXPECT_EQ(order, by_hand);
  std::vector<std::size_t> one = {0};
  shuffle_in_place(one, rng);
  // Five shuffle draws and the one read by the check above make six, so the next output must be
  // the seventh if a single document draws nothing.
  EXPECT_EQ(rng.next_u64(), output_after(4, 6));  // nothing drawn for one document

  // The empty middle document keeps its place with length 0, so document ids still index the bags
  // directly.
  const TrainingBags bags = build_training_bags(std::vector<std::vector<std::uint32_t>>{{0, 0, 1}, {}, {2}});
  EXPECT_EQ(bags.encoder_bows[0].counts, (std::vector<double>{2.0 / 3.0, 1.0 / 3.0}));
  EXPECT_EQ(bags.bows[0].counts, (std::vector<double>{2, 1}));
  EXPECT_EQ(bags.doc_lengths, (std::vector<double>{3, 0, 1}));
  Minibatch batch;
  const std::vector<std::size_t> ids = {2, 0};
  gather_minibatch(bags, ids, nullptr, 3, 4, batch);
  EXPECT_EQ(batch.size(), 2u);
  // The batch points into the bags instead of copying them, so the bags must outlive it. Its rows
  // follow the order of ids, so row 0 is document 2.
  EXPECT_EQ(batch.bows[0], &bags.bows[2]);
  ChaCha8 draws = seed_rng_from_u64<ChaCha8>(6);
  draw_noise_and_masks(draws, keep_probability(0.25), batch);
  // Two draws for each of the 2 x 3 normals, then one for each of the 2 x 4 hidden and 2 x 3 topic
  // mask entries: 12 + 8 + 6 = 26.
  EXPECT_EQ(draws.next_u64(), output_after(6, 2 * 2 * 3 + 2 * 4 + 2 * 3));
  ChaCha8 expect = seed_rng_from_u64<ChaCha8>(6);
  for (double z : batch.noise.data) EXPECT_EQ(z, sample_normal(expect));
  // The hidden masks are drawn before the topic masks. Kept entries are scaled by 1/0.75, so a
  // mask entry averages 0.75 * 1/0.75 = 1.
  for (const Matrix* m : {&batch.hidden_masks, &batch.theta_masks})
    for (double x : m->data) EXPECT_EQ(x, uniform01(expect) < 0.75 ? 1.0 / 0.75 : 0.0);
  EXPECT_EQ(keep_probability(0.0), 1.0);
  // A dropout rate above 1 would give a negative keep probability. The floor of 1e-6 keeps the
  // scale 1/keep finite.
  EXPECT_EQ(keep_probability(1.5), 1e-6);
}

TEST(NeuralProducts, TiledProductMatchesGemmAtEveryTeamSize) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(12);
  struct Shape {
    std::size_t m, n, k;
    Trans ta, tb;
    double beta;
  };
  // The shape with k = 0 sums over nothing, so with beta 1 it must leave C as it was.
  for (const Shape& s : {Shape{200, 700, 50, Trans::No, Trans::Yes, 0.0}, Shape{40, 900, 200, Trans::Yes, Trans::No, 1.0},
                         Shape{200, 50, 3000, Trans::No, Trans::Yes, 0.0}, Shape{3, 7, 0, Trans::No, Trans::No, 1.0},
                         Shape{1, 1, 5, Trans::Yes, Trans::Yes, 0.0}}) {
    // These are the stored dimensions before transposition: for 200 x 50 with k = 3000 and B
    // transposed, A is 200 x 3000 and B is 50 x 3000.
    const std::size_t ar = s.ta == Trans::No ? s.m : s.k, ac = s.ta == Trans::No ? s.k : s.m;
    const std::size_t br = s.tb == Trans::No ? s.k : s.n, bc = s.tb == Trans::No ? s.n : s.k;
    const Matrix a = random_matrix(ar, ac, rng), b = random_matrix(br, bc, rng), c0 = random_matrix(s.m, s.n, rng);
    Matrix ref = c0;
    gemm(s.ta, s.tb, s.m, s.n, s.k, 1.0, a.data.data(), std::max<std::size_t>(ac, 1), b.data.data(),
         std::max<std::size_t>(bc, 1), s.beta, ref.data.data(), s.n);
    Matrix one = c0, all = c0;
    neural_gemm(s.ta, s.tb, s.m, s.n, s.k, a.data.data(), std::max<std::size_t>(ac, 1), b.data.data(),
                std::max<std::size_t>(bc, 1), s.beta, one.data.data(), s.n, 1);
    neural_gemm(s.ta, s.tb, s.m, s.n, s.k, a.data.data(), std::max<std::size_t>(ac, 1), b.data.data(),
                std::max<std::size_t>(bc, 1), s.beta, all.data.data(), s.n, 0);
    // The thread setting must not change a single bit, while gemm may add the terms in another
    // order and is only matched to 1e-11.
    EXPECT_EQ(one, all);
    for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(one.data[i], ref.data[i], 1e-11);
  }
}

}  // namespace
}  // namespace merova::neural_network_test
