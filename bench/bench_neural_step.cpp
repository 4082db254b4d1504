// One training step of the neural kit (forward pass with the running-statistics update,
// backward pass, Adam step) on a minibatch read from a file that bench_neural.py writes, timed
// per part. Prints one JSON line.
//
//   bench_neural_step DATA KIND H K THREADS STEPS
//
// DATA: u64 B, V, E; per document u64 n and n pairs (u64 word id, f64 count); then B x E
// f64 embedding values.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <vector>

#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/forward.hpp"

using namespace merova;

namespace {

// Values are read as raw 8-byte words in the host's byte order. Once the stream has failed, later
// calls return 0, so main can test the stream once after all its reads.
std::uint64_t read_u64(std::ifstream& in) {
  std::uint64_t v = 0;
  in.read(reinterpret_cast<char*>(&v), 8);
  return v;
}

double read_f64(std::ifstream& in) {
  double v = 0;
  in.read(reinterpret_cast<char*>(&v), 8);
  return v;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench_neural_step DATA KIND H K THREADS STEPS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // KIND is the enumerator's integer value, cast without a range check.
  const auto kind = static_cast<EncoderKind>(std::atoi(argv[2]));
  const std::size_t h = std::strtoull(argv[3], nullptr, 10), k = std::strtoull(argv[4], nullptr, 10);
  const int threads = std::atoi(argv[5]);
  const int steps = std::atoi(argv[6]);
  // Declarators are initialised left to right, so the three reads follow the header's order B, V,
  // E.
  const std::size_t b = read_u64(in), v = read_u64(in), e_file = read_u64(in);
  TrainingBags bags;
  std::size_t nnz = 0;
  for (std::size_t d = 0; d < b; ++d) {
    SparseDoc counts;
    const std::size_t n = read_u64(in);
    for (std::size_t i = 0; i < n; ++i) {
      counts.ids.push_back(read_u64(in));
      counts.counts.push_back(read_f64(in));
    }
    nnz += n;
    const double len = doc_length(counts);
    SparseDoc freqs = counts;
    // The encoder gets counts divided by document length, while the raw counts are kept in
    // bags.bows. With length 4, a count of 3 becomes 0.75; the floor of 1 keeps a zero length from
    // dividing by zero.
    for (double& c : freqs.counts) c = c / std::max(len, 1.0);
    bags.encoder_bows.push_back(std::move(freqs));
    bags.bows.push_back(std::move(counts));
    bags.doc_lengths.push_back(len);
  }
  // The embedding block is read for every KIND, though only the adapted encoder is handed it.
  Matrix embeddings(b, e_file);
  for (double& x : embeddings.data) x = read_f64(in);
  if (!in) {
    std::fprintf(stderr, "truncated data file\n");
    return 1;
  }
  const bool adapted = kind == EncoderKind::BowAdaptedEmbedding;
  const std::size_t e = adapted ? e_file : 0;

  // One generator serves the initial weights and then the noise and masks, so changing the order
  // of these calls changes the numbers each receives.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(13);
  Weights w = build_weights(v, e, h, k, kind, rng);
  BatchNorm mean_norm = init_batch_norm(k), logvar_norm = init_batch_norm(k), decoder_norm = init_batch_norm(v);
  AdamState adam = init_adam_state(w, 0.002, 0.99);
  const std::vector<double> alpha(k, 1.0);
  const LaplacePrior prior = laplace_prior(alpha);
  const LossOptions options = parse_neural_options("laplace", false, 0.5, 0.5);
  std::vector<std::size_t> ids(b);
  std::iota(ids.begin(), ids.end(), 0);
  Minibatch batch;
  // The batch is all B documents in file order, gathered and given its noise once, outside the
  // timed loop; every step trains on the same input.
  gather_minibatch(bags, ids, adapted ? &embeddings : nullptr, k, h, batch);
  draw_noise_and_masks(rng, keep_probability(0.2), batch);

  ForwardCache cache;
  BackwardWorkspace ws;
  WeightGrads grads = zero_grads_like(w);
  double forward_ms = 0, backward_ms = 0, adam_ms = 0, loss = 0;
  // Warm-up steps update the weights too, but their times are dropped: with STEPS 5, seven steps
  // run and five are summed.
  const int warmup = 2;
  for (int step = 0; step < warmup + steps; ++step) {
    auto t0 = std::chrono::steady_clock::now();
    forward_batch(w, prior.means, prior.variances, alpha, options, batch, nullptr, cache, threads);
    update_running(mean_norm, cache.mean_stats);
    update_running(logvar_norm, cache.logvar_stats);
    update_running(decoder_norm, cache.decoder_stats);
    const double f = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    zero_grads(grads);
    // This reads the cache filled by the forward pass, so it must run before adam_step changes the
    // weights.
    backward_batch(w, prior.means, prior.variances, alpha, options, batch, cache, grads, {}, ws, threads);
    scale_grads(grads, 1.0 / static_cast<double>(b));
    const double g = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    adam_step(adam, w, grads, threads);
    const double a = ms_since(t0);
    if (step >= warmup) {
      forward_ms += f;
      backward_ms += g;
      adam_ms += a;
    }
    // Overwritten each step, so the printed loss is the last step's, per document, taken before
    // that step's Adam update.
    loss = cache.loss / static_cast<double>(b);
  }
  // Multiply-adds of the step, the bag-of-words layer counted at its non-zeros.
  double macs = 2.0 * nnz * h + b * h * h * 2.0 + 4.0 * b * k * h + 2.0 * b * k * v + k * v * b + 2.0 * k * h * b +
                h * h * b;
  // The adapted encoder's extra terms run over the whole vocabulary, not the non-zeros: B = 2, V =
  // 10, E = 4, H = 3 adds 160 + 180 = 340.
  if (adapted) macs += 2.0 * b * v * e + 3.0 * b * v * h;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Times are means over the measured steps, and flops counts each multiply-add as two operations.
  // ru_maxrss is in KiB on Linux, and its peak covers the whole process, file loading included.
  std::printf(
      "{\"forward_ms\": %.3f, \"backward_ms\": %.3f, \"adam_ms\": %.3f, \"flops\": %.0f, \"peak_rss_mb\": %.1f, "
      "\"loss\": %.6f, \"nnz\": %zu}\n",
      forward_ms / steps, backward_ms / steps, adam_ms / steps, 2.0 * macs, ru.ru_maxrss / 1024.0, loss, nnz);
  return 0;
}
