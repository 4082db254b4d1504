/*
 * Trains a dynamic embedded topic model by minibatch gradient steps and then evaluates it once
 * without noise. Memory is checked before the large buffers exist, and the parameters are drawn
 * from the caller's generator. Each minibatch then draws noise, computes loss and gradients,
 * optionally clips them and takes an Adam step per tensor. The same generator serves
 * initialisation, the epoch loop and the noise, so the order of draws is part of the result for a
 * given seed. The last stage derives the topics, slice means and document proportions from the
 * trained parameters.
 */
#include "models/detm/fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "core/base/checks.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/numeric/softmax.hpp"
#include "core/random/samplers.hpp"
#include "models/etm/embedding_map.hpp"
#include "models/neural/adam.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/epochs.hpp"
#include "models/neural/products.hpp"

namespace merova {

bool DetmFit::operator==(const DetmFit& o) const {
  // The bound is compared by bits, so two fits with the same NaN bound are equal, while 0.0 and
  // -0.0 differ.
  return beta_over_time == o.beta_over_time && doc_topic == o.doc_topic && alpha == o.alpha && eta == o.eta &&
         fit_history == o.fit_history && num_topics == o.num_topics && num_times == o.num_times &&
         vocab_size == o.vocab_size && std::bit_cast<std::uint64_t>(bound) == std::bit_cast<std::uint64_t>(o.bound) &&
         epochs_run == o.epochs_run && converged == o.converged;
}

namespace {

// Every buffer a fit holds, charged to the setting that sizes it, before anything is allocated.
void check_memory(std::size_t d, std::size_t v, std::size_t l, std::size_t t, std::size_t k, const DetmOptions& o,
                  std::size_t batch) {
  const std::size_t h = o.hidden_size, e = o.eta_hidden_size, n = o.eta_nlayers;
  // The last argument of an entry is the bytes per cell, so a new buffer of an already listed
  // shape means raising that factor. With T = 10, K = 50 and V = 10000 the first entry covers 5
  // million cells of 32 bytes, or 160 MB.
  MemoryPlan plan;
  plan.add("num_topics", {t, k, v}, 4 * sizeof(double));   // beta, its gradient, r, the result
  plan.add("num_topics", {t, k, l}, 10 * sizeof(double));  // alpha tensors, gradients, moments, noise, sample
  plan.add("hidden_size", {h, v + k}, 4 * sizeof(double));  // w1, its gradient and its two moments
  plan.add("hidden_size", {h, h}, 4 * sizeof(double));
  plan.add("hidden_size", {batch, h}, 6 * sizeof(double));  // the batch's layer values and gradients
  plan.add("eta_hidden_size", {e, v}, 4 * sizeof(double));
  // The LSTM tables grow with both the layer count and the width: the larger one is named.
  const char* eta_net = n > e ? "eta_nlayers" : "eta_hidden_size";
  plan.add(eta_net, {n, e, e}, 32 * sizeof(double));  // two LSTM weights, gradients, moments
  plan.add(eta_net, {n, t, e}, 8 * sizeof(double));   // the eta pass's cache
  plan.add("num_times", {t, v}, sizeof(double));
  plan.add("num_topics", {d, k}, sizeof(double));
  plan.check();
}

int fit_threads(const DetmOptions& o, const DetmData& data, std::size_t v, std::size_t l, std::size_t batch) {
  // An explicit thread count wins. Otherwise the team is sized from an estimate of the work in one
  // minibatch, computed in double so that the large products do not wrap.
  if (o.num_threads != 0) return o.num_threads;
  const double tk = static_cast<double>(data.num_times) * static_cast<double>(o.num_topics);
  const double per_batch = two_layer_encoder_work(data.bags, o.hidden_size, o.num_topics, o.num_topics, batch) +
                           3.0 * tk * static_cast<double>(v) * static_cast<double>(l) +
                           2.0 * static_cast<double>(data.num_times * o.eta_hidden_size) * static_cast<double>(v);
  return thread_request(0, per_batch, kMinStepTeamWork);
}

void fill_normals(std::vector<double>& values, ChaCha8& rng) {
  for (double& x : values) x = sample_normal(rng);
}

// sqrt of the sum of squares of every gradient entry, tensor by tensor in slot order.
double gradient_norm(const std::vector<std::vector<double>*>& grads) {
  // One norm over all tensors together: clipping by it shortens the whole gradient without turning
  // its direction.
  double s = 0.0;
  for (const auto* g : grads)
    for (double x : *g) s += x * x;
  return std::sqrt(s);
}

}  // namespace

DetmParams init_detm_params(std::size_t t, std::size_t k, std::size_t v, std::size_t l, const DetmOptions& o,
                            ChaCha8& rng) {
  DetmParams p;
  // Checks the size product before the arrays are allocated.
  const std::size_t n = checked_size("num_topics", {t, k, l});
  p.alpha_mean = Array3(t, k, l);
  p.alpha_logvar = Array3(t, k, l);
  // Means and log-variances are drawn in turn, entry by entry, followed by the eta network and the
  // encoder. Splitting this into two loops or swapping the networks would change the start for
  // every seed.
  for (std::size_t i = 0; i < n; ++i) {
    p.alpha_mean.data[i] = sample_normal(rng);
    p.alpha_logvar.data[i] = sample_normal(rng);
  }
  p.eta_net = init_detm_eta_net(v, k, o.eta_hidden_size, o.eta_nlayers, rng);
  p.encoder = init_detm_encoder(v, k, o.hidden_size, rng);
  return p;
}

DetmFit fit_detm(std::span<const std::vector<std::uint32_t>> documents, std::span<const std::size_t> times,
                 const Matrix& rho, const DetmOptions& o, ChaCha8& rng, Progress& progress) {
  const std::size_t n = documents.size(), v = rho.rows, l = rho.cols, k = o.num_topics, t = o.num_times;
  ensure(k >= 2 && t >= 1 && o.eta_hidden_size >= 1 && o.eta_nlayers >= 1 && n >= 1,
         "DETM's fit needs K >= 2, T >= 1, E >= 1, N >= 1 and a document");
  // A batch size of 0 would never advance the loop over documents at the end.
  const std::size_t batch_docs = std::max<std::uint64_t>(o.batch_size, 1);
  // The largest batch that can occur, used for the memory and thread estimates: 250 documents with
  // a batch size of 1000 give 250.
  const std::size_t first_batch = std::min(batch_docs, n);
  check_memory(n, v, l, t, k, o, first_batch);
  const DetmData data = detm_data(documents, times, rho, t, o.delta);
  const int threads = fit_threads(o, data, v, l, first_batch);

  DetmParams params = init_detm_params(t, k, v, l, o, rng);
  // Pointers into params, in the same order as the Adam slots and grad_tensors; slot i updates
  // tensor i. params and grads must therefore stay in place until training ends.
  const auto param_tensors = tensors(params);
  std::vector<AdamSlot> slots;
  slots.reserve(param_tensors.size());
  for (const auto* p : param_tensors) slots.push_back(init_adam_slot(p->size(), o.lr, o.wdecay));
  DetmGrads grads = zero_like(params);
  const auto grad_tensors = tensors(grads);
  DetmWorkspace ws;
  DetmNoise noise;
  noise.alpha = Array3(t, k, l);
  noise.eta = Matrix(t, k);

  DetmFit fit;
  fit.num_topics = k;
  fit.num_times = t;
  fit.vocab_size = v;
  const bool clip = o.grad_clip && *o.grad_clip > 0.0;
  const MinibatchEpochs epochs{o.iters, o.convergence_tol, batch_docs, 1, EpochPolls::EveryMinibatch, 0};
  run_minibatch_epochs(n, epochs, rng, progress, {fit.fit_history, fit.epochs_run, fit.converged, &fit.bound},
                       [&](std::span<const std::size_t> ids) {
    // Fixed draw order: alpha noise, eta noise, then one row per document of this batch. The
    // document noise is reshaped each time because the last batch can be shorter.
    fill_normals(noise.alpha.data, rng);
    fill_normals(noise.eta.data, rng);
    shape_buffer(noise.docs, ids.size(), k);
    fill_normals(noise.docs.data, rng);
    // Clears the previous minibatch's gradients, so each step sees its own batch alone.
    zero_grads(grads);
    const double loss = detm_minibatch_gradients(params, data, ids, noise, grads, ws, threads);
    if (clip) {
      const double norm = gradient_norm(grad_tensors);
      // Scales down, never up: a norm of 10 with a limit of 2 multiplies every entry by 0.2. This
      // has to precede the Adam step, which reads the gradients.
      if (*o.grad_clip < norm) {
        const double scale = *o.grad_clip / norm;
        for (auto* g : grad_tensors)
          for (double& x : *g) x *= scale;
      }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) adam_slot_step(slots[i], *param_tensors[i], *grad_tensors[i]);
    // The loss belongs to the parameters as they were before this step.
    return loss;
  });

  // The final evaluation: noise-free passes at the trained means; no draws.
  fit.alpha = params.alpha_mean;
  // The zero matrix takes the place of the eta noise. fit.eta has to be ready before the documents
  // are encoded, because the encoder's inputs include it.
  detm_eta_lstm_pass(params.eta_net, data.slice_bow, Matrix(t, k), false, ws.eta_pass, threads);
  fit.eta = ws.eta_pass.eta;
  // Treats all slices' topics as one list of T * K rows, so topic i of slice s is row s * K + i.
  // That is already the layout of a T x K x V array, and the buffer can be moved into the result
  // without copying.
  topic_word_into(rho, params.alpha_mean.data.data(), t * k, l, l, ws.beta, threads);
  fit.beta_over_time.d0 = t;
  fit.beta_over_time.d1 = k;
  fit.beta_over_time.d2 = v;
  fit.beta_over_time.data = std::move(ws.beta.data);
  // The move left a matrix whose extents no longer match its data; this resets both.
  ws.beta = Matrix();
  fit.doc_topic = Matrix(n, k);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});  // corpus order
  // Batches keep corpus order so that row start + i belongs to that document: 250 documents in
  // batches of 100 run as 100, 100 and 50. The softmax is taken of the encoder's mean, with no
  // sampling.
  for (std::size_t start = 0; start < n; start += batch_docs) {
    const std::size_t b = std::min(batch_docs, n - start);
    gather_encoder_inputs(data.normalised_bags, fit.eta, data.times, std::span(order).subspan(start, b), ws);
    detm_encode_documents(params.encoder, ws.batch_bags, ws.batch_eta, ws.rows, threads);
    for (std::size_t i = 0; i < b; ++i) softmax_into(ws.rows.mu.row(i), fit.doc_topic.row(start + i));
  }
  return fit;
}

}  // namespace merova
