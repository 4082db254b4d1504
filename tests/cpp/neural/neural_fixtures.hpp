// A small network and minibatch with fixed noise and masks (some zeros), shared by the
// neural kit's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/numeric/softmax.hpp"
#include "core/random/seed.hpp"
#include "core/random/uniform.hpp"
#include "models/neural/backward.hpp"
#include "models/neural/draws.hpp"
#include "models/neural/forward.hpp"
#include "models/neural/network.hpp"

namespace merova::test_neural {

// Builds one small deterministic network with its minibatch and loss settings, and runs the
// forward pass on it, so that a test can change one number and compare losses. make_setup fills
// the struct from a single generator with a fixed seed, so the order of its draws is part of the
// fixture. run_forward takes the setup as const and reads the noise and masks stored in the batch,
// so two runs differ only by what the test changed between them. The content terms view the
// deviation vectors stored beside them, so those vectors must keep their storage.
struct NeuralSetup {
  Weights w;
  std::vector<std::vector<std::uint32_t>> docs;
  TrainingBags bags;
  Matrix extra;  // D x E
  Minibatch batch;
  std::vector<double> alpha;
  LaplacePrior prior;
  LossOptions options;
  std::optional<ContentTerms> content;
  std::vector<double> content_deviation, interaction_deviation;
};

// Entries are uniform in [-scale, scale), one draw each. A matrix without columns draws nothing,
// so the empty extra matrix of the Bow kind leaves the generator where it stood.
inline Matrix random_matrix(std::size_t r, std::size_t c, ChaCha8& rng, double scale = 1.0) {
  Matrix m(r, c);
  for (double& x : m.data) x = (uniform01(rng) * 2.0 - 1.0) * scale;
  return m;
}

// content: 0 none, 1 deviations only, 2 deviations and interactions.
inline NeuralSetup make_setup(EncoderKind kind, PriorKind prior, bool contrastive = false, int content = 0,
                        bool prior_means = false, std::size_t v = 7, std::size_t h = 4, std::size_t k = 3,
                        std::size_t e = 2, std::size_t c = 2) {
  NeuralSetup s;
  if (kind == EncoderKind::Bow) e = 0;
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(42);
  s.w = build_weights(v, e, h, k, kind, rng);
  // Non-zero biases, so that every bias gradient is exercised away from the initial point.
  for (auto* t : {&s.w.input_bias, &s.w.hidden_bias, &s.w.mean_bias, &s.w.logvar_bias, &s.w.adapter_bias})
    for (double& x : *t) x = (uniform01(rng) - 0.5) * 0.4;
  // Word ids run up to 6, so v must be at least 7. Repeated words give counts above one.
  s.docs = {{0, 1, 1, 3}, {2, 4, 4, 4, 6, 0}, {5, 0, 6}};
  s.bags = build_training_bags(s.docs);
  s.extra = random_matrix(s.docs.size(), e, rng);
  const std::vector<std::size_t> ids = {0, 1, 2};
  gather_minibatch(s.bags, ids, kind == EncoderKind::Bow ? nullptr : &s.extra, k, h, s.batch);
  for (double& z : s.batch.noise.data) z = (uniform01(rng) - 0.5) * 2.0;
  // Kept entries are 1.25 = 1/0.8, the scale of dropout that keeps 0.8. With the default sizes the
  // 12 hidden entries are zero at 2 and 7, and the 9 topic entries at 1 and 5.
  for (std::size_t i = 0; i < s.batch.hidden_masks.size(); ++i) s.batch.hidden_masks.data[i] = i % 5 == 2 ? 0.0 : 1.25;
  for (std::size_t i = 0; i < s.batch.theta_masks.size(); ++i) s.batch.theta_masks.data[i] = i % 4 == 1 ? 0.0 : 1.25;
  if (prior_means) s.batch.prior_means = random_matrix(ids.size(), k, rng, 0.5);
  s.alpha.resize(k);
  for (std::size_t t = 0; t < k; ++t) s.alpha[t] = 0.3 + 0.4 * static_cast<double>(t);
  s.prior = laplace_prior(s.alpha);
  s.options.prior = prior;
  s.options.contrastive = contrastive;
  s.options.contrastive_weight = 0.7;
  s.options.contrastive_temp = 0.4;
  if (content > 0) {
    s.content.emplace();
    s.content->num_content = c;
    s.content->content_rows = random_matrix(ids.size(), c, rng);
    s.content->content_rows(1, 0) = 0.0;  // a skipped covariate
    s.content_deviation = random_matrix(c, v, rng, 0.5).data;
    s.content->content_deviation = s.content_deviation;
    if (content > 1) {
      s.interaction_deviation = random_matrix(k * c, v, rng, 0.5).data;
      s.content->interaction_deviation = std::span<const double>(s.interaction_deviation);
    }
  }
  // Moving the setup keeps the vectors' heap storage, so the spans stay valid. A copy's spans
  // would still view the source's deviations.
  return s;
}

inline ForwardCache run_forward(const NeuralSetup& s, int threads = 1) {
  ForwardCache cache;
  forward_batch(s.w, s.prior.means, s.prior.variances, s.alpha, s.options, s.batch,
                s.content ? &*s.content : nullptr, cache, threads);
  return cache;
}

}  // namespace merova::test_neural
