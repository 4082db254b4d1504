// The backward pass and the three standalone gradients against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/numeric/softmax.hpp"
#include "neural/neural_fixtures.hpp"
#include "support/finite_difference.hpp"

namespace merova::neural_gradients_test {
namespace {

using test_neural::make_setup;
using test_neural::random_matrix;
using test_neural::run_forward;
using test_neural::NeuralSetup;
using test_support::check_gradient;

// Checks hand-written gradients by shifting inputs slightly and comparing the change in a scalar
// loss. For the network, one forward pass fills the cache, one backward pass fills the gradients,
// and check_gradient then varies each tensor while a closure reruns the forward pass on the same
// setup. The standalone gradients are checked the same way, with further inputs whose gradient
// must vanish. These names are indexed together with the result of tensors(), so their order must
// follow it.
const char* kTensorNames[] = {"input_weight", "input_bias",    "hidden_weight",     "hidden_bias",
                              "mean_weight",  "mean_bias",     "logvar_weight",     "logvar_bias",
                              "topic_word_weight", "adapter_weight", "adapter_bias"};

// One combination of options. All combinations run inside a single test, so name() is put into the
// failure trace to tell which one broke.
struct Case {
  PriorKind prior;
  EncoderKind kind;
  bool contrastive;
  int content;  // 0 none, 1 deviations, 2 deviations and interactions
  bool prior_means;
  bool extra_theta;
  std::string name() const {
    return "prior " + std::to_string(static_cast<int>(prior)) + " kind " + std::to_string(static_cast<int>(kind)) +
           (contrastive ? " contrastive" : "") + " content " + std::to_string(content) +
           (prior_means ? " prior-means" : "") + (extra_theta ? " extra-theta" : "");
  }
};

// Every tensor's gradient, the content gradients and the prior-mean gradients of one case.
void check_case(const Case& c) {
  SCOPED_TRACE(c.name());
  NeuralSetup s = make_setup(c.kind, c.prior, c.contrastive, c.content, c.prior_means);
  // A separate generator makes the coefficients independent of how many draws make_setup used for
  // this layout.
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(7);
  const Matrix theta_coef = random_matrix(3, s.w.num_topics, rng);
  // The loss plus, with extra theta gradients, an outside term sum_bk coef[b][k] theta[b][k].
  auto loss = [&] {
    // The setup is captured by reference, so each call sees the value that is being varied at that
    // moment.
    const ForwardCache cache = run_forward(s);
    double total = cache.loss;
    // This term is linear in theta, so its derivative is theta_coef itself, which is why the same
    // matrix is handed to the backward pass as the extra theta gradient.
    if (c.extra_theta)
      for (std::size_t i = 0; i < cache.theta.size(); ++i) total += theta_coef.data[i] * cache.theta.data[i];
    return total;
  };
  // The cache must come from the unchanged weights, so it is taken before any difference is
  // formed.
  const ForwardCache cache = run_forward(s);
  WeightGrads grads = zero_grads_like(s.w);
  ContentGrads content_grads;
  content_grads.content_grad.assign(s.content_deviation.size(), 0.0);
  if (c.content > 1) content_grads.interaction_grad.emplace(s.interaction_deviation.size(), 0.0);
  // The fill value shows whether the pass writes here. It also separates overwriting from adding:
  // a gradient of 0.1 added onto it would read -98.9 and fail the comparison below.
  Matrix prior_mean_grads(3, s.w.num_topics, -99.0);
  BackwardExtras extras;
  extras.prior_mean_grads = &prior_mean_grads;
  if (c.extra_theta) extras.extra_theta_grads = &theta_coef;
  if (s.content) {
    extras.content = &*s.content;
    extras.content_grads = &content_grads;
  }
  BackwardWorkspace ws;
  backward_batch(s.w, s.prior.means, s.prior.variances, s.alpha, s.options, s.batch, cache, grads, extras, ws, 1);

  const auto params = tensors(s.w);
  const auto g = tensors(grads);
  // Layouts without an adapter hold empty adapter tensors, which have no entries to vary.
  for (std::size_t t = 0; t < kNetworkTensors; ++t) check_gradient(kTensorNames[t], *params[t], *g[t], loss);
  if (s.content) {
    check_gradient("content_deviation", s.content_deviation, content_grads.content_grad, loss);
    if (c.content > 1)
      check_gradient("interaction_deviation", s.interaction_deviation, *content_grads.interaction_grad, loss);
  }
  if (c.prior == PriorKind::Dirichlet) {
    for (double x : prior_mean_grads.data) EXPECT_EQ(x, -99.0);  // left untouched
  } else if (c.prior_means) {
    check_gradient("prior_means", s.batch.prior_means->data, prior_mean_grads.data, loss);
  }
}

// The options act on shared intermediate gradients, so the full product is run: 3 priors x 4
// encoders x 2 x 3 x 2 x 2 = 288 cases.
TEST(NeuralGradients, BackwardMatchesCentralDifferencesInEveryCase) {
  for (PriorKind prior : {PriorKind::Laplace, PriorKind::Dirichlet, PriorKind::StickBreaking})
    for (EncoderKind kind : {EncoderKind::Bow, EncoderKind::BowFeatures, EncoderKind::BowAdaptedEmbedding,
                             EncoderKind::EmbeddingOnly})
      for (bool contrastive : {false, true})
        for (int content : {0, 1, 2})
          for (bool prior_means : {false, true})
            for (bool extra_theta : {false, true}) check_case({prior, kind, contrastive, content, prior_means, extra_theta});
}

// The backward pass adds to the gradients it is given, so a caller must zero them between steps.
// Two passes over one cache must therefore give twice the result of one.
TEST(NeuralGradients, PassesAccumulateAndLeaveUnreadColumnsAlone) {
  for (EncoderKind kind : {EncoderKind::Bow, EncoderKind::BowAdaptedEmbedding, EncoderKind::EmbeddingOnly}) {
    NeuralSetup s = make_setup(kind, PriorKind::Laplace, true);
    const ForwardCache cache = run_forward(s);
    WeightGrads once = zero_grads_like(s.w), twice = zero_grads_like(s.w);
    BackwardWorkspace ws;
    auto backward = [&](WeightGrads& g) {
      backward_batch(s.w, s.prior.means, s.prior.variances, s.alpha, s.options, s.batch, cache, g, {}, ws, 1);
    };
    backward(once);
    backward(twice);
    backward(twice);
    const auto a = tensors(once), b = tensors(twice);
    for (std::size_t t = 0; t < kNetworkTensors; ++t) {
      // Sums per document: equal up to their rounding (the head biases' sums cancel to ~0).
      double scale = 1.0;
      for (double x : *a[t]) scale = std::max(scale, std::fabs(x));
      // The tolerance follows the tensor's largest entry but does not fall below 1e-14, so entries
      // that cancel to nearly zero are not held to a relative error.
      for (std::size_t i = 0; i < a[t]->size(); ++i)
        EXPECT_NEAR((*b[t])[i], 2.0 * (*a[t])[i], 1e-14 * scale) << kTensorNames[t];
    }
    if (kind == EncoderKind::EmbeddingOnly) {
      // The bag-of-words columns are never read, so they get no gradient.
      const std::size_t width = input_width(s.w);
      for (std::size_t j = 0; j < s.w.hidden_size; ++j)
        for (std::size_t col = 0; col < s.w.vocab_size; ++col) EXPECT_EQ(once.input_weight[j * width + col], 0.0);
    }
    if (kind != EncoderKind::BowAdaptedEmbedding) {
      EXPECT_TRUE(once.adapter_weight.empty() && once.adapter_bias.empty());
    }
  }
}

TEST(NeuralGradients, ContrastiveLossBackwardMatchesCentralDifferences) {
  ChaCha8 rng = seed_rng_from_u64<ChaCha8>(3);
  Matrix anchors = random_matrix(4, 3, rng), positives = random_matrix(4, 3, rng);
  // Anchors and positives both depend on the weights in training, so a gradient is returned for
  // each side.
  const auto [ga, gp] = contrastive_loss_backward(anchors, positives, 0.3);
  auto loss = [&] { return contrastive_loss(anchors, positives, 0.3); };
  check_gradient("anchors", anchors.data, ga.data, loss);
  check_gradient("positives", positives.data, gp.data, loss);

  // One anchor: the only logit is the positive, so both gradients vanish.
  const auto [a1, p1] = contrastive_loss_backward(random_matrix(1, 3, rng), random_matrix(1, 3, rng), 0.5);
  // A softmax over one logit is 1 whatever its value, so the loss is constant.
  for (double x : a1.data) EXPECT_EQ(x, 0.0);
  for (double x : p1.data) EXPECT_EQ(x, 0.0);
  // Identical rows everywhere: every similarity is at its maximum.
  Matrix same(3, 2, 0.0);
  for (std::size_t i = 0; i < 3; ++i) same(i, 0) = 1.0, same(i, 1) = 2.0;
  const auto [as, ps] = contrastive_loss_backward(same, same, 0.5);
  for (double x : as.data) EXPECT_NEAR(x, 0.0, 1e-12);
  for (double x : ps.data) EXPECT_NEAR(x, 0.0, 1e-12);
}

TEST(NeuralGradients, StickBreakingBackwardMatchesCentralDifferences) {
  std::vector<double> z = {0.3, -1.2, 0.8, 2.0}, gw = {0.5, -0.25, 1.5, 0.75};
  auto loss = [&] {
    const StickBreaking sb = stick_breaking(z);
    // The loss is linear in the weights with coefficients gw, so gw is exactly the upstream
    // gradient that the backward function expects.
    double s = 0.0;
    for (std::size_t i = 0; i < z.size(); ++i) s += gw[i] * sb.weights[i];
    return s;
  };
  const StickBreaking sb = stick_breaking(z);
  const std::vector<double> grad = stick_breaking_backward(gw, sb.fractions, sb.weights);
  // The last piece takes whatever the earlier ones leave, so the fourth logit, 2.0, has no
  // influence.
  EXPECT_EQ(grad.back(), 0.0);
  check_gradient("logits", z, grad, loss);
  // The weights sum to one, so a constant gradient moves nothing.
  const std::vector<double> flat = stick_breaking_backward(std::vector<double>(4, 0.7), sb.fractions, sb.weights);
  for (double x : flat) EXPECT_NEAR(x, 0.0, 1e-15);
  // With a single piece the weight is 1 for every logit, so even a non-zero upstream gradient
  // gives 0.
  EXPECT_EQ(stick_breaking_backward(std::vector<double>{0.4}, std::vector<double>{0.0}, std::vector<double>{1.0}),
            std::vector<double>{0.0});
  EXPECT_TRUE(stick_breaking_backward({}, {}, {}).empty());
}

TEST(NeuralGradients, WeibullDrawBackwardMatchesCentralDifferences) {
  std::vector<double> shape_pre = {0.2, -0.7, 1.1}, scale_pre = {-0.4, 0.9, 0.1};
  const std::vector<double> lnl = {-1.3, 0.4, -0.2}, gw = {0.6, -1.1, 0.3};
  // The draw is recomputed from the pre-activations with lnl held fixed, which makes it a smooth
  // deterministic function that can be differenced.
  struct Draw {
    std::vector<double> shape, scale, w;
    double sum = 0.0;
  };
  auto draw = [&] {
    Draw d;
    for (std::size_t i = 0; i < 3; ++i) {
      // Softplus can underflow to 0, so the offsets keep the shape at 1 or more and the scale at
      // 1e-4 or more, and the division by the shape below stays finite.
      d.shape.push_back(softplus(shape_pre[i]) + 1.0);
      d.scale.push_back(softplus(scale_pre[i]) + 1e-4);
      // This is scale * E^(1/shape) with lnl as ln E, the usual way to turn a unit exponential E
      // into a Weibull value.
      d.w.push_back(d.scale[i] * std::exp(lnl[i] / d.shape[i]));
      d.sum += d.w[i];
    }
    return d;
  };
  auto loss = [&] {
    const Draw d = draw();
    double s = 0.0;
    // The loss reads normalised proportions, so changing one draw also moves the others through
    // the sum. The backward function gets d.sum for that reason.
    for (std::size_t i = 0; i < 3; ++i) s += gw[i] * d.w[i] / d.sum;
    return s;
  };
  const Draw d = draw();
  std::vector<double> gshape(3, 0.0), gscale(3, 0.0);
  weibull_draw_backward(gw, d.w, d.sum, d.shape, d.scale, lnl, shape_pre, scale_pre, gshape, gscale);
  check_gradient("shape_pre", shape_pre, gshape, loss);
  check_gradient("scale_pre", scale_pre, gscale, loss);
  // A constant gradient on normalised proportions moves nothing.
  std::vector<double> zs(3, 0.0), zc(3, 0.0);
  // The proportions sum to 1, so a constant coefficient of 2 gives a loss of 2 for every shape and
  // scale.
  weibull_draw_backward(std::vector<double>(3, 2.0), d.w, d.sum, d.shape, d.scale, lnl, shape_pre, scale_pre, zs, zc);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(zs[i], 0.0, 1e-15);
    EXPECT_NEAR(zc[i], 0.0, 1e-15);
  }
}

}  // namespace
}  // namespace merova::neural_gradients_test
